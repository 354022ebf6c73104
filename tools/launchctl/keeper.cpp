#include "keeper.h"

#include "job_spec.h"
#include "process.h"
#include "state.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lctl {

namespace {

using Clock = std::chrono::steady_clock;

// True when a process other than a zombie still belongs to process group pgid.
bool groupHasLiveMembers(pid_t pgid) {
    for (const auto& [pid, st] : allProcesses())
        if (st.pgrp == pgid && st.live())
            return true;
    return false;
}

// Reaps zombie children other than the job's leader: orphans of the job that were reparented to
// us (we are a child subreaper, as launchd is their reaper on macOS).
void reapOrphans(pid_t leader) {
    for (const auto& [pid, st] : allProcesses())
        if (st.ppid == getpid() && st.state == 'Z' && pid != leader)
            waitpid(pid, nullptr, WNOHANG);
}

void logLine(const std::string& label, const std::string& text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s [%d] %s: %s\n", stamp, int(getpid()), label.c_str(), text.c_str());
    std::fflush(stderr);
}

class Keeper {
public:
    Keeper(std::string jobDir, JobSpec spec) : dir_(std::move(jobDir)), spec_(std::move(spec)) {
        label_ = spec_.label.toStdString();
    }
    int run(int readyFd);

private:
    bool setUp(std::string* error);
    void startJob();
    // Writes job.pid: what a later launchctl needs to end this job should the keeper die.
    void recordJob();
    void checkLeader();
    void beginTermination();
    // Ends the job without a restart; the keeper exits once it is gone.
    void endJobAndKeeper();
    void progressTermination();
    void finishTermination();
    void signalJob(int sig);
    void scheduleRestart();
    void handleClient(int fd);
    void reply(int fd, const std::string& line);
    void replyAll(std::vector<int>& fds, const std::string& line);
    std::string statusJson() const;
    int pollTimeoutMs() const;

    std::string dir_;
    std::string label_;
    JobSpec spec_;
    int lockFd_ = -1; // held for the keeper's whole life: others judge it alive by this lock
    int listenFd_ = -1;
    int signalFd_ = -1;

    pid_t pid_ = 0;             // the job's leader; kept unreaped until its group is gone
    bool leaderExited_ = false; // seen through waitid(WNOWAIT)
    bool terminating_ = false;  // SIGTERM sent or leader gone, waiting for the group to end
    bool killed_ = false;       // SIGKILL sent
    Clock::time_point termDeadline_{};
    Clock::time_point killDeadline_{};
    bool requested_ = false; // the current termination was asked for (stop, unload, kickstart -k)
    bool restartAfter_ = false; // start again once terminated (kickstart -k, start while stopping)
    bool unloading_ = false;    // told to unload: the job never starts again
    bool exit_ = false;
    std::optional<Clock::time_point> restartAt_;
    Clock::time_point lastStart_{};
    Clock::time_point lastHousekeeping_ = Clock::now();
    int runs_ = 0;
    std::optional<int> lastWaitStatus_; // raw wait status of the last run
    std::vector<int> stopWaiters_, startWaiters_, unloadWaiters_;
};

bool Keeper::setUp(std::string* error) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const std::string lockPath = keeperLockPath(dir_);
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Callers that test the lock hold it shared for an instant; another keeper holds it for good.
    const auto lockDeadline = Clock::now() + std::chrono::seconds(2);
    while (lockFd_ >= 0 && flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() > lockDeadline) {
            *error = lockPath + ": held by another keeper";
            return false;
        }
        poll(nullptr, 0, 5);
    }
    const auto self = readProcStat(getpid());
    if (lockFd_ < 0 || !self) {
        *error = lockPath + ": " + std::strerror(errno);
        return false;
    }
    const std::string identity =
        std::to_string(getpid()) + " " + std::to_string(self->startTime) + "\n";
    if (ftruncate(lockFd_, 0) != 0 ||
        pwrite(lockFd_, identity.data(), identity.size(), 0) != ssize_t(identity.size())) {
        *error = lockPath + ": " + std::strerror(errno);
        return false;
    }

    const std::string path = dir_ + "/sock";
    const KeeperSocketAddress addr(dir_);
    if (!addr.valid()) {
        *error = dir_ + ": " + std::strerror(errno);
        return false;
    }
    unlink(path.c_str());
    umask(077); // the socket, like the folder it is in, is the user's alone
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool bound = listenFd_ >= 0 && bind(listenFd_, addr.get(), addr.size()) == 0;
    umask(022); // jobs get launchd's usual umask
    if (signalFd_ < 0 || !bound || listen(listenFd_, 16) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int Keeper::run(int readyFd) {
    std::string error;
    const bool ok = setUp(&error);
    if (ok && spec_.startsAtLoad())
        startJob();
    const std::string ready = ok ? "ok " + std::to_string(pid_) + "\n" : "err " + error + "\n";
    if (readyFd >= 0) {
        (void)!write(readyFd, ready.data(), ready.size());
        close(readyFd);
    }
    if (!ok) {
        logLine(label_, "cannot start keeper: " + error);
        return 1;
    }
    logLine(label_, "loaded");

    while (!exit_) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int n = poll(fds, 2, pollTimeoutMs());
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            while (read(signalFd_, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGCHLD) {
                    checkLeader();
                    reapOrphans(pid_);    // SIGCHLDs coalesce: look for every zombie child
                } else if (!unloading_) { // SIGTERM or SIGINT: end the job, then the keeper
                    logLine(label_, "keeper got signal " + std::to_string(si.ssi_signo) +
                                        ", stopping the job");
                    endJobAndKeeper();
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0)
                    break;
                handleClient(c);
            }
        }
        checkLeader();
        if (terminating_)
            progressTermination();
        if (restartAt_ && Clock::now() >= *restartAt_ && !pid_) {
            restartAt_.reset();
            startJob();
        }
        // The record gone (state folder wiped at logout, or removed by hand): unload ourselves.
        if (Clock::now() - lastHousekeeping_ > std::chrono::seconds(2)) {
            lastHousekeeping_ = Clock::now();
            struct stat st {};
            if (!unloading_ && stat((dir_ + "/job.json").c_str(), &st) != 0 && errno == ENOENT) {
                logLine(label_, "job record vanished, unloading");
                endJobAndKeeper();
            }
        }
    }
    unlink((dir_ + "/sock").c_str());
    logLine(label_, "unloaded");
    replyAll(stopWaiters_, "ok");
    replyAll(startWaiters_, "err unloaded");
    replyAll(unloadWaiters_, "ok");
    return 0;
}

