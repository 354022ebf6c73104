// Integration tests of the launchd stand-in: real processes under a temporary HOME.
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The path of the tool under test, fixed when the tests are built.
const QString kTool = QStringLiteral(QV_LAUNCHCTL_PATH);
// Service targets are written "gui/<uid>/<label>", so the user's number is needed in many calls.
const QString kUid = QString::number(getuid());
// Restarts the job after a failing exit or a crash but not after exit 0; ExitRules below checks
// both sides.
const QString kKeepOnFailure =
    "<dict><key>SuccessfulExit</key><false/><key>Crashed</key><true/></dict>"; // as the Parts write
                                                                               // it

struct Result {
    // -1 remains when the tool did not finish or was ended by a signal, so neither can pass for
    // exit code 0.
    int code = -1;
    QString out;
    QString err;
};

// Runs the tool to its end, for up to 30 seconds, and collects both outputs. Since it returns only
// then, a test may check right away whatever the command promises to have done.
Result launchctl(const QStringList& args) {
    QProcess p;
    p.start(kTool, args);
    Result r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        // Waits for the killed process too, so that none is still running when the QProcess goes
        // out of scope.
        p.waitForFinished();
        r.err = "timed out";
        return r;
    }
    // The exit code means something only after a normal exit.
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// The part of /proc/<pid>/stat the tests need. The parent's pid leads from a job to its keeper.
struct ProcInfo {
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
};

// Returns nothing when there is no such process, which is how alive() learns that a pid is gone.
std::optional<ProcInfo> procInfo(int pid) {
    const QByteArray stat = qvtest::readFile(QString("/proc/%1/stat").arg(pid));
    // The program's name stands in brackets and may itself hold spaces or a closing bracket, so
    // the fields are counted from the last one. In "12 (a) b) S 1 12 12" the rest is " S 1 12 12".
    const int close = stat.lastIndexOf(')');
    if (pid <= 0 || close < 0)
        return std::nullopt;
    ProcInfo i;
    // The fields after the name are state, parent, process group and session. Fewer than four
    // means the text cannot be used.
    if (std::sscanf(stat.constData() + close + 1, " %c %d %d %d", &i.state, &i.ppid, &i.pgrp,
                    &i.session) != 4)
        return std::nullopt;
    return i;
}

// Zombies count as gone: the container's init may never reap orphans.
bool alive(int pid) {
    const auto i = procInfo(pid);
    return i && i->state != 'Z' && i->state != 'X';
}

// The condition is tried before the clock is looked at, so one that holds already succeeds at any
// limit.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Empty lines are dropped, so the sizes compared in the tests count lines with text: "a\n\nb\n"
// gives two.
QStringList lines(const QByteArray& text) {
    return QString::fromUtf8(text).split('\n', Qt::SkipEmptyParts);
}

// A connection to a keeper's control socket with one request line sent; -1 on failure.
int sendToKeeper(const QString& socketPath, const QByteArray& line) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = socketPath.toLocal8Bit();
    // The path needs room for its final zero byte as well, so a length equal to the array's size
    // is already too long.
    if (size_t(path.size()) >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()) + 1);
    // Close-on-exec keeps tools started later from inheriting the connection and holding it open.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting and sending work even while the keeper is stopped, because the kernel queues
    // both; the race test below relies on that. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would end the test program.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL) == line.size())
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The reply line on a connection from sendToKeeper, which it closes.
QString keeperReply(int fd, int timeoutMs) {
    // Collects bytes until a newline, the end of the connection or the time limit. After a timeout
    // the result is whatever came so far, possibly an empty string.
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (!got.contains('\n') && t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        // Polls for 50 ms at a time so that the loop keeps checking its limit.
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[256];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    close(fd);
    return QString::fromUtf8(got).trimmed();
}

// The description writePlist() turns into a property list. By default the job runs at load,
// restarts on failure and has a one-second throttle, so a test names only what it needs to differ.
struct Agent {
    Agent(QString label_, QStringList args_, std::vector<std::pair<QString, QString>> env_ = {},
          QString keepAlive_ = kKeepOnFailure)
        : label(std::move(label_)), args(std::move(args_)), env(std::move(env_)),
          keepAlive(std::move(keepAlive_)) {}
    QString label;
    QStringList args;
    std::vector<std::pair<QString, QString>> env; // HOME is added
    QString keepAlive;
    bool runAtLoad = true;
    // In seconds. The tests that wait for a restart, or for none, are timed for this value.
    int throttle = 1;
    QString stdoutPath;
    QString stderrPath;
    // Inserted as it stands before the closing tag of the outer dictionary, so it has to be valid
    // XML with its own key.
    QString extraXml;
};

// Gives each test its own home and state folder. Jobs are real processes that outlive the tool
// that loaded them, so TearDown has to end them.
class LaunchctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool is asked where it keeps its state, so the tests do not repeat its rule for
        // choosing the folder.
        const Result r = launchctl({"__statedir"});
        ASSERT_EQ(r.code, 0) << r.out.toStdString();
        stateDir_ = r.out.trimmed();
    }

    void TearDown() override {
        // Unloading comes before the folder is removed, since it needs the records in there. An
        // agent that a test already unloaded does no harm here.
        for (const auto& p : plists_)
            launchctl({"unload", p});
        // Any keeper left behind notices its record is gone, ends its job and exits.
        QDir(stateDir_).removeRecursively();
    }

    QString agentsDir() const { return home_.file("Library/LaunchAgents"); }

    // Writes the agent as "<label>.plist" into the given folder, by default Library/LaunchAgents,
    // and returns the path. Calling it again for the same agent rewrites the same file. The folder
    // matters: the login pass brings back agents from the default one only.
    QString writePlist(const Agent& a, const QString& dir = {}) {
        // Labels, arguments and values may hold XML characters: "two words & <more>" has to be
        // written with entities to arrive unchanged in the job.
        const auto esc = [](const QString& s) { return s.toHtmlEscaped(); };
        QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
                      "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n";
        xml += "    <key>Label</key>\n    <string>" + esc(a.label) + "</string>\n";
        xml += "    <!-- the program -->\n    <key>ProgramArguments</key>\n    <array>\n";
        for (const auto& arg : a.args)
            xml += "        <string>" + esc(arg) + "</string>\n";
        xml += "    </array>\n";
        xml += QString("    <key>RunAtLoad</key>\n    <%1/>\n").arg(a.runAtLoad ? "true" : "false");
        xml += "    <key>KeepAlive</key>\n    " + a.keepAlive + "\n";
        xml +=
            QString("    <key>ThrottleInterval</key>\n    <integer>%1</integer>\n").arg(a.throttle);
        if (!a.stdoutPath.isEmpty())
            xml +=
                "    <key>StandardOutPath</key>\n    <string>" + esc(a.stdoutPath) + "</string>\n";
        if (!a.stderrPath.isEmpty())
            xml += "    <key>StandardErrorPath</key>\n    <string>" + esc(a.stderrPath) +
                   "</string>\n";
        xml += "    <key>EnvironmentVariables</key>\n    <dict>\n";
        // The scripts in these tests write to "$HOME/...", so they need the test's home and not
        // the real one.
        xml += "        <key>HOME</key>\n        <string>" + esc(home_.path()) + "</string>\n";
        for (const auto& [k, v] : a.env)
            xml += "        <key>" + esc(k) + "</key>\n        <string>" + esc(v) + "</string>\n";
        // The text ends without a newline, as the application's own file does.
        xml += "    </dict>\n" + a.extraXml + "</dict>\n</plist>";
        const QString path = (dir.isEmpty() ? agentsDir() : dir) + "/" + a.label + ".plist";
        qvtest::writeFile(path, xml.toUtf8());
        return path;
    }

    // Every plist loaded through here is unloaded in TearDown.
    Result load(const QString& plist) {
        // Noted before the load is tried, so that a load which half succeeds is cleaned up too. A
        // plist loaded twice is noted once.
        if (!plists_.contains(plist))
            plists_ << plist;
        return launchctl({"load", "-w", plist});
    }

    // The job's pid from "launchctl list", 0 when not running or not loaded.
    int pidOf(const QString& label) {
        const Result r = launchctl({"list"});
        for (const auto& line : r.out.split('\n')) {
            // The columns are pid, last status and label. "-\t3\tx" means that x is loaded but not
            // running, and gives 0.
            const auto cols = line.split('\t');
            if (cols.size() == 3 && cols[2] == label)
                return cols[0] == "-" ? 0 : cols[0].toInt();
        }
        return 0;
    }

    // Waits for a running job whose pid is not "other", which is how a restart is told from the
    // process before it. Returns 0 when the time runs out, even if the old process is still there.
    int waitForPid(const QString& label, int other = 0, int timeoutMs = 5000) {
        int pid = 0;
        waitUntil([&] { return (pid = pidOf(label)) != 0 && pid != other; }, timeoutMs);
        return pid == other ? 0 : pid;
    }

    QString jobFile(const QString& name) const { return home_.file(name); }

    // Pids of the keepers of this test's state folder, found by their command lines.
    QList<int> keeperPids() const {
        QList<int> pids;
        // Limits the search to this test's state folder, so keepers of other tests or of the real
        // user are not counted.
        const QByteArray prefix = (stateDir_ + "/jobs/").toLocal8Bit();
        for (const auto& entry : QDir("/proc").entryList(QDir::Dirs)) {
            // The kernel separates the arguments with zero bytes: the program, "__keeper", then a
            // path under the state folder's jobs.
            const QList<QByteArray> args =
                qvtest::readFile("/proc/" + entry + "/cmdline").split('\0');
            if (args.size() > 2 && args[1] == "__keeper" && args[2].startsWith(prefix) &&
                alive(entry.toInt()))
                pids << entry.toInt();
        }
        return pids;
    }

    qvtest::TempHome home_;
    QString stateDir_;
    QStringList plists_;
};

