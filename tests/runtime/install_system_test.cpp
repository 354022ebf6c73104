/*
 * Runs the app's own installer under a temporary home and checks that the gateway then answers on
 * its real port. Because the install works on fixed ports and loads launch agents, the test skips
 * when either port is in use and stops when the home is not a temporary one. At the end it unloads
 * the two agents of the run.
 */
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "install_fixture.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using qv::CLIInstaller;
using qv::Paths;

namespace {

// Probes on a background queue while the calling thread spins its event loop in waitUntil. The
// answer starts at -1, so both 0 (no reply) and 1 (a reply) end the wait.
bool answersWithin(double seconds) {
    std::atomic<int> answer{-1};
    qv::dispatch::onGlobal(qv::dispatch::Qos::Utility, [&] {
        bool up = false;
        // The bound counts attempts, not time: 0.5 gives one probe, 60 gives up to 120.
        for (int i = 0; i < seconds * 2 && !up; ++i) {
            up = qv::Reachability::httpResponds(Paths::mainPort, 0.5);
            if (!up)
                QThread::msleep(500);
        }
        answer = up ? 1 : 0;
    });
    qvtest::waitUntil([&] { return answer >= 0; }, static_cast<int>(seconds * 1000) + 10000);
    return answer == 1;
}

} // namespace

TEST(InstallOnThisSystem, LeavesTheGatewayAnsweringUnderTheLaunchAgent) {
    // The install kills whatever listens on the gateway port; never someone else's process.
    if (answersWithin(0.5))
        GTEST_SKIP() << "port " << Paths::mainPort << " is taken by another process";
    // The install starts the guardian, which clears its own port first.
    if (qv::GatewayManager::anyListenerOn(qv::GuardianManager::guardPort))
        GTEST_SKIP() << "port " << qv::GuardianManager::guardPort << " is taken by another process";
    ASSERT_TRUE(Paths::home().startsWith(QDir::tempPath()) || Paths::home().contains("test-home"))
        << "runs under a temporary home only";
    // Must hold beforehand, or the opposite check after the run would prove nothing.
    ASSERT_TRUE(CLIInstaller::needsInstall());
    // The app's own installer, but with a marker of this test's: the machine's stays untouched.
    const QString marker = Paths::home() + "/update-marker";
    // Set before the installer is constructed, because its layout already holds the marker path.
    qputenv("QUORVANE_UPDATE_MARKER", marker.toUtf8());
    qvtest::writeFile(marker, "9.9.9\n");

    auto installer = std::make_unique<CLIInstaller>();
    EXPECT_EQ(installer->layout().updateMarkerPath, marker);
    qvtest::runInstall(*installer);
    EXPECT_FALSE(QFileInfo::exists(marker)) << "the run consumed this test's marker";
    ASSERT_FALSE(installer->errorMessage.get()) << installer->errorMessage.get()->toStdString();
    EXPECT_TRUE(installer->isFinished.get());
    EXPECT_FALSE(CLIInstaller::needsInstall());
    EXPECT_EQ(qvtest::readFile(Paths::launchAgentPlistPath()),
              qv::GatewayManager::launchAgentPlistText().toUtf8());
    const auto config =
        nlohmann::json::parse(qvtest::readFile(Paths::gatewayConfigPath()).toStdString());
    EXPECT_EQ(config["plugins"]["entries"]["vantorix-lark"]["enabled"], true);

    EXPECT_TRUE(answersWithin(60)) << "the gateway answers on 127.0.0.1:" << Paths::mainPort;

    // Otherwise the agents would stay loaded after the test has ended.
    qv::runLaunchctl({"launchctl", "unload", Paths::launchAgentPlistPath()});
    qv::runLaunchctl({"launchctl", "unload", qv::GuardianManager::shared().guardPlistPath});
}