int Keeper::pollTimeoutMs() const {
    if (terminating_)
        return 50;
    int ms = 1000;
    if (restartAt_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*restartAt_ - Clock::now())
                .count();
        ms = int(std::clamp<long long>(left + 1, 0, ms));
    }
    return ms;
}

void Keeper::startJob() {
    if (unloading_)
        return; // a job started now would outlive its keeper
    // Everything the child needs is built before fork: the child only calls async-signal-safe
    // functions.
    std::vector<std::string> args, env;
    for (const auto& a : spec_.arguments)
        args.push_back(a.toStdString());
    std::string pathVar = "/usr/bin:/bin:/usr/sbin:/sbin";
    bool runtimeGiven = false;
    for (const auto& [k, v] : spec_.environment) {
        env.push_back((k + "=" + v).toStdString());
        if (k == QLatin1String("PATH"))
            pathVar = v.toStdString();
        runtimeGiven = runtimeGiven || k == QLatin1String("XDG_RUNTIME_DIR");
    }
    // The state may live in the runtime folder: a job that calls launchctl must find it.
    if (const auto runtime = runtimeDir(); runtime && !runtimeGiven)
        env.push_back("XDG_RUNTIME_DIR=" + *runtime);
    std::vector<std::string> candidates;
    const std::string exe = spec_.executable().toStdString();
    if (exe.find('/') != std::string::npos) {
        candidates.push_back(exe);
    } else {
        size_t start = 0;
        while (start <= pathVar.size()) {
            size_t colon = pathVar.find(':', start);
            if (colon == std::string::npos)
                colon = pathVar.size();
            const std::string d = colon > start ? pathVar.substr(start, colon - start) : ".";
            candidates.push_back(d + "/" + exe);
            start = colon + 1;
        }
    }
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    auto openOut = [](const QString& path) {
        if (path.isEmpty())
            return open("/dev/null", O_WRONLY | O_CLOEXEC);
        // The job's output may carry what users type to it: the user's alone.
        return open(path.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                    0600);
    };
    const int in =
        open(spec_.standardInPath.isEmpty() ? "/dev/null"
                                            : spec_.standardInPath.toLocal8Bit().constData(),
             O_RDONLY | O_CLOEXEC);
    const int out = openOut(spec_.standardOutPath);
    const int err = spec_.standardErrorPath == spec_.standardOutPath
                        ? fcntl(out, F_DUPFD_CLOEXEC, 0)
                        : openOut(spec_.standardErrorPath);
    if (out < 0 || err < 0)
        logLine(label_, "cannot open the standard output or error path; using /dev/null");
    const std::string wd =
        spec_.workingDirectory.isEmpty() ? "/" : spec_.workingDirectory.toStdString();
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int errPipe[2] = {-1, -1};
    (void)!pipe2(errPipe, O_CLOEXEC);
    // The child waits for a byte on goPipe until its pid is recorded: a keeper killed in between
    // leaves no unrecorded job behind.
    int goPipe[2] = {-1, -1};
    if (pipe2(goPipe, O_CLOEXEC) != 0) {
        logLine(label_, std::string("pipe failed: ") + std::strerror(errno));
        for (int fd : {in, out, err, devnull, errPipe[0], errPipe[1]})
            if (fd >= 0)
                close(fd);
        scheduleRestart();
        replyAll(startWaiters_, "err pipe failed");
        return;
    }

    lastStart_ = Clock::now();
    ++runs_;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // its own process group, so stop and unload reach its children
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::signal(SIGPIPE, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        close(goPipe[1]);
        char go = 0;
        while (read(goPipe[0], &go, 1) < 0 && errno == EINTR) {
        }
        if (go != 1)
            _exit(127);
        dup2(in >= 0 ? in : devnull, 0);
        dup2(out >= 0 ? out : devnull, 1);
        dup2(err >= 0 ? err : devnull, 2);
        // Exactly 0, 1 and 2 reach the job; the error pipe closes itself at exec.
        if (errPipe[1] < 3) {
            close_range(3, ~0U, 0);
        } else {
            if (errPipe[1] > 3)
                close_range(3, unsigned(errPipe[1]) - 1, 0);
            close_range(unsigned(errPipe[1]) + 1, ~0U, 0);
        }
        int why = 0;
        if (chdir(wd.c_str()) != 0) {
            why = errno;
        } else {
            for (const auto& c : candidates) {
                execve(c.c_str(), argv.data(), envp.data());
                if (why == 0 || errno != ENOENT)
                    why = errno;
            }
        }
        (void)!write(errPipe[1], &why, sizeof why);
        _exit(127);
    }
    for (int fd : {in, out, err, devnull, errPipe[1], goPipe[0]})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        logLine(label_, std::string("fork failed: ") + std::strerror(errno));
        close(errPipe[0]);
        close(goPipe[1]);
        scheduleRestart();
        replyAll(startWaiters_, "err fork failed");
        return;
    }
    setpgid(pid, pid);
    pid_ = pid;
    leaderExited_ = false;
    recordJob();
    const char go = 1;
    (void)!write(goPipe[1], &go, 1);
    close(goPipe[1]);
    int why = 0;
    if (errPipe[0] >= 0 && read(errPipe[0], &why, sizeof why) == ssize_t(sizeof why))
        logLine(label_, "cannot run " + exe + " in " + wd + ": " + std::strerror(why));
    else
        logLine(label_, "started pid " + std::to_string(pid));
    if (errPipe[0] >= 0)
        close(errPipe[0]);
    replyAll(startWaiters_, "ok " + std::to_string(pid));
}

