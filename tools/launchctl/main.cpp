// launchctl for Linux: the per-user launch-agent supervisor that stands in for launchd.
// See README.md for what it supports and where it keeps its state.

#include "job_spec.h"
#include "keeper.h"
#include "process.h"
#include "state.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace lctl;

namespace {

// Turns one command line into an exit status, working on a state directory that holds one
// directory per job, each served by its own long-running keeper process. Loading parses a plist,
// writes job.json and re-executes this same binary as a detached keeper. Later commands find the
// job by label, check that its keeper lives and send it a short text request answered by "ok" or
// an error. The job.json and job.pid files outlive a keeper that dies, so its leftover processes
// can still be found and ended. Loading, unloading and reclaiming run under the state lock, while
// listing and printing only read.
constexpr int kNotFound = 113; // launchctl's status for an unknown service
constexpr int kUsage = 64;

// Returns the status instead of exiting, so a command can end with "return usage()" and its local
// objects are still destroyed.
int usage() {
    std::fputs("Usage: launchctl <subcommand> ...\n"
               "  load [-w] [-F] PLIST...        load agents (RunAtLoad starts them)\n"
               "  unload [-w] PLIST...           stop and forget agents\n"
               "  start LABEL | stop LABEL       start or stop a loaded agent's process\n"
               "  kickstart [-k] [-p] gui/UID/LABEL\n"
               "  list [LABEL]\n"
               "  print gui/UID/LABEL\n",
               stderr);
    return kUsage;
}

int notFound(const std::string& label) {
    std::fprintf(stderr, "Could not find service \"%s\" in domain for port\n", label.c_str());
    return kNotFound;
}

// The result is stored in job.json and the login record and later compared as plain text, so it
// must not depend on the caller's directory. Nothing is normalised: "./a.plist" run in /home/u
// becomes "/home/u/./a.plist", which does not equal "/home/u/a.plist".
std::string absolutePath(const std::string& p) {
    if (!p.empty() && p[0] == '/')
        return p;
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + p;
}

// Follows symbolic links, and counts any stat failure as absent, a dangling link or an
// unsearchable parent directory included.
bool exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

// What job.json says about a job. Having one does not mean the job is being supervised: callers
// check the keeper separately.
struct LoadedJob {
    std::string dir;
    std::string plist;
    JobSpec spec;
};

std::optional<LoadedJob> readRecord(const std::string& dir) {
    const auto text = readWholeFile(dir + "/job.json");
    if (!text)
        return std::nullopt;
    // Malformed JSON yields a null document, whose object is empty, so a damaged record ends up
    // treated the same as a missing one.
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object();
    if (o.isEmpty())
        return std::nullopt;
    return LoadedJob{dir, o["plist"].toString().toStdString(),
                     JobSpec::fromJson(o["spec"].toObject())};
}

std::vector<LoadedJob> loadedJobs(const std::string& state) {
    std::vector<LoadedJob> jobs;
    // A jobs directory that cannot be opened gives an empty list, not an error.
    if (DIR* d = opendir(jobsDir(state).c_str())) {
        while (dirent* e = readdir(d)) {
            // Skips "." and ".." along with any hidden entry.
            if (e->d_name[0] == '.')
                continue;
            if (auto j = readRecord(jobsDir(state) + "/" + e->d_name))
                jobs.push_back(std::move(*j));
        }
        closedir(d);
    }
    // readdir returns entries in no defined order; sorting by label keeps the listing stable
    // between runs.
    std::sort(jobs.begin(), jobs.end(),
              [](const auto& a, const auto& b) { return a.spec.label < b.spec.label; });
    return jobs;
}

// Reads the process group noted in job.pid. It is nullopt both when the file is missing and when
// its text does not parse, so callers cannot tell the two apart.
std::optional<JobProcess> recordedJob(const std::string& dir) {
    const auto text = readWholeFile(dir + "/job.pid");
    return text ? JobProcess::fromText(*text) : std::nullopt;
}

// The live state of a loaded job, nullopt when its keeper is gone. A keeper that is alive but
// does not answer in time (stopped, starved) is described from its record.
std::optional<QJsonObject> keeperStatus(const std::string& dir) {
    if (!keeperAlive(dir))
        return std::nullopt;
    // A good reply is "ok " followed by a JSON object, so the object starts at offset 3. Any other
    // reply, or none within the 3000 passed here, falls through to the recorded process group.
    if (const auto reply = askKeeper(dir, "status", 3000); reply && reply->rfind("ok ", 0) == 0)
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply->substr(3))).object();
    const auto job = recordedJob(dir);
    const bool running = job && !job->liveMembers().empty();
    // Uses the keeper's own key names so callers need not know which source answered. Without
    // "lastWaitStatus" and "runs", a job described this way is printed as never exited and with 0
    // runs.
    return QJsonObject{{"pid", running ? int(job->pgid) : 0},
                       {"state", running ? "running" : "not running"}};
}

