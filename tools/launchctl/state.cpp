/*
 * Keeps launchctl's state on disk and talks to the keepers of jobs. stateDir picks and checks a
 * private folder, and the job folders beneath it are named by shortHash of their label; StateLock
 * serialises callers that change them. Inside a job folder, a lock file tells whether its keeper
 * lives and a Unix socket carries one-line requests to it. Separately, updateLoginRecord keeps the
 * list of agents to load at login in step with a desktop autostart entry, both replaced through
 * writeFileAtomically.
 */
#include "state.h"

#include "process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace lctl {

// An empty $HOME counts as unset. Trailing slashes go because stateDir hashes this text:
// "/home/u/" and "/home/u" must lead to the same folder. A lone "/" stays, and the result is empty
// when neither source names a home.
std::string homeDir() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h)
        home = h;
    else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        home = pw->pw_dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// Folder names on disk come from this value, so changing either constant or the format would cut
// callers off from existing state. The multiplication wraps modulo 2^64, and the buffer holds 16
// digits plus the terminator.
std::string shortHash(const std::string& text) {
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", h);
    return buf;
}

std::string selfExe() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink does not terminate the buffer, so the length has to come from its result. The bare
    // program name is the fallback.
    return n > 0 ? std::string(buf, size_t(n)) : std::string("launchctl");
}

bool makePrivateDir(const std::string& path, std::string* error) {
    // An existing entry is accepted here and judged below, so the same checks cover a new folder
    // and an old one.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link and report on its target.
    if (lstat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        *error = path + ": refusing a symbolic link or non-folder as state folder";
        return false;
    }
    if (st.st_uid != getuid()) {
        *error = path + ": refusing a state folder owned by another user";
        return false;
    }
    // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is also
    // set to 0700. Ownership was checked first, so a folder of another user is refused before any
    // change of mode.
    if ((st.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::string> runtimeDir() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || value[0] != '/')
        return std::nullopt;
    std::string dir = value;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // Ours and closed to everyone else, as a login session makes it: nobody else can have
    // put anything there.
    struct stat st {};
    // Any group or other permission bit disqualifies the folder: 0700 passes, 0750 does not.
    // stateDir then falls back to the home.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    return dir;
}

std::optional<std::string> stateDir(std::string* error) {
    std::string base;
    if (const auto runtime = runtimeDir()) {
        base = *runtime;
    } else {
        // Under the home, never a fixed name in a shared folder that another user could take
        // first. Not $XDG_STATE_HOME: a job's bare environment must lead to the same place.
        const std::string home = homeDir();
        if (home.empty() || home[0] != '/') {
            *error = "no home folder to keep the state in";
            return std::nullopt;
        }
        base = home + "/.local/state";
        // mkdir makes one level at a time, so the parent comes first. These two may be shared with
        // other programs, so an existing one keeps its mode and is not put through makePrivateDir.
        for (const std::string& dir : {home + "/.local", base}) {
            if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                *error = dir + ": " + std::strerror(errno);
                return std::nullopt;
            }
        }
    }
    const std::string top = base + "/quorvane-launchd";
    // With a runtime folder of /run/user/1000 the jobs end up in
    // /run/user/1000/quorvane-launchd/<hash>/jobs. The hash keeps runs with different homes apart
    // even when they share that base.
    const std::string state = top + "/" + shortHash(homeDir());
    if (!makePrivateDir(top, error) || !makePrivateDir(state, error) ||
        !makePrivateDir(jobsDir(state), error))
        return std::nullopt;
    return state;
}

std::string jobsDir(const std::string& state) {
    return state + "/jobs";
}

std::string jobDirFor(const std::string& state, const std::string& label) {
    return jobsDir(state) + "/" + shortHash(label);
}