// ---- load ------------------------------------------------------------------------------------

using launchctlLoad = LaunchctlTest;

TEST_F(launchctlLoad, RunAtLoadJobGetsExactlyItsEnvironment) {
    // KeepAlive is false so that env runs once; a restart would append its four lines again.
    Agent a{"test.env", {"/usr/bin/env"}, {{"A", "1"}, {"B", "two words & <more>"}}, "<false/>"};
    a.stdoutPath = jobFile("env.log");
    qvtest::writeFile(a.stdoutPath, "earlier line\n");
    ASSERT_EQ(load(writePlist(a)).code, 0);

    // One earlier line and four variables make five.
    ASSERT_TRUE(waitUntil([&] { return lines(qvtest::readFile(a.stdoutPath)).size() >= 5; }, 5000));
    QStringList got = lines(qvtest::readFile(a.stdoutPath));
    EXPECT_EQ(got.takeFirst(), "earlier line"); // appended, not truncated
    // And the runtime folder the state is kept in, so the job's own launchctl calls find it.
    const QSet<QString> expected{"HOME=" + home_.path(), "A=1", "B=two words & <more>",
                                 "XDG_RUNTIME_DIR=" + home_.file("run")};
    // Compared as sets because the order of the variables is not fixed.
    EXPECT_EQ(QSet<QString>(got.begin(), got.end()), expected);
    // A set hides repeats, so the number of lines is checked as well.
    EXPECT_EQ(got.size(), 4);
}

TEST_F(launchctlLoad, OutputAndErrorAreAppendedAndTheJobIsDetached) {
    // With one file for both outputs, neither stream may overwrite what the other wrote; with two,
    // each must end up in its own.
    for (const bool sameFile : {false, true}) {
        // The shell replaces itself by sleep, so the job keeps its pid and stays alive for the
        // checks at the end.
        Agent a{sameFile ? "test.same" : "test.split",
                {"/bin/sh", "-c", "echo to-out; echo to-err >&2; exec sleep 1000"}};
        a.stdoutPath = jobFile(a.label + ".out");
        a.stderrPath = sameFile ? a.stdoutPath : jobFile(a.label + ".err");
        qvtest::writeFile(a.stdoutPath, "old\n");
        if (!sameFile)
            qvtest::writeFile(a.stderrPath, "old\n");
        ASSERT_EQ(load(writePlist(a)).code, 0);
        const int pid = waitForPid(a.label);
        ASSERT_GT(pid, 0);
        if (sameFile) {
            ASSERT_TRUE(waitUntil(
                [&] { return qvtest::readFile(a.stdoutPath) == "old\nto-out\nto-err\n"; }, 5000))
                << qvtest::readFile(a.stdoutPath).toStdString();
        } else {
            // The error line is written after the output line, so once it is there the other file
            // is complete.
            ASSERT_TRUE(
                waitUntil([&] { return qvtest::readFile(a.stderrPath) == "old\nto-err\n"; }, 5000));
            EXPECT_EQ(qvtest::readFile(a.stdoutPath), "old\nto-out\n");
        }
        // Its parent is the launchctl executable (the runtime finds launchctl that way), in a
        // session of its own, leading its own process group.
        const auto info = procInfo(pid);
        ASSERT_TRUE(info);
        // The link of the parent's executable is compared with the tool's resolved path, so a tool
        // reached through a link still matches.
        EXPECT_EQ(QFileInfo(QString("/proc/%1/exe").arg(info->ppid)).symLinkTarget(),
                  QFileInfo(kTool).canonicalFilePath());
        // Detached from this test's session, the job does not go down with the terminal that
        // loaded it.
        EXPECT_NE(info->session, getsid(0));
        EXPECT_EQ(info->pgrp, pid);
    }
}