// A record whose keeper is gone (killed, crashed): ends what is left of its job, checked to be
// the process group that keeper started, and forgets the record. Called with the state lock held.
bool reclaimStale(const std::string& dir) {
    // The job is ended before its directory is removed, because job.pid is the only trace of the
    // process group used here. On failure the directory stays, so a later command can try again.
    // With no job.pid there is nothing to end and the directory is simply removed.
    if (const auto job = recordedJob(dir)) {
        const auto record = readRecord(dir);
        // The job's own exit timeout applies when job.json can still be read, otherwise 5.
        if (!endOrphanedJob(*job, record ? record->spec.exitTimeout : 5)) {
            std::fprintf(stderr,
                         "launchctl: the process group %d of a job whose keeper is gone "
                         "does not end\n",
                         int(job->pgid));
            return false;
        }
    }
    removeTree(dir);
    return true;
}

// Polls every 10 ms and counts sleeps, not clock time: a limit of 3000 allows 300 sleeps, so the
// real wait can be somewhat longer. The keeper is checked before the limit, so one that is already
// gone returns true even with a limit of 0.
bool waitForKeeperExit(const std::string& dir, int timeoutMs) {
    for (int waited = 0; keeperAlive(dir); waited += 10) {
        if (waited >= timeoutMs)
            return false;
        usleep(10000);
    }
    return true;
}

