// Runs a command in a network namespace of its own with loopback up, so that nothing else on
// the machine listens on a port the command probes, and nothing it leaves listening outlives it.
//
//   qv-netns --probe          exits 0 when a namespace can be made here, 1 otherwise
//   qv-netns COMMAND ARGS...  runs COMMAND in a fresh namespace
//
// As root it makes only the network namespace: the command stays root and can still act as
// another user (setpriv). Otherwise it makes a user namespace that maps the caller's own uid
// and gid onto themselves, which lets it bring loopback up before the command runs.
// Where the kernel or a container refuses namespaces, COMMAND runs on the host's network and
// one line says so; the build then serialises such tests with resource locks instead.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
    execvp(argv[1], argv + 1);
    fprintf(stderr, "qv-netns: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
