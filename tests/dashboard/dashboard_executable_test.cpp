// The dashboard's executable ends when the application says so and when the application goes
// away, with its window shown: the window answers a close by miniaturising, so an ending that
// went through closing the windows would leave the process (and its web engine) behind.
#include "app/DashboardChannel.h"
#include "support/wait_until.h"

#include <QProcess>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct RunningDashboard {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    std::unique_ptr<qv::DashboardChannel> channel;

    bool start() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        const int childEnd = fds[1];
        process->setProgram(qEnvironmentVariable("QV_BUNDLE_DIR") +
                            "/Contents/MacOS/QuorvaneDashboard");
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->setChildProcessModifier([childEnd] { ::dup2(childEnd, 3); });
        process->start();
        ::close(childEnd);
        channel = std::make_unique<qv::DashboardChannel>(fds[0]);
        return process->waitForStarted(10000);
    }
};

TEST(DashboardExecutable, EndsWhenToldAndWhenTheApplicationGoesAway) {
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told to end" : "the application went away");
        RunningDashboard dashboard;
        ASSERT_TRUE(dashboard.start());
        dashboard.channel->send("show", {{"seq", 1}});
        const auto ended = [&] { return dashboard.process->state() == QProcess::NotRunning; };
        // Long enough for the window and its engine to be up.
        EXPECT_FALSE(qvtest::waitUntil(ended, 3000));
        if (told)
            dashboard.channel->send("exit", {{"seq", 2}});
        else
            dashboard.channel->close();
        ASSERT_TRUE(qvtest::waitUntil(ended, 10000));
        EXPECT_EQ(dashboard.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(dashboard.process->exitCode(), 0);
    }
}

TEST(DashboardExecutable, RefusesToRunWithoutTheApplication) {
    QProcess process;
    // Whatever the test runner left open as descriptor 3 is not the application's link.
    process.setChildProcessModifier([] { ::close(3); });
    process.start(qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/QuorvaneDashboard");
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("started by Quorvane"));
}

} // namespace