// Starts "launchctl __keeper DIR 3" in its own session, detached from us (double fork), and
// waits for its first report: the job has been started (or was not to be started).
bool spawnKeeper(const std::string& state, const std::string& dir, std::string* error) {
    const std::string log = state + "/keeper.log";
    struct stat st {};
    // Past 1 MiB (1 << 20 bytes) the log is moved aside, replacing an earlier ".old", so at most
    // one old log is kept. This happens only when a keeper is started, so a running keeper's log
    // can grow beyond that.
    if (stat(log.c_str(), &st) == 0 && st.st_size > (1 << 20))
        rename(log.c_str(), (log + ".old").c_str());
    const std::string exe = selfExe();
    int ready[2];
    // Close-on-exec keeps both ends out of the new program except for the copy deliberately placed
    // on descriptor 3 below.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The first child leads a new session and exits at once; the second is not a session
        // leader, so it cannot acquire a controlling terminal by opening one. If the second fork
        // fails, the first child exits too, and the parent sees the pipe close without a report.
        setsid();
        if (fork() != 0)
            _exit(0);
        const int devnull = open("/dev/null", O_RDWR);
        const int logFd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        // The pipe ends cannot be 0 to 2, since main fills those first, so these calls do not
        // overwrite them. Without a usable log, output goes to /dev/null.
        dup2(devnull, 0);
        dup2(logFd >= 0 ? logFd : devnull, 1);
        dup2(logFd >= 0 ? logFd : devnull, 2);
        // dup2 onto the same number does nothing and would leave close-on-exec set, so in that
        // case the flag is cleared by hand. In the other case the copy made by dup2 starts without
        // the flag.
        if (ready[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(ready[1], 3);
        // Drops everything else inherited from the caller, so the long-lived keeper does not hold
        // its files or pipes open.
        close_range(4, ~0U, 0);
        // Keeps the keeper from pinning the caller's directory, which would block an unmount. From
        // here on relative paths would resolve against "/".
        if (chdir("/") != 0)
            _exit(126);
        execl(exe.c_str(), "launchctl", "__keeper", dir.c_str(), "3", static_cast<char*>(nullptr));
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must give up its write end, or read would never report end of file when the
    // keeper dies without a word.
    close(ready[1]);
    if (child < 0) {
        close(ready[0]);
        *error = std::strerror(errno);
        return false;
    }
    // Reaps the short-lived first child, retrying when a signal interrupts the wait. The keeper
    // itself is no child of this process and is not waited for.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string reply;
    pollfd p{ready[0], POLLIN, 0};
    // Waits for one full line, about 10 seconds at most: 200 rounds of up to 50 ms. Each partial
    // read also uses up a round. End of file breaks out early with whatever text has arrived.
    for (int tries = 0; tries < 200 && reply.find('\n') == std::string::npos; ++tries) {
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, size_t(n));
    }
    close(ready[0]);
    // Only a report starting with "ok" is success; otherwise its first line becomes the error
    // text.
    if (reply.rfind("ok", 0) == 0)
        return true;
    *error = reply.empty() ? "the keeper did not start" : reply.substr(0, reply.find('\n'));
    return false;
}

// A job that stops, unloads or kickstarts itself runs this client inside the process group the
// keeper is about to signal: step out of it first, so the call completes (launchd's requests
// would complete in launchd whatever became of the caller).
void leaveJobGroup(const std::string& dir) {
    // setpgid(0, 0) puts this process in a group of its own. It has to run before the request is
    // sent, as the signal may arrive before the reply does.
    if (const auto job = recordedJob(dir); job && job->pgid == getpgrp())
        setpgid(0, 0);
}

// Loads one plist; the caller holds the state lock. The order matters: the spec is checked before
// any state is touched, leftovers of a dead keeper are cleared next, then the record is written
// and the keeper started. The login record is updated only once the job is loaded, so a failed
// load does not add the path.
int loadOne(const std::string& state, const std::string& path, bool force) {
    QString why;
    const auto spec = readJobSpec(QString::fromStdString(path), &why);
    if (!spec) {
        std::fprintf(stderr, "launchctl: %s: %s\n", path.c_str(), qPrintable(why));
        return 1;
    }
    if (spec->disabled && !force) {
        std::fprintf(stderr, "launchctl: %s: service is disabled (load -w enables it)\n",
                     path.c_str());
        return 1;
    }
    const std::string dir = jobDirFor(state, spec->label.toStdString());
    if (keeperAlive(dir)) {
        std::fprintf(stderr, "%s: service already loaded\n", path.c_str());
        // Loading twice counts as success and still records the path for login.
        updateLoginRecord({path}, {});
        return 0;
    }
    // A keeper that is gone may have left its job running: end it before starting another.
    if (exists(dir) && !reclaimStale(dir)) {
        std::fprintf(stderr, "launchctl: %s: load failed\n", path.c_str());
        return 1;
    }
    std::string error;
    if (!makePrivateDir(dir, &error)) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return 1;
    }
    const QJsonObject record{{"plist", QString::fromStdString(path)},
                             {"loadedAt", qint64(std::time(nullptr))},
                             {"spec", spec->toJson()}};
    // The record must be on disk before the keeper starts, because the keeper is given only the
    // directory and takes the job from there.
    if (!writeFileAtomically(dir + "/job.json", QJsonDocument(record).toJson().toStdString(), 0600,
                             &error) ||
        !spawnKeeper(state, dir, &error)) {
        if (keeperAlive(dir))
            killKeeper(dir);
        // Undoes a half-finished load. A keeper that started but did not report "ok" may already
        // have launched the job, so the keeper goes first, then the job and its directory.
        reclaimStale(dir);
        std::fprintf(stderr, "launchctl: %s: load failed: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    updateLoginRecord({path}, {});
    return 0;
}

// Unloads one job; the caller holds the state lock. The label in the plist leads to the job, so a
// copy of the plist at another path unloads it too.
int unloadOne(const std::string& state, const std::string& path) {
    QString why;
    std::string label;
    if (const auto spec = readJobSpec(QString::fromStdString(path), &why)) {
        label = spec->label.toStdString();
    } else {
        // The file is gone or unreadable: find the job by the path it was loaded from.
        for (const auto& j : loadedJobs(state))
            if (j.plist == path)
                label = j.spec.label.toStdString();
        // A plist that exists but cannot be parsed, and matches no loaded job, is reported with
        // the parse error. A missing one falls through to "Could not find specified service",
        // which returns 0.
        if (label.empty() && exists(path)) {
            std::fprintf(stderr, "launchctl: %s: %s\n", path.c_str(), qPrintable(why));
            return 1;
        }
    }
    const std::string dir = label.empty() ? std::string() : jobDirFor(state, label);
    const auto job = label.empty() ? std::nullopt : readRecord(dir);
    if (!job) {
        std::fprintf(stderr, "%s: Could not find specified service\n", path.c_str());
        // Dropping the path even when nothing is loaded stops it from being loaded at the next
        // login.
        updateLoginRecord({}, {path});
        return 0;
    }
    leaveJobGroup(dir);
    if (keeperAlive(dir)) {
        // The job may use its whole exit timeout before the keeper can answer, so 10 is added on
        // top: an exitTimeout of 20 passes 30000.
        const auto reply = askKeeper(dir, "unload", (job->spec.exitTimeout + 10) * 1000);
        // The keeper exits right after its reply; one that does not answer is ended, and what it
        // leaves running is ended below.
        if ((!reply || !waitForKeeperExit(dir, 3000)) && !killKeeper(dir)) {
            std::fprintf(stderr, "launchctl: %s: the job's keeper does not end\n", path.c_str());
            return 1;
        }
    }
    // Also runs after an orderly unload, where it clears the directory and ends whatever the
    // keeper left behind.
    if (!reclaimStale(dir))
        return 1;
    // The job may have been loaded from a different path than the one given here, so both are
    // removed; otherwise it would return at login.
    updateLoginRecord({}, {path, job->plist});
    return 0;
}

// Serves both load and unload. Either flag sets force, which only loadOne looks at; unload accepts
// the flags without acting on them.
int cmdLoad(const std::vector<std::string>& args, bool unload) {
    bool force = false;
    std::vector<std::string> paths;
    for (const auto& a : args) {
        if (a == "-w" || a == "-F")
            force = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else
            paths.push_back(absolutePath(a));
    }
    if (paths.empty())
        return usage();
    std::string error;
    const auto state = stateDir(&error);
    if (!state) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return 1;
    }
    // Held across all paths, because loadOne and unloadOne first check for a keeper and then act
    // on the answer. A second launchctl between those steps could start two keepers for one label.
    StateLock lock(*state);
    if (!lock.held()) {
        std::fprintf(stderr, "launchctl: cannot lock %s/lock\n", state->c_str());
        return 1;
    }
    int rc = 0;
    for (const auto& p : paths) {
        const int r = unload ? unloadOne(*state, p) : loadOne(*state, p, force);
        // Keeps the first failure as the exit status but still processes the remaining paths.
        rc = rc ? rc : r;
    }
    return rc;
}

// Loads the agents remembered from earlier loads. Force is off, so a plist now marked disabled is
// refused, and a path whose file has vanished is dropped from the record. One failure makes the
// result 1 without stopping the rest.
int cmdLogin() {
    std::string error;
    const auto state = stateDir(&error);
    if (!state) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return 1;
    }
    StateLock lock(*state);
    if (!lock.held())
        return 1;
    int rc = 0;
    for (const auto& p : readLoginRecord()) {
        if (exists(p))
            rc = loadOne(*state, p, false) ? 1 : rc;
        else
            updateLoginRecord({}, {p});
    }
    return rc;
}

