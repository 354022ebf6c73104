// Runs a test command in a network namespace of its own with loopback up, so that nothing else
// on the machine listens on a port the command probes, and nothing it leaves listening outlives
// it; and makes sure that nothing the command starts outlives it, however it ends.
//
//   qv-netns --probe          exits 0 when a namespace can be made here, 1 otherwise
//   qv-netns COMMAND ARGS...  runs COMMAND in a fresh namespace
//
// As root it makes only the network namespace: the command stays root and can still act as
// another user (setpriv). Otherwise it makes a user namespace that maps the caller's own uid
// and gid onto themselves, which lets it bring loopback up before the command runs.
// Where the kernel or a container refuses namespaces, COMMAND runs on the host's network and
// one line says so; the build then serialises such tests with resource locks instead.
//
// What the command starts: launch agents' keepers detach from it on purpose (they outlive the
// application, as under launchd), so a test ended by its time limit would leave them running.
// The command therefore runs under a small init process in a process-id namespace of its own
// (with /proc mounted for it): when the command ends, or this process is killed, the init ends
// and the kernel ends every process left in the namespace. Where such a namespace is refused,
// this process adopts the orphans and ends those left when the command ends.
// Its temporary files: TMPDIR is a fresh folder for the run, removed when the command ends;
// one left by a run that was killed is swept at the start of a later run.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kRunPrefix[] = "qv-run-";
static const char kNewPrefix[] = "qv-run-new-";
// Signals passed on to the command, as a terminal or a test driver sends them.
static const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

static int write_file(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const size_t length = strlen(text);
    const ssize_t written = write(fd, text, length);
    close(fd);
    return written == (ssize_t)length ? 0 : -1;
}

static int enter_namespace(void) {
    if (geteuid() == 0)
        return unshare(CLONE_NEWNET);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return -1;
    char map[64];
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)uid, (unsigned)uid);
    if (write_file("/proc/self/uid_map", map) != 0)
        return -1;
    // A gid map from an unprivileged process needs setgroups denied first.
    if (write_file("/proc/self/setgroups", "deny\n") != 0)
        return -1;
    snprintf(map, sizeof map, "%u %u 1\n", (unsigned)gid, (unsigned)gid);
    return write_file("/proc/self/gid_map", map);
}

static int loopback_up(void) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        result = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
    return result;
}

// ---- The run's temporary folder ----

static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
    (void)info;
    (void)walk;
    if (type == FTW_DP || type == FTW_D || type == FTW_DNR)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

// A test may leave a folder without write or search permission (to play a full or locked
// disk): opened up first, so that its entries can go.
static int open_up_entry(const char* path, const struct stat* info, int type, struct FTW* walk) {
    (void)walk;
    if ((type == FTW_D || type == FTW_DNR) && info->st_uid == geteuid())
        chmod(path, 0700);
    return 0;
}

static void remove_tree(const char* path) {
    nftw(path, open_up_entry, 16, FTW_PHYS | FTW_MOUNT);
    nftw(path, remove_entry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

static const char* temporary_base(void) {
    const char* base = getenv("TMPDIR");
    return base != NULL && base[0] == '/' ? base : "/tmp";
}

// Removes the run folders of earlier runs that no process holds any more: a run holds a lock
// on its folder for as long as it lives, and the kernel drops it however the run ends.
static void sweep_ended_runs(const char* base) {
    DIR* dir = opendir(base);
    if (dir == NULL)
        return;
    const int baseFd = dirfd(dir);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strncmp(entry->d_name, kRunPrefix, sizeof kRunPrefix - 1) != 0)
            continue;
        struct stat info;
        if (fstatat(baseFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            continue;
        // A folder not yet locked by the run that made it is given a minute.
        const int fresh = strncmp(entry->d_name, kNewPrefix, sizeof kNewPrefix - 1) == 0;
        if (fresh && time(NULL) - info.st_mtime < 60)
            continue;
        const int fd = openat(baseFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            char path[4096];
            if (snprintf(path, sizeof path, "%s/%s", base, entry->d_name) < (int)sizeof path)
                remove_tree(path);
        }
        close(fd);
    }
    closedir(dir);
}

// A fresh private folder for the run, locked by this process (and its init) while they live;
// its path goes to `path`. -1 when none can be made: the run then keeps the usual one.
static int make_run_folder(const char* base, char* path, size_t size) {
    char fresh[4096];
    if (snprintf(fresh, sizeof fresh, "%s/%sXXXXXX", base, kNewPrefix) >= (int)sizeof fresh ||
        mkdtemp(fresh) == NULL)
        return -1;
    const int fd = open(fresh, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            close(fd);
        rmdir(fresh);
        return -1;
    }
    // Locked: a sweep may see it from now on.
    if (snprintf(path, size, "%s/%s%s", base, kRunPrefix,
                 fresh + strlen(base) + 1 + sizeof kNewPrefix - 1) >= (int)size ||
        rename(fresh, path) != 0) {
        close(fd);
        rmdir(fresh);
        return -1;
    }
    return fd;
}

// ---- Running the command ----

static volatile sig_atomic_t g_forward_to = 0;

static void forward_signal(int sig) {
    if (g_forward_to > 0)
        kill((pid_t)g_forward_to, sig);
}

static void forward_signals_to(pid_t pid) {
    g_forward_to = pid;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i)
        sigaction(kForwarded[i], &action, NULL);
}

static void exec_command(char** argv) {
    execvp(argv[0], argv);
    fprintf(stderr, "qv-netns: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

// Ends this process the way the command ended: the same exit status, or the same signal.
static void end_like(int status) {
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // The command has dumped its core already, if it was to.
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(sig);
        exit(128 + sig);
    }
    exit(125);
}

// The init of the namespace (pid 1): runs the command as its child, reaps every process
// that is handed to it, passes signals on, and hands the command's wait status to `report`.
// Its end ends the namespace.
static void run_init(char** argv, int report, int lifeline) {
    // This init ends with the process that made it, even when that one is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct pollfd parent = {lifeline, POLLIN, 0};
    if (poll(&parent, 1, 0) > 0)
        _exit(125); // the maker ended before the line above
    char failure = 'F';
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
        const ssize_t ignored = write(report, &failure, 1);
        (void)ignored;
        _exit(125);
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &all, &previous);
    const pid_t command = fork();
    if (command < 0) {
        const ssize_t ignored = write(report, &failure, 1);
        (void)ignored;
        _exit(125);
    }
    if (command == 0) {
        close(report);
        close(lifeline);
        sigprocmask(SIG_SETMASK, &previous, NULL);
        exec_command(argv);
    }
    char started = 'S';
    if (write(report, &started, 1) != 1)
        _exit(125);
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&all, &info);
        if (sig < 0)
            continue;
        if (sig != SIGCHLD) {
            for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) {
                if (kForwarded[i] == sig)
                    kill(command, sig);
            }
            continue;
        }
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
            if (ended == command) {
                const ssize_t ignored = write(report, &status, sizeof status);
                (void)ignored;
                _exit(0);
            }
        }
    }
}

