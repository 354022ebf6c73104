// The whole install, with the app's own components, in a home folder whose path holds a
// backslash: every file lands where it belongs, but the runtime's Node.js refuses its entry
// module there and the gateway never answers. The install window must say so rather than
// report a finished install. A binary of its own: the home is chosen before any path is.
#include "app/L10n.h"
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"

#include <QDir>
#include <gtest/gtest.h>

using qv::CLIInstaller;

TEST(InstallInAnOddHome, AGatewayThatNeverAnswersIsNamedInTheWindow) {
    for (const int port : {qv::Paths::mainPort, int(qv::GuardianManager::guardPort)}) {
        if (qv::GatewayManager::anyListenerOn(port))
            GTEST_SKIP() << "port " << port << " is taken by another process";
    }
    const QString home = QDir::homePath() + "/odd\\home";
    ASSERT_TRUE(QDir().mkpath(home));
    qputenv("HOME", home.toUtf8());
    qputenv("QUORVANE_UPDATE_MARKER", (home + "/update-marker").toUtf8());
    ASSERT_EQ(qv::Paths::home(), home);

    auto installer = std::make_unique<CLIInstaller>();
    qvtest::runInstall(*installer);

    EXPECT_TRUE(installer->isFinished.get());
    EXPECT_FALSE(CLIInstaller::needsInstall()) << "what was installed stays installed";
    ASSERT_TRUE(installer->errorMessage.get()) << "the window would read \"finished\"";
    const QString said = *installer->errorMessage.get();
    const QString silent = qv::L10n::tr("install.err.gateway_silent");
    EXPECT_TRUE(said.contains(silent.left(silent.indexOf("%@")))) << said.toStdString();
    // In the runtime's own words: its last error line, not the bare fact.
    EXPECT_TRUE(said.contains("Error")) << said.toStdString();
    EXPECT_FALSE(said.contains("nothing answers on")) << said.toStdString();

    qv::runLaunchctl({"launchctl", "unload", qv::Paths::launchAgentPlistPath()});
    qv::runLaunchctl({"launchctl", "unload", qv::GuardianManager::shared().guardPlistPath});
}