TEST_F(launchctlLoad, LoadingTwiceRunsOneCopy) {
    // Each start adds a line to the file, so a second copy would be seen even if it ended at once.
    Agent a{"test.once", {"/bin/sh", "-c", "echo started >> \"$HOME/runs\"; exec sleep 1000"}};
    const QString plist = writePlist(a);
    ASSERT_EQ(load(plist).code, 0);
    const int pid = waitForPid(a.label);
    ASSERT_GT(pid, 0);

    // A repeated load succeeds and only remarks on it, so callers need not check first.
    const Result again = load(plist);
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.err.contains("service already loaded")) << again.err.toStdString();
    EXPECT_EQ(launchctl({"__login"}).code, 0); // the login pass finds it loaded, too

    QThread::msleep(1500); // longer than the throttle
    EXPECT_EQ(pidOf(a.label), pid);
    EXPECT_EQ(lines(qvtest::readFile(jobFile("runs"))).size(), 1);
}

TEST_F(launchctlLoad, AJobGetsOnlyTheStandardDescriptorsAndPrivateOutputFiles) {
    for (const bool sameFile : {true, false}) {
        // The job lists its own open descriptors: a log or socket that leaked from the keeper
        // would appear as a number above 2.
        Agent a{sameFile ? "test.fds-same" : "test.fds-split",
                {"/bin/ls", "-l", "/proc/self/fd/"},
                {},
                "<false/>"};
        a.stdoutPath = jobFile(a.label + ".out");
        a.stderrPath = sameFile ? a.stdoutPath : jobFile(a.label + ".err");
        ASSERT_EQ(load(writePlist(a)).code, 0);
        QStringList fds;
        ASSERT_TRUE(waitUntil(
            [&] {
                // The whole file is read again at each try, so the numbers found before are
                // dropped first.
                fds.clear();
                for (const auto& line : lines(qvtest::readFile(a.stdoutPath))) {
                    const auto arrow = line.indexOf(" -> ");
                    // ls's own handle on the folder it lists is not the job's.
                    if (arrow > 0 && !line.endsWith("/fd"))
                        fds << line.left(arrow).section(' ', -1);
                }
                return fds.size() >= 3;
            },
            5000));
        // Sorted and joined, so a missing descriptor and an extra one both change the text.
        fds.sort();
        EXPECT_EQ(fds.join(' ').toStdString(), "0 1 2")
            << a.label.toStdString() << "\n"
            << qvtest::readFile(a.stdoutPath).toStdString();
        // With a shared file both names are the same and it is checked twice. Mode 0600 means that
        // other users cannot read what a job prints.
        for (const auto& path : {a.stdoutPath, a.stderrPath}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.toLocal8Bit().constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path.toStdString();
        }
    }
}

TEST_F(launchctlLoad, PartsGatewayPlistLoadsAsWritten) {
    // The main agent's text as the application writes it: comments, blank lines, no final newline.
    const QString cli = jobFile("bin/vantorix");
    // Prints its arguments, which shows that they reach the program in the order of the list, and
    // then stays alive.
    qvtest::writeFile(cli, "#!/bin/sh\necho \"args: $*\"\nexec sleep 1000\n");
    // The program is started directly, so its owner needs the right to execute it.
    QFile::setPermissions(cli, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString logs = jobFile("state/logs");
    QDir().mkpath(logs);
    const QString text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
        "  \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "    <key>Label</key>\n    <string>ai.quorvane.gateway</string>\n\n"
        "    <key>ProgramArguments</key>\n    <array>\n        <string>" +
        cli +
        "</string>\n"
        "        <string>--profile</string>\n        <string>quorvane</string>\n"
        "        <string>gateway</string>\n        <string>--port</string>\n        "
        "<string>8789</string>\n"
        "        <string>--allow-unconfigured</string>\n    </array>\n\n"
        "    <!-- 开机自启 -->\n    <key>RunAtLoad</key>\n    <true/>\n\n"
        "    <!-- 崩溃后自动重启，间隔 10 秒 -->\n"
        "    <!-- SuccessfulExit=false: 只在非正常退出时重启（避免配置缺失死循环）-->\n"
        "    <key>KeepAlive</key>\n    <dict>\n        <key>SuccessfulExit</key>\n        "
        "<false/>\n"
        "        <key>Crashed</key>\n        <true/>\n    </dict>\n"
        "    <key>ThrottleInterval</key>\n    <integer>10</integer>\n\n"
        "    <!-- 日志 -->\n    <key>StandardOutPath</key>\n    <string>" +
        logs +
        "/gateway.log</string>\n"
        "    <key>StandardErrorPath</key>\n    <string>" +
        logs +
        "/gateway-error.log</string>\n\n"
        "    <!-- 环境变量：让 CLI 能找到自己的依赖 -->\n    <key>EnvironmentVariables</key>\n    "
        "<dict>\n"
        "        <key>PATH</key>\n        <string>/usr/local/bin:/usr/bin:/bin</string>\n"
        "        <key>HOME</key>\n        <string>" +
        home_.path() +
        "</string>\n"
        "    </dict>\n</dict>\n</plist>";
    // The file is named after its label, as writePlist() does it for the other tests.
    const QString plist = agentsDir() + "/ai.quorvane.gateway.plist";
    qvtest::writeFile(plist, text.toUtf8());
    ASSERT_EQ(load(plist).code, 0);
    ASSERT_GT(waitForPid("ai.quorvane.gateway"), 0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return qvtest::readFile(logs + "/gateway.log") ==
                   "args: --profile quorvane gateway --port 8789 --allow-unconfigured\n";
        },
        5000));
    // print has to show values taken from this file: its path and the throttle of 10 seconds.
    const Result print = launchctl({"print", "gui/" + kUid + "/ai.quorvane.gateway"});
    EXPECT_EQ(print.code, 0);
    EXPECT_TRUE(print.out.contains("state = running")) << print.out.toStdString();
    EXPECT_TRUE(print.out.contains("path = " + plist));
    EXPECT_TRUE(print.out.contains("throttle interval = 10"));
}

// ---- KeepAlive -------------------------------------------------------------------------------

using launchctlKeepAlive = LaunchctlTest;

// SIGKILL gives the job no chance to end by itself, so the restart has to come from the keeper.
TEST_F(launchctlKeepAlive, KillNineRestartsAfterTheThrottle) {
    Agent a{"test.crash", {"/bin/sh", "-c", "exec sleep 1000"}};
    // Taken before the load and thus before the first start. The measured time can only be longer
    // than the real one, so a throttle that is kept always passes.
    const auto beforeLoad = std::chrono::steady_clock::now();
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int first = waitForPid(a.label);
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    // Passing the first pid makes this wait for a new process, even if the list still shows the
    // old one for a moment.
    const int second = waitForPid(a.label, first, 5000);
    const auto seen = std::chrono::steady_clock::now();
    ASSERT_GT(second, 0);
    EXPECT_FALSE(alive(first));
    // Never sooner than ThrottleInterval (1 s) after the last start.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(seen - beforeLoad).count(),
              1000);
    const Result list = launchctl({"list", a.label});
    EXPECT_TRUE(list.out.contains("\"PID\" = " + QString::number(second) + ";"))
        << list.out.toStdString();
    // The status column gives the last exit as a negative signal number, here -9 for SIGKILL.
    EXPECT_TRUE(launchctl({"list"}).out.contains("\t-9\t" + a.label));
}

