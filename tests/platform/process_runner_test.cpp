/*
 * Runs real child processes through ProcessRunner::run and checks the result it returns: output,
 * exit code, and whether the child timed out, was stopped or never started. Where a child starts a
 * child of its own, the shell writes the grandchild's id to a file, and endsSoon then follows that
 * id in /proc to see that the whole group has gone. The 20 s bounds lie below the 30 s sleeps, so
 * a run that merely waits for a child to finish fails.
 */
#include "platform/ProcessRunner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using qv::ProcessRequest;
using qv::ProcessRunner;

namespace {

// An unreadable file gives empty bytes, which endsSoon takes as a process that is gone and the
// watcher below takes as an id not yet written.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gone, or a zombie waiting for whoever adopted it, within 20 s; killed when it is not.
bool endsSoon(pid_t pid) {
    bool ended = false;
    QElapsedTimer waited;
    waited.start();
    while (!ended && waited.elapsed() < 20000) {
        const QByteArray stat = readAll(QString("/proc/%1/stat").arg(pid));
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain spaces or parentheses, so the search starts from the last one. In "123 (sleep) Z
        // 1" the offset of 2 lands on Z.
        ended = stat.isEmpty() || stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z";
        if (!ended)
            QThread::msleep(20);
    }
    if (!ended)
        ::kill(pid, SIGKILL);
    return ended;
}

} // namespace

TEST(ProcessRunner, ChildSeesExactlyTheGivenEnvironment) {
    qputenv("QV_SHOULD_NOT_LEAK", "1");
    ProcessRequest request;
    // The program prints one line per variable it received, so its output is the child's full
    // environment, and a variable leaking from the parent would add a line.
    request.program = "/usr/bin/env";
    request.environment = QMap<QString, QString>{{"HOME", "/nowhere"}, {"ONLY", "this"}};
    const auto result = ProcessRunner::run(request);
    ASSERT_TRUE(result.succeeded()) << result.errorText.toStdString();
    QStringList lines = QString::fromUtf8(result.standardOutput).split('\n', Qt::SkipEmptyParts);
    // The order in which the variables are printed is not part of the check.
    lines.sort();
    EXPECT_EQ(lines, (QStringList{"HOME=/nowhere", "ONLY=this"}));
}

TEST(ProcessRunner, InheritsEnvironmentWhenNoneGiven) {
    qputenv("QV_INHERITED", "yes");
    ProcessRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "printf %s \"$QV_INHERITED\""};
    EXPECT_EQ(ProcessRunner::run(request).standardOutput, "yes");
}

TEST(ProcessRunner, DrainsBothPipesOfAChattyChild) {
    // 10 MB on each pipe: a runner that reads only at the end would deadlock on a full pipe.
    ProcessRequest request;
    request.program = "/bin/sh";
    // All of standard output is written before standard error, so both must be drained while the
    // child runs. Exit code 3 shows that the shell got past both writes.
    request.arguments = {"-c", "head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2; "
                               "exit 3"};
    request.timeoutSeconds = 60;
    const auto result = ProcessRunner::run(request);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.standardOutput.size(), 10485760);
    EXPECT_EQ(result.standardError.size(), 10485760);
}

TEST(ProcessRunner, MergesOutputAndFeedsStandardInput) {
    ProcessRequest request;
    request.program = "/bin/sh";
    // The shell's read needs the line break that ends the input. Both echoes go to one merged
    // stream, so they arrive in the order written.
    request.arguments = {"-c", "read line; echo out:$line; echo err >&2"};
    request.standardInput = "secret-from-stdin\n";
    request.mergeOutput = true;
    const auto result = ProcessRunner::run(request);
    EXPECT_EQ(result.standardOutput, "out:secret-from-stdin\nerr\n");
    EXPECT_TRUE(result.standardError.isEmpty());
}

TEST(ProcessRunner, TimeOutKillsAHungChild) {
    ProcessRequest request;
    request.program = "/bin/sleep";
    request.arguments = {"30"};
    // Far below the child's 30 s, while the 20 s bound further down leaves room for a slow
    // machine.
    request.timeoutSeconds = 0.3;
    QElapsedTimer timer;
    timer.start();
    const auto result = ProcessRunner::run(request);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(timer.elapsed(), 20000) << "the time-out waited for the child's 30 s";
}