// Sends a request to a loaded job's keeper; the reply, or nullopt when the label is not loaded.
std::optional<std::string> control(const std::string& label, const std::string& request) {
    std::string error;
    const auto state = stateDir(&error);
    if (!state) {
        std::fprintf(stderr, "launchctl: %s\n", error.c_str());
        return std::nullopt;
    }
    const std::string dir = jobDirFor(*state, label);
    const auto job = readRecord(dir);
    if (!job)
        return std::nullopt;
    if (!keeperAlive(dir)) {
        // Its keeper is gone, so the label is not loaded; end what that keeper left running.
        const StateLock lock(*state);
        // Checked again under the lock: since the first look, another launchctl may have loaded
        // the label afresh or removed the record, and reclaiming then would hit a live job.
        if (lock.held() && !keeperAlive(dir) && readRecord(dir))
            reclaimStale(dir);
        return std::nullopt;
    }
    // Start, stop and kickstart may signal the job's group; a status request does not need the
    // caller to move.
    if (request != "status")
        leaveJobGroup(dir);
    if (auto reply = askKeeper(dir, request, (job->spec.exitTimeout + 10) * 1000))
        return reply;
    // Phrased like a keeper's own error, so callers handle silence by the same "ok" prefix test.
    return std::string("err the job's keeper does not answer");
}