// The command under an init of a process-id namespace of its own. Returns only when no such
// namespace can be had here, before anything was started.
static void run_in_pid_namespace(char** argv) {
    int report[2];
    int lifeline[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(lifeline, O_CLOEXEC) != 0)
        return;
    const pid_t init = (pid_t)syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
    if (init < 0) {
        close(report[0]);
        close(report[1]);
        close(lifeline[0]);
        close(lifeline[1]);
        return;
    }
    if (init == 0) {
        close(report[0]);
        close(lifeline[1]);
        run_init(argv, report[1], lifeline[0]);
        _exit(125);
    }
    close(report[1]);
    close(lifeline[0]);
    forward_signals_to(init);
    char first = 0;
    ssize_t got;
    while ((got = read(report[0], &first, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1 || first != 'S') {
        waitpid(init, NULL, 0);
        close(report[0]);
        close(lifeline[1]);
        g_forward_to = 0;
        return;
    }
    int status = 0;
    size_t have = 0;
    while (have < sizeof status) {
        got = read(report[0], (char*)&status + have, sizeof status - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += (size_t)got;
    }
    while (waitpid(init, NULL, 0) < 0 && errno == EINTR) {
    }
    if (have != sizeof status)
        status = W_EXITCODE(125, 0); // the init was killed: the run did not end by itself
    // The namespace is gone, and everything in it.
    const char* folder = getenv("TMPDIR");
    if (folder != NULL && strstr(folder, kRunPrefix) != NULL)
        remove_tree(folder);
    end_like(status);
}

// The ids of this process's children, as /proc lists them; at most `capacity`.
static size_t children_of_self(pid_t* pids, size_t capacity) {
    size_t count = 0;
    DIR* proc = opendir("/proc");
    if (proc == NULL)
        return 0;
    const pid_t self = getpid();
    struct dirent* entry;
    while ((entry = readdir(proc)) != NULL && count < capacity) {
        char* end = NULL;
        const long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        FILE* stat = fopen(path, "re");
        if (stat == NULL)
            continue;
        char line[1024];
        const size_t length = fread(line, 1, sizeof line - 1, stat);
        fclose(stat);
        line[length] = '\0';
        const char* close = strrchr(line, ')');
        int parent = 0;
        if (close != NULL && sscanf(close + 1, " %*c %d", &parent) == 1 && parent == self)
            pids[count++] = (pid_t)pid;
    }
    closedir(proc);
    return count;
}

// Where no process-id namespace can be had: the command as a child, the orphans it leaves
// adopted, and those still running when it ends ended too.
static void run_adopting_orphans(char** argv) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t command = fork();
    if (command < 0) {
        fprintf(stderr, "qv-netns: cannot start %s: %s\n", argv[0], strerror(errno));
        exit(127);
    }
    if (command == 0)
        exec_command(argv);
    forward_signals_to(command);
    int status = 0;
    while (waitpid(command, &status, 0) < 0 && errno == EINTR) {
    }
    g_forward_to = 0;
    for (int round = 0; round < 50; ++round) {
        pid_t left[256];
        const size_t count = children_of_self(left, sizeof left / sizeof left[0]);
        if (count == 0)
            break;
        for (size_t i = 0; i < count; ++i)
            kill(left[i], SIGKILL);
        for (size_t i = 0; i < count; ++i)
            waitpid(left[i], NULL, 0);
    }
    const char* folder = getenv("TMPDIR");
    if (folder != NULL && strstr(folder, kRunPrefix) != NULL)
        remove_tree(folder);
    end_like(status);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s --probe | COMMAND [ARGS...]\n", argv[0]);
        return 2;
    }
    const int probe = strcmp(argv[1], "--probe") == 0;
    if (enter_namespace() != 0 || loopback_up() != 0) {
        const int error = errno;
        if (probe)
            return 1;
        fprintf(stderr, "qv-netns: no network namespace here (%s); running on the host's network\n",
                strerror(error));
    } else if (probe) {
        return 0;
    }

    const char* base = temporary_base();
    sweep_ended_runs(base);
    char folder[4096];
    if (make_run_folder(base, folder, sizeof folder) >= 0)
        setenv("TMPDIR", folder, 1);
    else
        fprintf(stderr, "qv-netns: no run folder under %s (%s); TMPDIR stays\n", base,
                strerror(errno));

    run_in_pid_namespace(argv + 1);
    run_adopting_orphans(argv + 1);
    return 125;
}
