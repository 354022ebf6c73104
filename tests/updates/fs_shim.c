// Preloaded into an update (the step runner, the swap script and the tools it runs):
// - with QV_FS_TRACE set, appends "rename FROM TO", "exchange FIRST SECOND" and "fsync PATH"
//   lines (tab-separated) to that file, in the order the calls are made, paths made absolute;
// - with QV_EXCHANGE_ERRNO set to EINVAL, ENOSYS, EOPNOTSUPP or EXDEV, every renameat2 with
//   RENAME_EXCHANGE fails with that error, as a file system without the step answers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void trace(const char* line) {
    const char* path = getenv("QV_FS_TRACE");
    if (!path)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line, strlen(line));
    close(fd);
}

static void fdPath(int fd, char* out, size_t size) {
    char link[64];
    if (fd == AT_FDCWD)
        snprintf(link, sizeof link, "/proc/self/cwd");
    else
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = 0;
}

static void absolute(int dirfd, const char* name, char* out, size_t size) {
    if (name[0] == '/') {
        snprintf(out, size, "%s", name);
        return;
    }
    char base[4096];
    fdPath(dirfd, base, sizeof base);
    snprintf(out, size, "%s/%s", base, name);
}

static void traceRename(const char* kind, int fromDir, const char* from, int toDir,
                        const char* to) {
    if (!getenv("QV_FS_TRACE"))
        return;
    char a[4200], b[4200], line[8500];
    absolute(fromDir, from, a, sizeof a);
    absolute(toDir, to, b, sizeof b);
    snprintf(line, sizeof line, "%s\t%s\t%s\n", kind, a, b);
    trace(line);
}

static int injectedErrno(void) {
    const char* name = getenv("QV_EXCHANGE_ERRNO");
    if (!name)
        return 0;
    if (strcmp(name, "EINVAL") == 0)
        return EINVAL;
    if (strcmp(name, "ENOSYS") == 0)
        return ENOSYS;
    if (strcmp(name, "EOPNOTSUPP") == 0)
        return EOPNOTSUPP;
    if (strcmp(name, "EXDEV") == 0)
        return EXDEV;
    return 0;
}

static void traceSync(int fd) {
    if (!getenv("QV_FS_TRACE"))
        return;
    char target[4096], line[4200];
    fdPath(fd, target, sizeof target);
    snprintf(line, sizeof line, "fsync\t%s\n", target);
    trace(line);
}

int fsync(int fd) {
    traceSync(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    traceSync(fd);
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) {
    traceRename("rename", AT_FDCWD, from, AT_FDCWD, to);
    int (*real)(const char*, const char*) =
        (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    traceRename("rename", fromDir, from, toDir, to);
    int (*real)(int, const char*, int, const char*) =
        (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (flags & RENAME_EXCHANGE) {
        const int injected = injectedErrno();
        if (injected) {
            errno = injected;
            return -1;
        }
    }
    traceRename((flags & RENAME_EXCHANGE) ? "exchange" : "rename", fromDir, from, toDir, to);
    int (*real)(int, const char*, int, const char*, unsigned int) =
        (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    return real(fromDir, from, toDir, to, flags);
}