// "gui/UID/LABEL" (or "user/UID/LABEL") for this user; the label, or empty.
std::string serviceLabel(const std::string& target) {
    // Splits at the first two slashes only. For user 1000, "gui/1000/com.example.a" has a = 3 and
    // b = 8, which leaves "com.example.a"; further slashes would stay in the label.
    const auto a = target.find('/');
    const auto b = a == std::string::npos ? a : target.find('/', a + 1);
    if (b == std::string::npos)
        return {};
    const std::string domain = target.substr(0, a), uid = target.substr(a + 1, b - a - 1);
    if ((domain != "gui" && domain != "user") || uid != std::to_string(getuid()))
        return {};
    return target.substr(b + 1);
}

int cmdStartStop(const std::vector<std::string>& args, const std::string& request) {
    if (args.size() != 1)
        return usage();
    const auto reply = control(args[0], request);
    if (!reply)
        return notFound(args[0]);
    if (reply->rfind("ok", 0) != 0) {
        std::fprintf(stderr, "launchctl: %s: %s\n", args[0].c_str(), reply->c_str());
        return 1;
    }
    return 0;
}

// Flags may come before or after the target, but a second target is a usage error.
int cmdKickstart(const std::vector<std::string>& args) {
    bool killFirst = false, printPid = false;
    std::string target;
    for (const auto& a : args) {
        if (a == "-k")
            killFirst = true;
        else if (a == "-p")
            printPid = true;
        else if (!a.empty() && a[0] == '-')
            return usage();
        else if (target.empty())
            target = a;
        else
            return usage();
    }
    if (target.empty())
        return usage();
    const std::string label = serviceLabel(target);
    if (label.empty())
        return notFound(target);
    const auto reply = control(label, killFirst ? "kickstart-k" : "kickstart");
    if (!reply)
        return notFound(label);
    if (reply->rfind("ok", 0) != 0) {
        std::fprintf(stderr, "launchctl: %s: %s\n", target.c_str(), reply->c_str());
        return 1;
    }
    // The pid follows "ok ", so "ok 4242" prints 4242. A bare "ok" is too short to hold one and
    // prints 0.
    if (printPid)
        std::printf("service spawned with pid: %s\n", reply->size() > 3 ? reply->c_str() + 3 : "0");
    return 0;
}