// Start and end times are written by the job itself, so delays in this test's polling do not enter
// the measured gap.
TEST_F(launchctlKeepAlive, AJobThatRanLongerThanTheThrottleRestartsAtOnce) {
    // The throttle counts from the last start: after 2.2 s of running, a 2-s throttle is spent.
    Agent a{"test.long",
            {"/bin/sh", "-c",
             "echo start $(date +%s%N) >> \"$HOME/times\"; sleep 2.2; "
             "echo end $(date +%s%N) >> \"$HOME/times\"; exit 3"}};
    // Longer than the limit of 1.5 s below, so the two ways of counting can be told apart.
    a.throttle = 2;
    ASSERT_EQ(load(writePlist(a)).code, 0);
    QStringList times;
    // Three lines are the first start, its end and the second start.
    ASSERT_TRUE(waitUntil(
        [&] { return (times = lines(qvtest::readFile(jobFile("times")))).size() >= 3; }, 8000))
        << times.join('\n').toStdString();
    ASSERT_TRUE(times[1].startsWith("end ") && times[2].startsWith("start "));
    // Nanoseconds divided by a million give milliseconds between the end of the first run and the
    // start of the second.
    const qint64 gapMs =
        (times[2].section(' ', 1).toLongLong() - times[1].section(' ', 1).toLongLong()) / 1000000;
    // A throttle counted from the exit would leave a gap of at least 2000 ms.
    EXPECT_LT(gapMs, 1500) << "the restart waited for a throttle counted from the exit";
}

TEST_F(launchctlKeepAlive, ExitRules) {
    struct Row {
        const char* name;
        QString keepAlive;
        int exitCode;
        bool restarts;
    };
    // Covers both outcomes for each kind of rule. A rule for successful exits only, for instance,
    // restarts after exit 0.
    const Row rows[] = {
        {"success-exit-zero", kKeepOnFailure, 0, false},
        {"success-exit-three", kKeepOnFailure, 3, true},
        {"never-exit-three", "<false/>", 3, false},
        {"always-exit-zero", "<true/>", 0, true},
        {"on-success-exit-zero", "<dict><key>SuccessfulExit</key><true/></dict>", 0, true},
    };
    // The agents are loaded together, so one wait below serves all the rows.
    for (const auto& row : rows) {
        // Each job writes to a file named after its row, which keeps the runs apart.
        Agent a{QString("test.") + row.name,
                {"/bin/sh", "-c",
                 QString("echo run >> \"$HOME/%1\"; exit %2").arg(row.name).arg(row.exitCode)},
                {},
                row.keepAlive};
        ASSERT_EQ(load(writePlist(a)).code, 0) << row.name;
    }
    // With a throttle of 1 s the starts fall at about 0, 1 and 2 seconds. The check asks for two
    // runs, which leaves room on a slow machine.
    QThread::msleep(2600); // room for two restarts at a 1-s throttle
    for (const auto& row : rows) {
        const int runs = lines(qvtest::readFile(jobFile(row.name))).size();
        if (row.restarts)
            EXPECT_GE(runs, 2) << row.name;
        else
            EXPECT_EQ(runs, 1) << row.name;
    }
    // A job that is not restarted stays in the list with its exit status.
    EXPECT_TRUE(launchctl({"list"}).out.contains("-\t3\ttest.never-exit-three"));
}

// ---- stop, start, unload ---------------------------------------------------------------------

using launchctlStop = LaunchctlTest;

// A shell with a child in the background, whose pid goes to a file. The shell waits for the child,
// so both stay alive until the job is ended.
Agent withChild(const QString& label) {
    return Agent{label, {"/bin/sh", "-c", "sleep 1000 & echo $! > \"$HOME/child.pid\"; wait"}};
}

TEST_F(launchctlStop, StopEndsTheJobAndItsChildrenAndKeepsItLoaded) {
    const Agent a = withChild("test.stop");
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int pid = waitForPid(a.label);
    // The job runs before its child's pid is written, so the file is awaited and not read at once.
    ASSERT_TRUE(waitUntil([&] { return !qvtest::readFile(jobFile("child.pid")).isEmpty(); }, 5000));
    const int child = qvtest::readFile(jobFile("child.pid")).trimmed().toInt();
    ASSERT_TRUE(alive(pid) && alive(child));

    // The checks follow without a wait: stop must return only when the job and its child have
    // ended.
    EXPECT_EQ(launchctl({"stop", a.label}).code, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(child));
    const Result list = launchctl({"list", a.label});
    EXPECT_EQ(list.code, 0); // still loaded
    // A loaded job without a process has no PID entry in its description.
    EXPECT_FALSE(list.out.contains("\"PID\""));
    QThread::msleep(1500); // a requested stop is not a failing exit: no restart
    EXPECT_EQ(pidOf(a.label), 0);

    // A stopped job can be started again by label, without loading its file once more.
    EXPECT_EQ(launchctl({"start", a.label}).code, 0);
    EXPECT_GT(waitForPid(a.label), 0);
}

// With KeepAlive set to true a requested stop acts as a restart, unlike the stop under the failure
// rule above.
TEST_F(launchctlStop, StopOfAKeepAliveTrueJobRestartsIt) {
    Agent a{"test.always", {"/bin/sh", "-c", "exec sleep 1000"}, {}, "<true/>"};
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int pid = waitForPid(a.label);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(launchctl({"stop", a.label}).code, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_GT(waitForPid(a.label, pid, 4000), 0);
}

TEST_F(launchctlStop, AJobIgnoringSigtermIsKilledAfterExitTimeOut) {
    // The file "ready" is written after the signal is ignored. A stop sent any earlier could still
    // end the shell by SIGTERM, and the time limit would go untested.
    Agent a{
        "test.stubborn",
        {"/bin/sh", "-c", "trap '' TERM; echo ready > \"$HOME/ready\"; while :; do sleep 1; done"}};
    // Allows one second between SIGTERM and SIGKILL.
    a.extraXml = "    <key>ExitTimeOut</key>\n    <integer>1</integer>\n";
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int pid = waitForPid(a.label);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(jobFile("ready")); }, 5000));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(launchctl({"stop", a.label}).code, 0);
    // Slightly less than the full second, to allow for timer rounding. An immediate kill would be
    // far below it.
    EXPECT_GE(t.elapsed(), 900);
    EXPECT_FALSE(alive(pid));
    // The last status shows the signal that really ended the job, 9, and not the SIGTERM it
    // ignored.
    EXPECT_TRUE(launchctl({"list"}).out.contains("-\t-9\t" + a.label));
}