// Construction can fail, so callers must check held() before changing state. O_CLOEXEC matters: a
// program started while the lock is held would otherwise inherit the descriptor and keep the flock
// after this object is gone.
StateLock::StateLock(const std::string& state) {
    const int fd = open((state + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // A stuck holder must not hang every caller: give up after a minute.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Trying without blocking is what makes the deadline possible; a blocking flock could wait
    // forever. Errors other than a busy lock or an interrupted call end the attempt at once.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) ||
            std::chrono::steady_clock::now() > deadline) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fd_ = fd;
}

StateLock::~StateLock() {
    if (fd_ >= 0)
        close(fd_); // releases the flock
}

// Readers of path see either the old content or the new, never a part. The pid in the temporary
// name keeps two processes from writing to the same one.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                         std::string* error) {
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *error = tmp + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += size_t(n);
    }
    // The umask can strip bits from the mode given to open, so it is set again here. The data is
    // synced before the rename, or a crash could leave the new name on incomplete content.
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable only once the folder is synced.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure from here on returns false although path already holds the new data.
    if (dirFd < 0 || fsync(dirFd) != 0) {
        *error = folder + ": " + std::strerror(errno);
        if (dirFd >= 0)
            close(dirFd);
        return false;
    }
    close(dirFd);
    return true;
}

std::string keeperLockPath(const std::string& jobDir) {
    return jobDir + "/keeper.lock";
}