void Keeper::recordJob() {
    const auto st = readProcStat(pid_);
    const JobProcess job{pid_, getsid(0), st ? st->startTime : 0};
    std::string error;
    if (!st || !writeFileAtomically(dir_ + "/job.pid", job.toText(), 0600, &error))
        logLine(label_, "cannot record the job's process: " + error);
}

void Keeper::checkLeader() {
    if (!pid_ || leaderExited_)
        return;
    siginfo_t si{};
    // WNOWAIT: the leader stays a zombie, so its pid and process group cannot be reused while we
    // still signal the group; it is reaped in finishTermination().
    if (waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_) {
        leaderExited_ = true;
        if (!terminating_) {
            terminating_ = true;
            killed_ = false;
            termDeadline_ = Clock::now() + std::chrono::seconds(spec_.exitTimeout);
            // As launchd: what is left of the job's process group goes with it.
            if (groupHasLiveMembers(pid_))
                signalJob(SIGTERM);
        }
        progressTermination();
    }
}

void Keeper::signalJob(int sig) {
    if (!pid_)
        return;
    kill(-pid_, sig); // the job's process group, pinned by the unreaped leader
    if (!leaderExited_)
        kill(pid_, sig); // in case the leader left its group
}

void Keeper::endJobAndKeeper() {
    unloading_ = true;
    restartAt_.reset();
    if (pid_)
        beginTermination();
    else
        exit_ = true;
}

void Keeper::beginTermination() {
    if (terminating_ || !pid_)
        return;
    terminating_ = true;
    killed_ = false;
    termDeadline_ = Clock::now() + std::chrono::seconds(spec_.exitTimeout);
    signalJob(SIGTERM);
}