TEST_F(launchctlStop, UnloadEndsTheJobAndItsChildrenAndForgetsIt) {
    const Agent a = withChild("test.unload");
    const QString plist = writePlist(a);
    ASSERT_EQ(load(plist).code, 0);
    // The autostart entry exists while an agent is loaded, so that the next login can bring it
    // back.
    const QString desktop = home_.file(".config/autostart/quorvane-launchd.desktop");
    EXPECT_TRUE(QFile::exists(desktop));
    const int pid = waitForPid(a.label);
    ASSERT_TRUE(waitUntil([&] { return !qvtest::readFile(jobFile("child.pid")).isEmpty(); }, 5000));
    const int child = qvtest::readFile(jobFile("child.pid")).trimmed().toInt();

    EXPECT_EQ(launchctl({"unload", "-w", plist}).code, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(child));
    const Result list = launchctl({"list", a.label});
    // 113 is what the tool returns for a service it does not find; the message next to it is part
    // of what callers see.
    EXPECT_EQ(list.code, 113);
    EXPECT_EQ(list.err.trimmed(), "Could not find service \"test.unload\" in domain for port");
    EXPECT_EQ(launchctl({"print", "gui/" + kUid + "/test.unload"}).code, 113);
    EXPECT_FALSE(QFile::exists(desktop));            // no agent loaded any more
    EXPECT_EQ(launchctl({"unload", plist}).code, 0); // unloading again is harmless
}

TEST_F(launchctlStop, UnloadOfADeletedPlistUsesItsRecordedLabel) {
    const Agent a{"test.deleted", {"/bin/sh", "-c", "exec sleep 1000"}};
    const QString plist = writePlist(a);
    ASSERT_EQ(load(plist).code, 0);
    const int pid = waitForPid(a.label);
    // The label can no longer be read from the file, so unload has to find the job by the path
    // recorded at load.
    ASSERT_TRUE(QFile::remove(plist));
    EXPECT_EQ(launchctl({"unload", plist}).code, 0);
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(launchctl({"list", a.label}).code, 113);
}

TEST_F(launchctlStop, AJobCanUnloadItself) {
    // Its launchctl client runs inside the very process group that the unload terminates.
    Agent a{"test.self",
            {"/bin/sh", "-c",
             "echo $$ > \"$HOME/self.pid\"; \"$TOOL\" unload \"$PLIST\"; exec sleep 1000"}};
    // Needed before the file is written, because the job gets the path in its environment. It has
    // to match the path writePlist() builds from the label.
    const QString plist = agentsDir() + "/test.self.plist";
    a.env = {{"TOOL", kTool}, {"PLIST", plist}};
    ASSERT_EQ(load(writePlist(a)).code, 0);
    // The job may be gone before "launchctl list" could see it: it tells its pid itself.
    ASSERT_TRUE(
        waitUntil([&] { return qvtest::readFile(jobFile("self.pid")).endsWith('\n'); }, 5000));
    const int pid = qvtest::readFile(jobFile("self.pid")).trimmed().toInt();
    ASSERT_GT(pid, 0);
    // The job's end alone does not prove success: the client that asked for the unload may have
    // died with it, before the records were removed.
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 5000));
    // The unload completed: record and login entry gone, not left stale.
    EXPECT_TRUE(waitUntil([&] { return QDir(stateDir_ + "/jobs").isEmpty(); }, 5000));
    EXPECT_EQ(launchctl({"list", a.label}).code, 113);
    EXPECT_FALSE(QFile::exists(home_.file(".config/autostart/quorvane-launchd.desktop")));
}

// ---- kickstart, list, print ------------------------------------------------------------------

using launchctlKickstart = LaunchctlTest;

TEST_F(launchctlKickstart, KickstartKReplacesTheProcess) {
    const Agent a{"test.kick", {"/bin/sh", "-c", "exec sleep 1000"}};
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int first = waitForPid(a.label);
    ASSERT_GT(first, 0);
    // A target names the user's domain as well as the label; the last check shows that the domain
    // is compared.
    const QString target = "gui/" + kUid + "/" + a.label;

    EXPECT_EQ(launchctl({"kickstart", target}).code, 0); // running already: nothing happens
    EXPECT_EQ(pidOf(a.label), first);

    // -k ends the running process first and -p prints the pid of the new one.
    const Result kick = launchctl({"kickstart", "-k", "-p", target});
    EXPECT_EQ(kick.code, 0);
    // Read without waiting: kickstart may return only when the new process can be seen.
    const int second = pidOf(a.label);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(alive(second));
    EXPECT_TRUE(kick.out.contains(QString::number(second))) << kick.out.toStdString();

    EXPECT_EQ(launchctl({"kickstart", "-k", "gui/" + kUid + "/test.unknown"}).code, 113);
    // The label is right but the domain belongs to another user number, so the job must not be
    // found.
    EXPECT_EQ(
        launchctl({"kickstart", "-k", "gui/" + QString::number(getuid() + 1) + "/" + a.label}).code,
        113);
}

TEST_F(launchctlKickstart, UnknownServicesExit113) {
    const Result list = launchctl({"list", "nope"});
    EXPECT_EQ(list.code, 113);
    EXPECT_EQ(list.err.trimmed(), "Could not find service \"nope\" in domain for port");
    EXPECT_EQ(launchctl({"print", "gui/" + kUid + "/nope"}).code, 113);
    EXPECT_EQ(launchctl({"stop", "nope"}).code, 113);
    EXPECT_EQ(launchctl({"start", "nope"}).code, 113);
    // With nothing loaded the list is its heading alone. It also shows that the failed calls above
    // created no job.
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");
}

// ---- keepers ---------------------------------------------------------------------------------

using launchctlKeeper = LaunchctlTest;