// Wraps a value for the list output, putting a backslash before quotes and backslashes: a"b
// becomes "a\"b". Other characters, newlines included, pass through unchanged.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// A job's recorded spec paired with its status at one moment, for the commands that describe a
// single job.
struct Snapshot {
    LoadedJob job;
    QJsonObject status;
};

// Gives nullopt for a label without a record and for one whose keeper is gone, so both read as not
// found. Unlike control, it leaves a stale record in place, so describing a job changes nothing.
std::optional<Snapshot> snapshot(const std::string& label) {
    std::string error;
    const auto state = stateDir(&error);
    if (!state)
        return std::nullopt;
    const std::string dir = jobDirFor(*state, label);
    auto job = readRecord(dir);
    if (!job)
        return std::nullopt;
    auto status = keeperStatus(dir);
    if (!status)
        return std::nullopt;
    return Snapshot{std::move(*job), *status};
}

// launchctl list's status column: the exit code, or minus the signal that ended the job.
int listStatus(const QJsonObject& status) {
    // Absent when no exit has been reported; the table then shows 0, where print says "(never
    // exited)".
    if (!status.contains("lastWaitStatus"))
        return 0;
    // This is a raw wait status and needs the W macros: 256 means exit code 1 and gives 1, while
    // 15 means ended by signal 15 and gives -15.
    const int w = status["lastWaitStatus"].toInt();
    return WIFSIGNALED(w) ? -WTERMSIG(w) : WEXITSTATUS(w);
}

int cmdList(const std::vector<std::string>& args) {
    if (args.size() > 1)
        return usage();
    if (args.empty()) {
        std::string error;
        const auto state = stateDir(&error);
        if (!state) {
            std::fprintf(stderr, "launchctl: %s\n", error.c_str());
            return 1;
        }
        std::printf("PID\tStatus\tLabel\n");
        for (const auto& j : loadedJobs(*state)) {
            const auto st = keeperStatus(j.dir);
            if (!st)
                continue; // stale record
            const int pid = (*st)["pid"].toInt();
            // A pid of 0 means not running and prints "-". The temporary string from to_string
            // lives until the end of the full printf call, so its c_str stays valid.
            std::printf("%s\t%d\t%s\n", pid ? std::to_string(pid).c_str() : "-", listStatus(*st),
                        qPrintable(j.spec.label));
        }
        return 0;
    }
    const auto snap = snapshot(args[0]);
    if (!snap)
        return notFound(args[0]);
    const JobSpec& s = snap->job.spec;
    std::printf("{\n");
    if (!s.standardOutPath.isEmpty())
        std::printf("\t\"StandardOutPath\" = %s;\n",
                    quoted(s.standardOutPath.toStdString()).c_str());
    if (!s.standardErrorPath.isEmpty())
        std::printf("\t\"StandardErrorPath\" = %s;\n",
                    quoted(s.standardErrorPath.toStdString()).c_str());
    std::printf("\t\"LimitLoadToSessionType\" = \"Aqua\";\n");
    std::printf("\t\"Label\" = %s;\n", quoted(s.label.toStdString()).c_str());
    // Only an unconditional KeepAlive counts as not on demand; a conditional one prints true.
    std::printf("\t\"OnDemand\" = %s;\n", s.keepAlive == KeepAlive::Always ? "false" : "true");
    // Prints the raw wait status, unlike the table's column: exit code 1 appears here as 256.
    std::printf("\t\"LastExitStatus\" = %d;\n", snap->status["lastWaitStatus"].toInt(0));
    if (const int pid = snap->status["pid"].toInt())
        std::printf("\t\"PID\" = %d;\n", pid);
    std::printf("\t\"Program\" = %s;\n", quoted(s.executable().toStdString()).c_str());
    std::printf("\t\"ProgramArguments\" = (\n");
    for (const auto& a : s.arguments)
        std::printf("\t\t%s;\n", quoted(a.toStdString()).c_str());
    std::printf("\t);\n};\n");
    return 0;
}

