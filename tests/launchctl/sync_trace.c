// Preloaded into launchctl by the durability test: appends "fsync PATH" and "rename FROM TO" to
// $SYNC_TRACE, in the order the calls are made, then does the real call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void trace(const char* line) {
    const char* path = getenv("SYNC_TRACE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

int fsync(int fd) {
    char link[64], target[4096], line[4200];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    snprintf(line, sizeof line, "fsync %s\n", target);
    trace(line);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int rename(const char* from, const char* to) {
    char line[8300];
    snprintf(line, sizeof line, "rename %s %s\n", from, to);
    trace(line);
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}