// A keeper killed by SIGKILL cannot end its job, which goes on running without it. Whichever
// command comes next has to end that job first, or a load would leave two copies.
TEST_F(launchctlKeeper, AGoneKeepersJobIsEndedNotLeftBesideASecondCopy) {
    struct Row {
        const char* name;
        std::function<Result(const QString& plist, const QString& label)> after;
        bool loadedAfter;
    };
    // A stop normally leaves the agent loaded. With the keeper gone there is nothing to keep it
    // so, and the label is unknown afterwards, as it is after unload.
    const Row rows[] = {
        {"load", [&](const QString& plist, const QString&) { return load(plist); }, true},
        {"unload",
         [](const QString& plist, const QString&) {
             return launchctl({"unload", plist});
         },
         false},
        {"stop",
         [](const QString&, const QString& label) {
             return launchctl({"stop", label});
         },
         false},
    };
    for (const auto& row : rows) {
        Agent a{
            QString("test.orphan-") + row.name,
            {"/bin/sh", "-c", QString("echo run >> \"$HOME/%1\"; exec sleep 1000").arg(row.name)}};
        const QString plist = writePlist(a);
        ASSERT_EQ(load(plist).code, 0);
        const int first = waitForPid(a.label);
        ASSERT_GT(first, 0);
        const auto job = procInfo(first);
        ASSERT_TRUE(job);
        // The parent of a job is its keeper, as the detachment test above shows.
        ASSERT_EQ(::kill(job->ppid, SIGKILL), 0); // the keeper
        // The command must meet a keeper that is really gone, or the row would only repeat an
        // ordinary load, unload or stop.
        ASSERT_TRUE(waitUntil([&] { return !alive(job->ppid); }, 3000));

        row.after(plist, a.label);
        EXPECT_FALSE(alive(first)) << row.name;
        if (row.loadedAfter) {
            const int second = waitForPid(a.label, first);
            EXPECT_GT(second, 0) << row.name;
            // One line from the first copy and one from the second: the load started the job
            // exactly once.
            EXPECT_EQ(lines(qvtest::readFile(jobFile(row.name))).size(), 2) << row.name;
        } else {
            EXPECT_EQ(launchctl({"list", a.label}).code, 113) << row.name;
        }
        // A negative pid addresses the whole process group, which the job leads.
        if (alive(first))
            ::kill(-first, SIGKILL); // don't leave it behind when the check failed
    }
}

// A stopped keeper still exists but does not answer. Taken for a dead one, it would have its job
// ended and a second copy started.
TEST_F(launchctlKeeper, AStoppedKeeperIsStillLoaded) {
    Agent a{"test.frozen", {"/bin/sh", "-c", "echo run >> \"$HOME/runs\"; exec sleep 1000"}};
    const QString plist = writePlist(a);
    ASSERT_EQ(load(plist).code, 0);
    const int pid = waitForPid(a.label);
    ASSERT_GT(pid, 0);
    const auto job = procInfo(pid);
    ASSERT_TRUE(job);
    // SIGSTOP cannot be caught or ignored, so the keeper is certain to stand still.
    ASSERT_EQ(::kill(job->ppid, SIGSTOP), 0); // it misses every reply from now on

    const Result again = load(plist);
    EXPECT_EQ(again.code, 0);
    EXPECT_TRUE(again.err.contains("service already loaded")) << again.err.toStdString();
    EXPECT_EQ(pidOf(a.label), pid); // described from its record
    ::kill(job->ppid, SIGCONT);
    // Gives the keeper time to work through requests that queued up while it was stopped; none of
    // them may start another copy.
    QThread::msleep(300);
    EXPECT_EQ(lines(qvtest::readFile(jobFile("runs"))).size(), 1);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(pidOf(a.label), pid);
}