int cmdPrint(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return usage();
    const std::string label = serviceLabel(args[0]);
    // A target of the wrong form, or for another user, skips the lookup and is reported as not
    // found under its full text.
    const auto snap = label.empty() ? std::nullopt : snapshot(label);
    if (!snap)
        return notFound(label.empty() ? args[0] : label);
    const JobSpec& s = snap->job.spec;
    const QJsonObject& st = snap->status;
    const int pid = st["pid"].toInt();
    std::printf("%s = {\n", args[0].c_str());
    std::printf("\tactive count = %d\n", pid ? 1 : 0);
    std::printf("\tpath = %s\n", snap->job.plist.c_str());
    std::printf("\ttype = LaunchAgent\n");
    std::printf("\tstate = %s\n\n", qPrintable(st["state"].toString()));
    std::printf("\tprogram = %s\n", qPrintable(s.executable()));
    std::printf("\targuments = {\n");
    for (const auto& a : s.arguments)
        std::printf("\t\t%s\n", qPrintable(a));
    std::printf("\t}\n\n");
    if (!s.workingDirectory.isEmpty())
        std::printf("\tworking directory = %s\n", qPrintable(s.workingDirectory));
    if (!s.standardOutPath.isEmpty())
        std::printf("\tstdout path = %s\n", qPrintable(s.standardOutPath));
    if (!s.standardErrorPath.isEmpty())
        std::printf("\tstderr path = %s\n", qPrintable(s.standardErrorPath));
    std::printf("\tenvironment = {\n");
    for (const auto& [k, v] : s.environment)
        std::printf("\t\t%s => %s\n", qPrintable(k), qPrintable(v));
    std::printf("\t}\n\n");
    std::printf("\truns = %d\n", st["runs"].toInt());
    if (pid)
        std::printf("\tpid = %d\n", pid);
    if (!st.contains("lastWaitStatus")) {
        std::printf("\tlast exit code = (never exited)\n");
    } else {
        const int w = st["lastWaitStatus"].toInt();
        // A job ended by a signal has no exit code, so the two cases are told apart before either
        // macro is read.
        if (WIFSIGNALED(w))
            std::printf("\tlast terminating signal = %s: %d\n", strsignal(WTERMSIG(w)),
                        WTERMSIG(w));
        else
            std::printf("\tlast exit code = %d\n", WEXITSTATUS(w));
    }
    std::printf("\tthrottle interval = %d\n", s.throttleInterval);
    std::printf("\tkeepalive = %s\n", s.keepAlive == KeepAlive::Always        ? "always"
                                      : s.keepAlive == KeepAlive::Conditional ? "conditional"
                                                                              : "none");
    std::printf("}\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Make sure 0-2 are taken, so no file we open lands on a standard stream.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0)
            open("/dev/null", O_RDWR);
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    // Needs the argc check above: with fewer than two arguments, argv + 2 would lie beyond argv +
    // argc.
    const std::vector<std::string> args(argv + 2, argv + argc);

    // The far end of spawnKeeper's exec: the job directory and the descriptor number, "3", arrive
    // as text. With any other argument count the word falls through to the unrecognized case.
    if (cmd == "__keeper" && args.size() == 2)
        return runKeeper(args[0], std::atoi(args[1].c_str()));
    if (cmd == "__login")
        return cmdLogin();
    if (cmd == "__statedir") {
        std::string error;
        const auto state = stateDir(&error);
        // Either the path or the error goes to standard output, so a script must check the exit
        // status before using the line.
        std::printf("%s\n", state ? state->c_str() : error.c_str());
        return state ? 0 : 1;
    }
    if (cmd == "load")
        return cmdLoad(args, false);
    if (cmd == "unload")
        return cmdLoad(args, true);
    if (cmd == "start")
        return cmdStartStop(args, "start");
    if (cmd == "stop")
        return cmdStartStop(args, "stop");
    if (cmd == "kickstart")
        return cmdKickstart(args);
    if (cmd == "list")
        return cmdList(args);
    if (cmd == "print")
        return cmdPrint(args);
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", cmd.c_str());
    return usage();
}