// A missing lock file means no keeper. The probe's own lock, if it gets one, goes away with the
// close.
bool keeperAlive(const std::string& jobDir) {
    const int fd = open(keeperLockPath(jobDir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A shared try: two callers asking at once never take each other for a keeper.
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool killKeeper(const std::string& jobDir) {
    const auto text = readWholeFile(keeperLockPath(jobDir));
    long long pid = 0;
    unsigned long long started = 0;
    if (text && std::sscanf(text->c_str(), "%lld %llu", &pid, &started) == 2 && pid > 1) {
        // Without the start time check, a pid reused after the keeper died would get the signal.
        // On a mismatch or an unreadable record nothing is killed, and the loop below still waits
        // for the lock.
        if (const auto s = readProcStat(pid_t(pid)); s && s->startTime == started)
            kill(pid_t(pid), SIGKILL);
    }
    // SIGKILL takes effect asynchronously, so the lock is polled for up to three seconds. If it is
    // already free, the result is true at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (keeperAlive(jobDir)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Reads until end of file instead of asking for the size, because /proc files report a size of 0.
// An empty file gives an empty string and one that can't be opened gives nullopt;
// updateLoginRecord uses that to notice a missing record.
std::optional<std::string> readWholeFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

void removeTree(const std::string& path) {
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            // lstat keeps the walk inside the tree: a link to a folder is unlinked as a link and
            // its target is not entered.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    // Fails silently when something inside could not be removed; callers get no report.
    rmdir(path.c_str());
}

KeeperSocketAddress::KeeperSocketAddress(const std::string& jobDir) {
    addr_.sun_family = AF_UNIX;
    std::string path = jobDir + "/sock";
    // The terminator needs a byte too: with the 108 bytes Linux gives sun_path, a path of 107
    // characters fits and one of 108 goes through the descriptor.
    if (path.size() >= sizeof addr_.sun_path) {
        dirFd_ = open(jobDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd_ < 0)
            return;
        // This name holds only in this process and while dirFd_ is open, so the object must
        // outlive the connect or bind that uses it.
        path = "/proc/self/fd/" + std::to_string(dirFd_) + "/sock";
    }
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    valid_ = true;
}

KeeperSocketAddress::~KeeperSocketAddress() {
    if (dirFd_ >= 0)
        close(dirFd_);
}

std::optional<std::string> askKeeper(const std::string& jobDir, const std::string& request,
                                     int timeoutMs) {
    const KeeperSocketAddress addr(jobDir);
    if (!addr.valid())
        return std::nullopt;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> reply;
    const std::string line = request + "\n";
    // MSG_NOSIGNAL turns a keeper that has hung up into a failed send instead of a SIGPIPE that
    // would end this process.
    if (connect(fd, addr.get(), addr.size()) == 0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
        std::string got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The time left is worked out anew each round, so a reply arriving in pieces cannot
            // stretch the total wait beyond timeoutMs.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0) {
                if (errno == EINTR && left > 0)
                    continue;
                break;
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            // If the keeper closes before sending a newline, the partial text is dropped and the
            // result is nullopt.
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
            // A reply may span several reads, so the newline is sought in all the text so far.
            // What follows it is ignored.
            if (const auto nl = got.find('\n'); nl != std::string::npos) {
                reply = got.substr(0, nl);
                break;
            }
        }
    }
    close(fd);
    return reply;
}

namespace {

std::string configHome() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
        return x;
    return homeDir() + "/.config";
}

std::string recordPath() {
    return configHome() + "/quorvane-launchd/loaded-agents";
}
std::string desktopPath() {
    return configHome() + "/autostart/quorvane-launchd.desktop";
}

// Creates each missing level in turn: "/a/b" gives "/a", then "/a/b". Results are ignored, since a
// folder that could not be made shows up as an error in the write that follows.
void makeDirs(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            mkdir(path.substr(0, i).c_str(), mode);
}

// Exec value per the Desktop Entry spec: quoted argument, then string-value escaping.
std::string desktopExecArg(const std::string& arg) {
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            q += '\\';
        q += c;
    }
    q += '"';
    std::string out;
    // Doubles the backslashes of the first pass: a$b becomes "a\$b" there and "a\\$b" here, and a
    // single backslash in arg ends up as four.
    for (char c : q)
        out += (c == '\\') ? std::string("\\\\") : std::string(1, c);
    return out;
}

} // namespace

std::string launchAgentsDir() {
    return homeDir() + "/Library/LaunchAgents";
}

std::vector<std::string> readLoginRecord() {
    std::vector<std::string> paths;
    const auto text = readWholeFile(recordPath());
    if (!text)
        return paths;
    size_t start = 0;
    // Empty lines are skipped, and a last line without a newline still counts.
    while (start < text->size()) {
        size_t nl = text->find('\n', start);
        if (nl == std::string::npos)
            nl = text->size();
        if (nl > start)
            paths.push_back(text->substr(start, nl - start));
        start = nl + 1;
    }
    return paths;
}

void updateLoginRecord(const std::vector<std::string>& add,
                       const std::vector<std::string>& remove) {
    std::vector<std::string> paths = readLoginRecord();
    const std::vector<std::string> before = paths;
    // Removal comes before adding, so a path in both lists stays in the record, at its end.
    std::erase_if(paths, [&](const std::string& p) {
        return std::find(remove.begin(), remove.end(), p) != remove.end();
    });
    const std::string agents = launchAgentsDir() + "/";
    // Paths outside the agents folder are passed over silently. One with a newline is too, because
    // the record holds one path per line and would read back as two.
    for (const auto& p : add)
        if (p.rfind(agents, 0) == 0 && p.find('\n') == std::string::npos &&
            std::find(paths.begin(), paths.end(), p) == paths.end())
            paths.push_back(p);
    std::string error;
    // With no agents left both files go, so the next login starts nothing.
    if (paths.empty()) {
        unlink(desktopPath().c_str());
        unlink(recordPath().c_str());
        return;
    }
    std::string text;
    for (const auto& p : paths)
        text += p + "\n";
    // An unchanged list is not written again unless the record itself is missing.
    if (paths != before || !readWholeFile(recordPath())) {
        makeDirs(configHome() + "/quorvane-launchd", 0700);
        if (!writeFileAtomically(recordPath(), text, 0600, &error))
            std::fprintf(stderr, "launchctl: %s\n", error.c_str());
    }
    const std::string desktop =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvane launch agents\n"
        "Comment=Starts the per-user launch agents that were loaded before logout\n"
        "Exec=" +
        desktopExecArg(selfExe()) +
        " __login\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Compared by content, so the entry is also rewritten when the executable's path has changed.
    // A failed write is only reported on stderr; the caller is not told.
    if (readWholeFile(desktopPath()) != desktop) {
        makeDirs(configHome() + "/autostart", 0755);
        if (!writeFileAtomically(desktopPath(), desktop, 0644, &error))
            std::fprintf(stderr, "launchctl: %s\n", error.c_str());
    }
}

} // namespace lctl