TEST_F(launchctlKeeper, AKeeperToldToUnloadStartsNothing) {
    // unload and a start arrive in one batch while no job runs: the start must not run a job that
    // would outlive its keeper.
    for (const char* verb : {"start", "kickstart", "kickstart-k"}) {
        Agent a{QString("test.race-") + verb,
                {"/bin/sh", "-c", QString("echo run > \"$HOME/%1\"; exec sleep 1000").arg(verb)},
                {},
                "<false/>"};
        // With neither a run at load nor a restart, no process exists until a start asks for one.
        a.runAtLoad = false;
        ASSERT_EQ(load(writePlist(a)).code, 0);
        // The keeper is there although its job has never run. As there is no job to ask for its
        // parent, it is found by its command line.
        const QList<int> keepers = keeperPids();
        ASSERT_EQ(keepers.size(), 1) << verb;
        // The folder's name is looked up rather than built, so the test does not depend on how it
        // is formed from the label.
        const QStringList jobDirs =
            QDir(stateDir_ + "/jobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        ASSERT_EQ(jobDirs.size(), 1);
        const QString sock = stateDir_ + "/jobs/" + jobDirs[0] + "/sock";

        // While the keeper stands still both requests queue up in the order sent, so it finds them
        // together when it goes on.
        ASSERT_EQ(::kill(keepers[0], SIGSTOP), 0);
        const int unload = sendToKeeper(sock, "unload\n");
        const int start = sendToKeeper(sock, QByteArray(verb) + "\n");
        ::kill(keepers[0], SIGCONT);
        ASSERT_GE(unload, 0);
        ASSERT_GE(start, 0);
        // The start must get a reply that is not "ok", and the unload sent before it must still
        // succeed.
        const QString startReply = keeperReply(start, 5000);
        EXPECT_EQ(keeperReply(unload, 5000), "ok") << verb;
        EXPECT_FALSE(startReply.startsWith("ok")) << verb << ": " << startReply.toStdString();
        EXPECT_TRUE(waitUntil([&] { return !alive(keepers[0]); }, 3000)) << verb;
        // Time for a wrongly started job to write its file before the next line looks for it.
        QThread::msleep(300);
        EXPECT_FALSE(QFile::exists(jobFile(verb))) << verb;
        // A successful start is answered with "ok" and the pid: from "ok 4321" the part after the
        // third character is 4321.
        if (startReply.startsWith("ok "))
            ::kill(-startReply.mid(3).toInt(), SIGKILL); // the orphan, when the check failed
        EXPECT_EQ(launchctl({"unload", writePlist(a)}).code, 0); // forgets the record
    }
}

// ---- concurrency -----------------------------------------------------------------------------

using launchctlConcurrency = LaunchctlTest;

TEST_F(launchctlConcurrency, TenConcurrentLoadsLeaveConsistentState) {
    QStringList paths;
    for (int i = 0; i < 10; ++i)
        paths << writePlist(
            Agent{QString("test.many%1").arg(i), {"/bin/sh", "-c", "exec sleep 1000"}});
    // Starts the tools for all the targets before waiting for the first, so they really overlap.
    // Each must succeed, including those that lose the race for the same agent.
    auto runAll = [&](const QStringList& verbAndFlags, const QStringList& targets) {
        std::vector<std::unique_ptr<QProcess>> procs;
        for (const auto& p : targets) {
            procs.push_back(std::make_unique<QProcess>());
            procs.back()->start(kTool, verbAndFlags + QStringList{p});
        }
        for (auto& p : procs) {
            EXPECT_TRUE(p->waitForFinished(30000));
            EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
        }
    };
    // Set by hand because these loads bypass load(), and TearDown would not know the files
    // otherwise.
    plists_ = paths;
    // Ten agents at once, plus five racing loads of the first one.
    runAll({"load", "-w"}, paths + QStringList{paths[0], paths[0], paths[0], paths[0], paths[0]});

    QSet<int> pids;
    for (int i = 0; i < 10; ++i) {
        const int pid = pidOf(QString("test.many%1").arg(i));
        EXPECT_TRUE(alive(pid)) << i;
        pids << pid;
    }
    // Ten different pids: no two labels share a process.
    EXPECT_EQ(pids.size(), 10);
    EXPECT_EQ(QDir(stateDir_ + "/jobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 10);
    // Ten agents and the heading line.
    EXPECT_EQ(launchctl({"list"}).out.count('\n'), 11);
    const QStringList record =
        lines(qvtest::readFile(home_.file(".config/quorvane-launchd/loaded-agents")));
    EXPECT_EQ(QSet<QString>(record.begin(), record.end()),
              QSet<QString>(paths.begin(), paths.end()));
    // The sets above would hide a path recorded twice by racing loads, so the number of lines is
    // checked too.
    EXPECT_EQ(record.size(), 10);
    // The racing loads of one agent started no second copy.
    EXPECT_EQ(
        lines(qvtest::readFile(stateDir_ + "/keeper.log")).filter("test.many0: started").size(), 1);

    // The unloads race as well. Each one changes the shared list of loaded agents, and the last
    // one out has to remove it together with the autostart entry.
    runAll({"unload"}, paths);
    for (int pid : pids)
        EXPECT_FALSE(alive(pid));
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");
    EXPECT_TRUE(QDir(stateDir_ + "/jobs").isEmpty());
    EXPECT_FALSE(QFile::exists(home_.file(".config/quorvane-launchd/loaded-agents")));
    EXPECT_FALSE(QFile::exists(home_.file(".config/autostart/quorvane-launchd.desktop")));
}

// ---- property lists --------------------------------------------------------------------------

using launchctlPlist = LaunchctlTest;

TEST_F(launchctlPlist, MalformedPlistIsRefused) {
    const QString head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    const QString prog = "<key>ProgramArguments</key><array><string>/bin/true</string></array>";
    struct Row {
        const char* name;
        QString text;
        const char* reason;
    };
    // Each row breaks one thing and names a word that the message must hold, so a refusal for some
    // other reason does not pass.
    const Row rows[] = {
        {"not-xml", "this is not a property list", "invalid property list"},
        {"truncated", head + "<dict><key>Label</key><string>x</string>", "invalid property list"},
        {"no-label", head + "<dict>" + prog + "</dict></plist>", "Label"},
        {"label-not-string",
         head + "<dict><key>Label</key><integer>1</integer>" + prog + "</dict></plist>", "Label"},
        {"no-program", head + "<dict><key>Label</key><string>x</string></dict></plist>", "Program"},
        {"arguments-not-array",
         head + "<dict><key>Label</key><string>x</string><key>ProgramArguments</key><string>/bin/"
                "true</string></dict></plist>",
         "ProgramArguments"},
        {"keepalive-string",
         head + "<dict><key>Label</key><string>x</string>" + prog +
             "<key>KeepAlive</key><string>yes</string></dict></plist>",
         "KeepAlive"},
        {"throttle-not-integer",
         head + "<dict><key>Label</key><string>x</string>" + prog +
             "<key>ThrottleInterval</key><integer>ten</integer></dict></plist>",
         "integer"},
        {"environment-not-strings",
         head + "<dict><key>Label</key><string>x</string>" + prog +
             "<key>EnvironmentVariables</key><dict><key>A</key><true/></dict></dict></plist>",
         "EnvironmentVariables"},
        {"root-not-plist", "<dict><key>Label</key><string>x</string></dict>", "plist"},
        {"key-without-value", head + "<dict><key>Label</key></dict></plist>", "no value"},
        {"binary", "bplist00\x01\x02", "binary"},
        {"nested-too-deep",
         head + "<dict><key>Label</key><string>x</string>" + prog + "<key>Deep</key>" +
             QString("<array>").repeated(30000) + QString("</array>").repeated(30000) +
             "</dict></plist>",
         "nested deeper"},
    };
    // The message must name the file and stay on one line, so a caller can report it as it is.
    for (const auto& row : rows) {
        const QString path = home_.file(QString("bad/%1.plist").arg(row.name));
        qvtest::writeFile(path, row.text.toUtf8());
        const Result r = load(path);
        EXPECT_NE(r.code, 0) << row.name;
        EXPECT_TRUE(r.err.contains(path)) << row.name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(row.reason)) << row.name << ": " << r.err.toStdString();
        EXPECT_EQ(r.err.trimmed().count('\n'), 0) << row.name << ": " << r.err.toStdString();
    }
    // A refused file leaves no job record behind, not even one without a process.
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");
    EXPECT_TRUE(QDir(stateDir_ + "/jobs").isEmpty());
    EXPECT_NE(launchctl({"load", home_.file("missing.plist")}).code, 0);
    // An unknown command has a code of its own, apart from the 113 for an unknown service.
    EXPECT_EQ(launchctl({"frobnicate"}).code, 64);
}

// ---- state and login -------------------------------------------------------------------------

using launchctlState = LaunchctlTest;

TEST_F(launchctlState, StateIsPrivateAndFoundFromAJobsBareEnvironment) {
    struct stat st {};
    ASSERT_EQ(::stat(stateDir_.toLocal8Bit().constData(), &st), 0);
    // The mask takes in the special bits as well, so the mode must be exactly 0700: no other user
    // can reach the sockets or records inside.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_TRUE(stateDir_.contains("/quorvane-launchd/"));

    // The job has only HOME and TOOL: no XDG_RUNTIME_DIR, yet it sees the same state.
    Agent a{"test.bare",
            {"/bin/sh", "-c", "\"$TOOL\" list test.bare > \"$HOME/seen\"; exec sleep 1000"},
            {{"TOOL", kTool}}};
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int pid = waitForPid(a.label);
    ASSERT_TRUE(
        waitUntil([&] { return qvtest::readFile(jobFile("seen")).contains("\"PID\""); }, 5000));
    // The job's own call reports the same pid as this test sees, so both look at one state folder.
    EXPECT_TRUE(
        qvtest::readFile(jobFile("seen")).contains("\"PID\" = " + QByteArray::number(pid) + ";"));
}

TEST_F(launchctlState, StateIsInAPrivateRuntimeFolderElseUnderTheHome) {
    // Never a fixed name in the shared temporary folder: another user could make it first and
    // no job could ever be loaded.
    const QString inHome = home_.file(".local/state/quorvane-launchd/");
    // The mode is set with chmod because the umask decides the one mkpath would give.
    const auto folderAt = [&](const QString& name, mode_t mode) {
        const QString path = home_.file(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    };
    struct Case {
        const char* name;
        // No value means that the variable is removed, which is different from one that points to
        // a missing folder.
        std::optional<QString> runtime;
        QString expectedPrefix;
    };
    // Only an absolute path to an existing folder closed to others is accepted. The relative row
    // names a folder of the first row, so its form is what rules it out.
    std::vector<Case> cases = {
        {"private runtime folder", folderAt("run-ok", 0700),
         home_.file("run-ok/quorvane-launchd/")},
        {"unset", std::nullopt, inHome},
        {"missing", home_.file("run-missing"), inHome},
        {"relative", QStringLiteral("run-ok"), inHome},
        {"open to others", folderAt("run-open", 0777), inHome},
    };
    // Handing a folder to another user takes root. Its mode is 0700, so ownership alone rules it
    // out.
    if (::getuid() == 0) {
        const QString theirs = folderAt("run-theirs", 0700);
        ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
        cases.push_back({"another user's", theirs, inHome});
    }
    // The tool inherits this process's environment, so the old value is put back for the commands
    // in TearDown. The loop uses checks that do not return early, which would skip that.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.runtime)
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(*c.runtime));
        else
            qunsetenv("XDG_RUNTIME_DIR");
        const Result r = launchctl({"__statedir"});
        EXPECT_EQ(r.code, 0) << r.out;
        const QString state = r.out.trimmed();
        EXPECT_TRUE(state.startsWith(c.expectedPrefix)) << state;
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(state).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST_F(launchctlState, AJobLoadsStopsAndUnloadsUnderAStateFolderWithALongPath) {
    // A long home or runtime folder puts the keeper's socket past what a socket address holds.
    const QString runtime = home_.file("run-" + QString(100, u'l'));
    QDir().mkpath(runtime);
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    const QString state = launchctl({"__statedir"}).out.trimmed();
    ASSERT_TRUE(state.startsWith(runtime)) << state;

    // Run directly and without a shell; KeepAlive is true so that the stop below also has to bring
    // the job back.
    Agent a{"test.long", {"/bin/sleep", "1000"}, {{"XDG_RUNTIME_DIR", runtime}}, "<true/>"};
    ASSERT_EQ(load(writePlist(a)).code, 0);
    const int pid = waitForPid(a.label);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(launchctl({"stop", a.label}).code, 0);
    EXPECT_GT(waitForPid(a.label, pid), 0) << "a kept-alive job comes back after a stop";
    // Still under the long folder: the variable must not be restored earlier, or the tool would
    // look for the job in the usual place.
    const Result unloaded = launchctl({"unload", writePlist(a)});
    EXPECT_EQ(unloaded.code, 0) << unloaded.err;
    EXPECT_TRUE(waitUntil([&] { return !alive(pid) && pidOf(a.label) == 0; }, 5000));
    // TearDown removes only the state folder found in SetUp, so this second one is removed here.
    QDir(state).removeRecursively();
    qputenv("XDG_RUNTIME_DIR", saved);
}

// A file synced before the rename cannot appear under its final name with missing content after a
// power cut. Syncing the folder afterwards makes the rename itself last. The trace shows whether
// both happen, and in that order.
TEST_F(launchctlState, StateWritesSyncTheFileThenTheFolder) {
    const Agent a{"test.durable", {"/bin/sh", "-c", "exec sleep 1000"}};
    const QString plist = writePlist(a);
    // The load below is started by hand for the sake of its environment, so the file is noted here
    // for TearDown.
    plists_ << plist;
    const QString trace = home_.file("sync.trace");
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    // The preloaded library notes the tool's calls in the file named by SYNC_TRACE, one per line.
    env.insert("LD_PRELOAD", QV_SYNC_TRACE_PATH);
    env.insert("SYNC_TRACE", trace);
    p.setProcessEnvironment(env);
    p.start(kTool, {"load", "-w", plist});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0);

    const QStringList calls = lines(qvtest::readFile(trace));
    // Every record launchctl writes: the job's, the login list, the autostart entry.
    const QStringList targets = {"/job.json", "/loaded-agents", "/quorvane-launchd.desktop"};
    for (const auto& target : targets) {
        // Finds the rename that gives the record its final name. For "rename /a/t /a/job.json" the
        // temporary name is the second word and the final one is the rest.
        const auto renameAt = std::find_if(calls.begin(), calls.end(), [&](const QString& c) {
            return c.startsWith("rename ") && c.endsWith(target);
        });
        ASSERT_NE(renameAt, calls.end()) << target.toStdString() << "\n"
                                         << calls.join('\n').toStdString();
        const QString tmp = renameAt->section(' ', 1, 1);
        const QString to = renameAt->section(' ', 2);
        const QString folder = QFileInfo(to).path();
        // The search ends at the rename and returns that position when nothing is found, so a sync
        // that comes later does not count.
        EXPECT_TRUE(std::find(calls.begin(), renameAt, "fsync " + tmp) != renameAt)
            << "file not synced before the rename: " << tmp.toStdString();
        // The folder's sync is looked for from the rename on; an earlier one would not cover the
        // new name.
        EXPECT_TRUE(std::find(renameAt, calls.end(), "fsync " + folder) != calls.end())
            << "folder not synced after the rename: " << folder.toStdString();
    }
}

// Covers the two halves of coming back after a login: what a load records, and what the login pass
// makes of it.
TEST_F(launchctlState, LoginLoadsTheAgentsThatWereLoaded) {
    const Agent a{"test.login", {"/bin/sh", "-c", "exec sleep 1000"}};
    const QString plist = writePlist(a);
    const Agent elsewhere{"test.elsewhere", {"/bin/sh", "-c", "exec sleep 1000"}};
    QDir().mkpath(home_.file("other"));
    // Loaded first, so the check after it shows that an agent from another folder creates no
    // autostart entry.
    ASSERT_EQ(load(writePlist(elsewhere, home_.file("other"))).code, 0);
    EXPECT_FALSE(QFile::exists(home_.file(".config/autostart/quorvane-launchd.desktop")));
    ASSERT_EQ(load(plist).code, 0);
    const QString desktop = QString::fromUtf8(
        qvtest::readFile(home_.file(".config/autostart/quorvane-launchd.desktop")));
    EXPECT_TRUE(desktop.contains("Exec=\"" + kTool + "\" __login")) << desktop.toStdString();
    // Exactly the one path: the agent from the other folder is loaded but not recorded.
    EXPECT_EQ(lines(qvtest::readFile(home_.file(".config/quorvane-launchd/loaded-agents"))),
              QStringList{plist});

    // A new session: the runtime folder is gone, its keepers end their jobs.
    const int pid = waitForPid(a.label);
    // The list of loaded agents lies under the home and not in this folder, so it survives and the
    // login pass can use it.
    QDir(stateDir_).removeRecursively();
    EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, 6000));

    EXPECT_EQ(launchctl({"__login"}).code, 0);
    EXPECT_GT(waitForPid(a.label), 0);
    EXPECT_EQ(pidOf(elsewhere.label), 0); // only agents from ~/Library/LaunchAgents come back
}

} // namespace