TEST(ProcessRunner, MissingProgramIsReportedAsNotStarted) {
    ProcessRequest request;
    request.program = "/nonexistent/tool";
    const auto result = ProcessRunner::run(request);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.errorText.isEmpty());
}

// A child whose own child keeps the output pipe open: a time-out ends both, at once.
TEST(ProcessRunner, TimeOutEndsTheChildsWholeProcessGroup) {
    const QTemporaryDir dir;
    const QString pidFile = dir.filePath("grandchild.pid");
    ProcessRequest request;
    request.program = "/bin/sh";
    // The path after the script becomes $0, and $! is the id of the background sleep. The wait
    // keeps the shell alive, and the sleep inherits its output pipe, so killing the shell alone
    // would leave that pipe open for 30 s.
    request.arguments = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile};
    // Room for a slow machine to start both before the time-out, which is what is tested.
    request.timeoutSeconds = 3;
    QElapsedTimer timer;
    timer.start();
    const auto result = ProcessRunner::run(request);
    EXPECT_TRUE(result.timedOut);
    EXPECT_LT(timer.elapsed(), 20000) << "the time-out waited for the child's 30 s";

    // An empty file converts to 0, and the next check must stop there: /proc has no process 0, so
    // endsSoon would report success without having tested anything.
    const pid_t grandchild = QString::fromUtf8(readAll(pidFile)).trimmed().toInt();
    ASSERT_GT(grandchild, 0) << "the child had not written its child's id by the time-out";
    EXPECT_TRUE(endsSoon(grandchild))
        << "the grandchild " << grandchild << " outlived the time-out";
}

TEST(ProcessRunner, AWatchedChildRunsToItsEndUntilTheWatcherSaysStop) {
    ProcessRequest quick;
    quick.program = "/bin/sh";
    quick.arguments = {"-c", "sleep 0.3; echo done; exit 3"};
    // Checks every 0.05 s during a sleep of 0.3 s allow about six calls; the test asks for only
    // two, so a slow machine still passes.
    quick.watchIntervalSeconds = 0.05;
    int asked = 0;
    quick.keepRunning = [&] { return ++asked > 0; };
    const auto finished = ProcessRunner::run(quick);
    EXPECT_FALSE(finished.stopped);
    EXPECT_EQ(finished.exitCode, 3);
    EXPECT_EQ(finished.standardOutput, "done\n");
    EXPECT_GE(asked, 2);

    const QTemporaryDir dir;
    const QString pidFile = dir.filePath("grandchild.pid");
    ProcessRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "sleep 30 & echo $! > \"$0\"; wait", pidFile};
    request.timeoutSeconds = 60;
    request.watchIntervalSeconds = 0.05;
    // The watcher says stop once the child has started its own child, and not before.
    int checks = 0;
    int checksWhenStarted = 0;
    QElapsedTimer stopSaid;
    request.keepRunning = [&] {
        ++checks;
        if (checksWhenStarted == 0 && !readAll(pidFile).trimmed().isEmpty())
            checksWhenStarted = checks;
        // If the id first appears on check 4, that check still returns true and check 5 returns
        // false. The total must then stay at 5, which shows that the watcher is not called again
        // after its refusal.
        if (checksWhenStarted == 0 || checks < checksWhenStarted + 1)
            return true;
        // Timing starts at the refusal, so a slow start of the two processes does not count
        // against the stop.
        stopSaid.start();
        return false;
    };
    const auto result = ProcessRunner::run(request);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    ASSERT_GT(checksWhenStarted, 0);
    EXPECT_EQ(checks, checksWhenStarted + 1) << "asked again after it said stop";
    EXPECT_LT(stopSaid.elapsed(), 20000) << "the stop waited for the child's 30 s";
    const pid_t grandchild = QString::fromUtf8(readAll(pidFile)).trimmed().toInt();
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(endsSoon(grandchild)) << "the grandchild " << grandchild << " outlived the stop";
}
