#include "app/AppDelegate.h"
#include "platform/Clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

template <typename Pred> bool spinUntil(Pred done, int ms = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

// Every step records its name; the answers of the deciding steps are set per case.
struct Recorder {
    QStringList calls;
    bool inApplications = true;
    bool needsInstall = false;
    bool needsInstallLater = false;
    std::optional<QString> apiKey;

    qv::LaunchSteps steps() {
        qv::LaunchSteps s;
        auto rec = [this](const char* name) { return [this, name] { calls << name; }; };
        s.installErrorReporter = rec("errorReporter");
        s.initializeLanguage = rec("language");
        s.createModelManager = rec("modelManager");
        s.isInApplicationsFolder = [this] { return inApplications; };
        s.promptMoveToApplications = rec("moveWindow");
        s.activateRegular = rec("regular");
        s.startLoginCallbackServer = rec("listener");
        s.createStatusBarController = rec("statusBar");
        s.scheduleURLSchemeRegistration = rec("urlScheme");
        s.needsInstall = [this] {
            const bool answer = needsInstall;
            needsInstall = needsInstallLater;
            return answer;
        };
        s.showInstallWindow = rec("installWindow");
        s.initConfigUpdate = [this](qv::LaunchSteps::Done done) {
            calls << "initConfig";
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        s.storedApiKey = [this](auto reply) { reply(apiKey); };
        s.writeCredentialFiles = [this](const QString& key, qv::LaunchSteps::Done done) {
            calls << "credentialFiles:" + key;
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        s.restoreGatewayToken = rec("restoreToken");
        s.restartGateway = [this](bool silent) {
            calls << (silent ? "restart:silent" : "restart");
        };
        s.startGuardian = rec("guardian");
        s.showDashboard = rec("dashboard");
        s.showSetupWindow = rec("setupWindow");
        s.triggerOnboarding = [] {};
        s.checkForUpdates = rec("updateCheck");
        s.startPeriodicCheck = rec("periodicCheck");
        s.startWatchdog = rec("watchdog");
        s.stopLoginCallbackServer = rec("stopListener");
        s.runLaunchctl = [this](const QStringList& list) {
            calls << list.join(' ');
            return 0;
        };
        s.setGatewayStopped = rec("stopped");
        s.stopGuardian = rec("stopGuardian");
        s.terminateProcess = rec("exit");
        return s;
    }
};

class Launch : public ::testing::Test {
protected:
    void SetUp() override { qv::Clock::shared().setScale(0.01); }
    void TearDown() override { qv::Clock::shared().setScale(1.0); }
};

} // namespace

TEST_F(Launch, MoveRoadStopsAfterTheModelManager) {
    Recorder r;
    r.inApplications = false;
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    EXPECT_EQ(delegate.road(), qv::LaunchRoad::move);
    EXPECT_EQ(r.calls, (QStringList{"errorReporter", "language", "modelManager", "moveWindow"}));
}

TEST_F(Launch, InstallRoadShowsTheInstallWindowAndNoStartupTask) {
    Recorder r;
    r.needsInstall = true;
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(delegate.road(), qv::LaunchRoad::install);
    EXPECT_EQ(r.calls, (QStringList{"errorReporter", "language", "modelManager", "regular",
                                    "listener", "statusBar", "urlScheme", "installWindow"}));
}

TEST_F(Launch, NormalRoadWithStoredKeyOpensTheDashboard) {
    Recorder r;
    r.apiKey = "sk-stored";
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return r.calls.contains("watchdog"); }));
    EXPECT_EQ(r.calls,
              (QStringList{"errorReporter", "language", "modelManager", "regular", "listener",
                           "statusBar", "urlScheme", "initConfig", "credentialFiles:sk-stored",
                           "restoreToken", "restart", "guardian", "dashboard", "updateCheck",
                           "periodicCheck", "watchdog"}));
}

TEST_F(Launch, KeyOfSpacesWritesFilesButOpensSetupWindow) {
    Recorder r;
    r.apiKey = "   ";
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return r.calls.contains("watchdog"); }));
    EXPECT_TRUE(r.calls.contains("credentialFiles:   "));
    EXPECT_TRUE(r.calls.contains("restoreToken"));
    EXPECT_TRUE(r.calls.contains("setupWindow"));
    EXPECT_FALSE(r.calls.contains("dashboard"));
}

TEST_F(Launch, NoKeySkipsCredentialsAndWatchdogWaitsForInstalledFiles) {
    Recorder r;
    r.needsInstallLater = true; // the runtime's files disappear after the start-up task
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return r.calls.contains("periodicCheck"); }));
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(r.calls.mid(7), (QStringList{"initConfig", "restart", "guardian", "setupWindow",
                                           "updateCheck", "periodicCheck"}));
}

TEST_F(Launch, QuitSequenceRunsOnceFromEveryPath) {
    Recorder r;
    qv::AppDelegate delegate(r.steps());
    delegate.terminate();
    delegate.terminate();
    delegate.shutdownServices();
    EXPECT_EQ(r.calls, (QStringList{"stopListener", "launchctl stop ai.quorvane.gateway", "stopped",
                                    "stopGuardian", "exit", "exit"}));
}

TEST_F(Launch, UrlRoutes) {
    Recorder r;
    qv::AppDelegate delegate(r.steps());
    delegate.openURLs({QUrl("quorvane://dashboard"), QUrl("other://dashboard"),
                       QUrl("quorvane://settings"), QUrl("quorvane://skill/use")});
    EXPECT_EQ(r.calls, QStringList{"dashboard"});
}