void Keeper::progressTermination() {
    if (!terminating_)
        return;
    const auto now = Clock::now();
    const bool live = groupHasLiveMembers(pid_);
    if (leaderExited_ && !live) {
        finishTermination();
    } else if (!killed_ && now >= termDeadline_) {
        logLine(label_,
                "still running after " + std::to_string(spec_.exitTimeout) + " s, sending SIGKILL");
        signalJob(SIGKILL);
        killed_ = true;
        killDeadline_ = now + std::chrono::seconds(3);
    } else if (killed_ && leaderExited_ && now >= killDeadline_) {
        logLine(label_, "process group does not end (uninterruptible?), giving up on it");
        finishTermination();
    }
}

void Keeper::finishTermination() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    lastWaitStatus_ = status;
    unlink((dir_ + "/job.pid").c_str());
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : 0;
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    logLine(label_, "pid " + std::to_string(pid_) +
                        (exited ? " exited with status " + std::to_string(code)
                                : " ended by signal " + std::to_string(sig)));
    pid_ = 0;
    leaderExited_ = false;
    terminating_ = false;
    killed_ = false;
    replyAll(stopWaiters_, "ok");
    const bool requested = requested_;
    requested_ = false;
    if (unloading_) {
        exit_ = true;
    } else if (restartAfter_) {
        restartAfter_ = false;
        startJob();
    } else if (requested) {
        // A requested stop is not a crash nor a failing exit; only KeepAlive true restarts, as
        // launchd does.
        if (spec_.keepAlive == KeepAlive::Always)
            scheduleRestart();
    } else if (spec_.shouldRestart(exited, code, sig)) {
        scheduleRestart();
    }
}

void Keeper::scheduleRestart() {
    const auto earliest = lastStart_ + std::chrono::seconds(spec_.throttleInterval);
    restartAt_ = std::max(Clock::now(), earliest);
    logLine(label_, "restart scheduled");
}

void Keeper::reply(int fd, const std::string& line) {
    const std::string l = line + "\n";
    send(fd, l.data(), l.size(), MSG_NOSIGNAL);
    close(fd);
}

void Keeper::replyAll(std::vector<int>& fds, const std::string& line) {
    for (int fd : fds)
        reply(fd, line);
    fds.clear();
}

std::string Keeper::statusJson() const {
    QJsonObject o{{"pid", int(pid_)},
                  {"keeperPid", int(getpid())},
                  {"runs", runs_},
                  {"state", pid_         ? (terminating_ ? "stopping" : "running")
                            : restartAt_ ? "spawn scheduled"
                                         : "not running"}};
    if (lastWaitStatus_)
        o["lastWaitStatus"] = *lastWaitStatus_;
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void Keeper::handleClient(int fd) {
    // A client writes its one line at once; don't let a silent one stall the keeper.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string line;
    char c = 0;
    while (line.size() < 256 && recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;

    if (line == "status") {
        reply(fd, "ok " + statusJson());
    } else if (unloading_ && (line == "start" || line == "kickstart" || line == "kickstart-k")) {
        reply(fd, "err unloading");
    } else if (line == "start" || line == "kickstart") {
        restartAt_.reset();
        if (pid_ && !terminating_) {
            reply(fd, "ok " + std::to_string(pid_));
        } else if (pid_) {
            restartAfter_ = true;
            startWaiters_.push_back(fd);
        } else {
            startWaiters_.push_back(fd);
            startJob();
        }
    } else if (line == "kickstart-k") {
        restartAt_.reset();
        startWaiters_.push_back(fd);
        if (pid_) {
            requested_ = true;
            restartAfter_ = true;
            beginTermination();
        } else {
            startJob();
        }
    } else if (line == "stop") {
        restartAt_.reset();
        restartAfter_ = false;
        replyAll(startWaiters_, "err stopped");
        if (pid_) {
            requested_ = true;
            stopWaiters_.push_back(fd);
            beginTermination();
        } else {
            reply(fd, "ok");
        }
    } else if (line == "unload") {
        unloading_ = true;
        restartAt_.reset();
        restartAfter_ = false;
        unloadWaiters_.push_back(fd);
        if (pid_) {
            requested_ = true;
            beginTermination();
        } else {
            exit_ = true;
        }
    } else {
        reply(fd, "err unknown request");
    }
}

} // namespace

int runKeeper(const std::string& jobDir, int readyFd) {
    const auto text = readWholeFile(jobDir + "/job.json");
    const QJsonObject record =
        text ? QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object() : QJsonObject{};
    if (record.isEmpty()) {
        const std::string msg = "err cannot read " + jobDir + "/job.json\n";
        if (readyFd >= 0)
            (void)!write(readyFd, msg.data(), msg.size());
        return 1;
    }
    Keeper keeper(jobDir, JobSpec::fromJson(record["spec"].toObject()));
    return keeper.run(readyFd);
}

} // namespace lctl
