/*
 * Runs an AppDelegate whose launch steps are replaced by a recorder, and compares the order of the
 * recorded names with the road each launch should take: move, install or normal. Further tests
 * cover quitting, reopening, links and the activation passed along with them. Two tests put a real
 * background step back among the recorded ones to show that the main thread keeps turning while it
 * works. Asynchronous steps finish through the event loop, so a test has to spin before it looks
 * at what follows them.
 */
#include "app/AppDelegate.h"
#include "app/Paths.h"
#include "app/SkillLauncher.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "support/main_thread_watch.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// Every step records its name; the answers of the deciding steps are set per case.
struct Recorder {
    QStringList calls;
    // Gets one entry for each "dashboard" in `calls`, in the same order.
    std::vector<qv::Activation> shownWith;
    bool inApplications = true;
    bool needsInstall = false;
    // The answer from the second question on. With needsInstall false and this true, the launch
    // takes the normal road and finds files lacking only when it asks again.
    bool needsInstallLater = false;
    std::optional<QString> apiKey;
    bool statusArea = true;
    bool signedIn = false;

    qv::LaunchSteps steps() {
        qv::LaunchSteps s;
        // The inner lambda copies `this` and the name's pointer, so the steps may outlive this
        // function but not the recorder, and names must be literals.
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
        s.recoverInterruptedUpdates = rec("recoverUpdates");
        s.needsInstall = [this] {
            const bool answer = needsInstall;
            needsInstall = needsInstallLater;
            return answer;
        };
        s.showInstallWindow = rec("installWindow");
        s.activateApplication = rec("activate");
        s.menuCheckForUpdates = rec("menuUpdateCheck");
        s.launchSkill = [this](const QString& name) { calls << "skill:" + name; };
        s.initConfigUpdate = [this](qv::LaunchSteps::Done done) {
            calls << "initConfig";
            // Queued rather than called, as a background step would finish: the next step runs
            // only once the event loop turns. The other steps that take a Done do the same.
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        // Answers within the call, unlike the steps with a queued Done.
        s.storedApiKey = [this](auto reply) { reply(apiKey); };
        s.writeCredentialFiles = [this](const QString& key, qv::LaunchSteps::Done done) {
            calls << "credentialFiles:" + key;
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        s.restoreGatewayToken = [this](qv::LaunchSteps::Done done) {
            calls << "restoreToken";
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        s.restartGateway = [this](bool silent) {
            calls << (silent ? "restart:silent" : "restart");
        };
        s.startGuardian = [this](qv::LaunchSteps::Done done) {
            calls << "guardian";
            QMetaObject::invokeMethod(qApp, done, Qt::QueuedConnection);
        };
        s.showDashboard = [this](const qv::Activation& activation) {
            calls << "dashboard";
            shownWith.push_back(activation);
        };
        s.showSetupWindow = rec("setupWindow");
        s.hasStatusArea = [this] { return statusArea; };
        s.isSignedIn = [this] { return signedIn; };
        // Records nothing, so onboarding never shows in the expected lists.
        s.triggerOnboarding = [] {};
        s.checkForUpdates = rec("updateCheck");
        s.startPeriodicCheck = rec("periodicCheck");
        s.startWatchdog = rec("watchdog");
        s.stopDashboard = rec("stopDashboard");
        s.stopLoginCallbackServer = rec("stopListener");
        // Runs no command; the arguments, program name included, become one entry, and 0 reports
        // success.
        s.runLaunchctl = [this](const QStringList& list) {
            calls << list.join(' ');
            return 0;
        };
        s.setGatewayStopped = rec("stopped");
        s.stopGuardian = rec("stopGuardian");
        // Only records, so a test goes on after terminate() and can call it again.
        s.terminateProcess = rec("exit");
        return s;
    }
};

class Launch : public ::testing::Test {
protected:
    // Shortens the delays between launch steps. Tests that measure real time set 1.0 themselves,
    // and TearDown restores it even after a failed assertion.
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
    // The condition never holds, so this is a plain wait of 300 ms, or 30 s on the scaled clock:
    // time enough for a start-up task begun by mistake to show in the list.
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(delegate.road(), qv::LaunchRoad::install);
    EXPECT_EQ(r.calls,
              (QStringList{"errorReporter", "language", "modelManager", "regular", "listener",
                           "statusBar", "urlScheme", "recoverUpdates", "installWindow"}));
}

TEST_F(Launch, NormalRoadWithStoredKeyOpensTheDashboard) {
    Recorder r;
    r.apiKey = "sk-stored";
    qv::AppDelegate delegate(r.steps());
    delegate.applicationDidFinishLaunching();
    // The watchdog is the last step of this road, so once it is recorded the whole list can be
    // compared.
    ASSERT_TRUE(spinUntil([&] { return r.calls.contains("watchdog"); }));
    EXPECT_EQ(r.calls,
              (QStringList{"errorReporter", "language", "modelManager", "regular", "listener",
                           "statusBar", "urlScheme", "recoverUpdates", "initConfig",
                           "credentialFiles:sk-stored", "restoreToken", "restart", "guardian",
                           "dashboard", "updateCheck", "periodicCheck", "watchdog"}));
}

TEST_F(Launch, KeyOfSpacesWritesFilesButOpensSetupWindow) {
    Recorder r;
    // Not empty, so the credential files are written with it as it stands, yet the choice of
    // window treats it as no key at all.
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
    // The watchdog would come after the periodic check, so its absence means something only after
    // a further wait.
    spinUntil([] { return false; }, 300);
    // Signed out, the token is put back all the same.
    EXPECT_EQ(r.calls.mid(8), (QStringList{"initConfig", "restoreToken", "restart", "guardian",
                                           "setupWindow", "updateCheck", "periodicCheck"}));
}

// The guardian's start waits out its pauses (2.5 s) between the launch agent's commands: the
// window comes after it, and the interface turns meanwhile.
TEST_F(Launch, TheGuardiansStartLeavesTheMainThreadFree) {
    // At a scale of 0.01 the 2.5 s of pauses would last 25 ms, and neither limit below would tell
    // anything.
    qv::Clock::shared().setScale(1.0);
    const QString plist =
        qv::Paths::home() + "/Library/LaunchAgents/ai.quorvane.gateway-guard.plist";
    qvtest::writeFile(plist, "not a property list");
    Recorder r;
    qv::LaunchSteps steps = r.steps();
    steps.startGuardian = &qv::AppDelegate::startGuardianInBackground;
    QElapsedTimer sinceStart;
    // Remains -1 if the window never comes, which fails the lower limit too.
    qint64 windowAfterMs = -1;
    steps.showSetupWindow = [&] {
        r.calls << "setupWindow";
        windowAfterMs = sinceStart.elapsed();
    };
    qvtest::MainThreadWatch watch;
    qv::AppDelegate delegate(std::move(steps));
    sinceStart.start();
    delegate.applicationDidFinishLaunching();
    // Not an ASSERT, so the property list is removed even when the window never comes.
    EXPECT_TRUE(spinUntil([&] { return r.calls.contains("setupWindow"); }, 20000));
    watch.stop();
    QFile::remove(plist);
    EXPECT_GE(windowAfterMs, 2500) << "the window came before the guardian had started";
    EXPECT_LT(watch.longestStillMs(), 500) << "the main thread stood still that long (ms)";
}

// The configuration file as a pipe: the restore waits on it until this test writes, so a
// restore on the main thread would stop the ticker below.
TEST_F(Launch, SignedOutStartPutsTheInstallationTokenBackOffTheMainThread) {
    const QString path = qv::Paths::gatewayConfigPath();
    QDir().mkpath(QFileInfo(path).path());
    // mkfifo() fails on a path that exists, so a file left by an earlier test has to go first.
    QFile::remove(path);
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

    std::atomic<int> ticks{0};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(5);
    // Remains -1 if no reader opened the pipe before the deadline, so the check for at least 2
    // ticks fails then.
    std::atomic<int> ticksWhileReading{-1};
    std::thread writer([&] {
        const QByteArray fifo = QFile::encodeName(path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int fd = -1;
        // An open that succeeds proves the restore has the pipe open for reading. It then waits
        // for data through the 300 ms pause, in which a free main thread could tick up to about 60
        // times at 5 ms.
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            // Without a reader this fails at once (ENXIO) rather than block.
            fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0)
            return;
        const int before = ticks;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ticksWhileReading = ticks - before;
        // Only the token should change: the port and `x` are there to show that the rest of the
        // file survives the restore.
        const QByteArray text = R"({"gateway":{"port":8789,"auth":{"token":"stale"}},"x":1})";
        [[maybe_unused]] const auto written = ::write(fd, text.constData(), text.size());
        ::close(fd);
    });

    Recorder r;
    qv::LaunchSteps steps = r.steps();
    steps.restoreGatewayToken = &qv::AppDelegate::restoreGatewayTokenInBackground;
    QByteArray configAtRestart;
    // Reads the file at the moment of the restart, which proves the order: a token put back later
    // would leave this copy empty or stale.
    steps.restartGateway = [&](bool) {
        r.calls << "restart";
        struct stat st {};
        // Still the pipe: nothing read it, and reading it here would wait for ever.
        if (::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
            configAtRestart = qvtest::readFile(path);
    };
    qv::AppDelegate delegate(std::move(steps));
    delegate.applicationDidFinishLaunching();
    // Kept in a variable because the writer must be joined first: an ASSERT returning here would
    // destroy a joinable std::thread and end the process. The 12 s outlast the writer's 10 s
    // deadline for finding a reader.
    const bool restarted = spinUntil([&] { return r.calls.contains("restart"); }, 12000);
    writer.join();
    ASSERT_TRUE(restarted);
    // A blocked main thread ticks not at all; a loaded machine may tick rarely.
    EXPECT_GE(ticksWhileReading, 2) << "the main thread stood still while the file was read";

    // With exceptions turned off, empty or broken text gives a discarded value, which the
    // is_object() check reports as a failed test instead of a throw.
    const auto config = nlohmann::json::parse(configAtRestart.toStdString(), nullptr, false);
    ASSERT_TRUE(config.is_object()) << "the gateway restarted before the token was back";
    EXPECT_EQ(config["gateway"]["auth"]["token"], qv::Paths::mainToken().toStdString());
    EXPECT_EQ(config["gateway"]["port"], 8789);
    EXPECT_EQ(config["x"], 1);
    EXPECT_TRUE(r.calls.contains("setupWindow"));
}

TEST_F(Launch, QuitSequenceRunsOnceFromEveryPath) {
    Recorder r;
    qv::AppDelegate delegate(r.steps());
    // Each terminate() records its own "exit", but the services are stopped only by the first;
    // shutdownServices() afterwards adds nothing.
    delegate.terminate();
    delegate.terminate();
    delegate.shutdownServices();
    // The dashboard's process goes before the gateway, whose stop waits for its connections.
    EXPECT_EQ(r.calls,
              (QStringList{"stopDashboard", "stopListener", "launchctl stop ai.quorvane.gateway",
                           "stopped", "stopGuardian", "exit", "exit"}));
}

TEST_F(Launch, ReopenWithoutAWindowLeadsBackToTheSignInWhereNoMenuCan) {
    // Windows that earlier tests left to deleteLater() are destroyed now and the rest hidden,
    // since a single visible one would change what a reopen does.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* widget : QApplication::topLevelWidgets())
        widget->hide();
    struct Case {
        bool statusArea, signedIn;
        const char* shown;
    };
    // Only the third case leads to the setup window: signed out, with no status area to offer a
    // menu. Either one alone still gives the dashboard.
    const Case cases[] = {
        {true, false, "dashboard"},
        {true, true, "dashboard"},
        {false, false, "setupWindow"},
        {false, true, "dashboard"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "status area " << c.statusArea << ", signed in " << c.signedIn);
        Recorder r;
        r.statusArea = c.statusArea;
        r.signedIn = c.signedIn;
        qv::AppDelegate delegate(r.steps());
        EXPECT_TRUE(delegate.applicationShouldHandleReopen());
        EXPECT_EQ(r.calls, QStringList{c.shown});
    }

    // A window on screen comes forward, as the application is activated.
    QWidget visible;
    visible.show();
    Recorder r;
    // Together with signedIn left false, this is the state that opened the setup window above, so
    // the visible window alone makes the difference.
    r.statusArea = false;
    qv::AppDelegate delegate(r.steps());
    EXPECT_TRUE(delegate.applicationShouldHandleReopen());
    EXPECT_EQ(r.calls, QStringList{"activate"});
}

TEST_F(Launch, UrlRoutingTable) {
    struct Case {
        const char* url;
        QStringList calls;
    };
    // The path is split before its pieces are decoded: `a%2Fb` stays one name, while `%75se` still
    // reads as `use`. Empty pieces are dropped, so `//use//x` names x, and pieces after the name
    // are ignored. A link that matches no route does not even activate the application.
    const Case cases[] = {
        {"quorvane://dashboard", {"activate", "dashboard"}},
        {"quorvane://skill/use/my%20skill/extra", {"activate", "skill:my skill"}},
        // An encoded slash stays inside its piece.
        {"quorvane://skill/use/a%2Fb", {"activate", "skill:a/b"}},
        {"quorvane://skill//use//x", {"activate", "skill:x"}},
        {"quorvane://skill/use", {}},
        {"quorvane://skill/use/", {}},
        {"quorvane://skill/run/x", {}},
        {"quorvane://skill/%75se/x", {"activate", "skill:x"}},
        {"quorvane://settings", {}},
        {"quorvane:dashboard", {}},
        {"other://dashboard", {}},
        {"QUORVANE-other://update", {}},
    };
    for (const Case& c : cases) {
        Recorder r;
        qv::AppDelegate delegate(r.steps());
        // Routing is synchronous; only the update route waits, and it has its own test.
        delegate.handleURL(QUrl(QString::fromLatin1(c.url)));
        EXPECT_EQ(r.calls, c.calls) << c.url;
    }
}

TEST_F(Launch, RoutedURLCannotForgeOrSplitALogLine) {
    // A link anyone can send: the skill's name decodes to a line break, then what reads as a
    // line of another component, then a carriage return, a NUL and an escape.
    qvtest::TempHome home;
    // The process id tells this run's marker from those that earlier runs may have left in the
    // same log file.
    const QString forged = "forged-" + QString::number(QCoreApplication::applicationPid());
    qv::SkillLauncher::Options options;
    options.home = home.path();
    options.skillsDir = home.file("skills");
    const qv::SkillLauncher launcher(options);
    Recorder r;
    qv::LaunchSteps steps = r.steps();
    // Hands the decoded name to a real launcher whose skills folder is empty, so it logs the name
    // as not found.
    steps.launchSkill = [&](const QString& name) { launcher.loadSkillMarkdown(name); };
    QStringList lines;
    qv::setLogObserver([&](const QString& line) { lines << line; });
    const QString path = qv::logFilePath();
    // Remembers where the log ended, so that only what these two links add is read back.
    const qint64 start = QFileInfo(path).size();
    {
        qv::AppDelegate delegate(steps);
        delegate.handleURL(
            QUrl("quorvane://skill/use/x%0A%5BAppDelegate%5D%20" + forged + "%0D%00%1B"));
        // Puts the same forged text in the host's place. It has no expected line of its own; no
        // observed line may begin with the forged text, and the file may hold the marker only
        // once, from the first link.
        delegate.handleURL(QUrl("quorvane://x%0A%5BAppDelegate%5D%20" + forged + "/"));
    }
    // The observer writes to the local `lines`, so it has to be taken off before the test returns.
    qv::setLogObserver({});

    // The doubled backslashes stand for visible escapes: the log must hold a backslash and an `n`,
    // not a line break, and likewise for the carriage return, NUL and escape.
    const QString written =
        "[SkillLauncher] SKILL.md not found for: x\\n[AppDelegate] " + forged + "\\r\\0\\x1b";
    EXPECT_EQ(lines.count(written), 1) << lines.join('\n');
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith("[AppDelegate] " + forged)) << line;

    // The file: one line, with its time, and nothing that starts a line of its own.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    file.seek(start);
    const QList<QByteArray> fileLines = file.readAll().split('\n');
    QList<QByteArray> ours;
    for (const QByteArray& line : fileLines) {
        if (line.contains(forged.toUtf8()))
            ours << line;
    }
    ASSERT_EQ(ours.size(), 1) << ours.join('\n').constData();
    // Only the end is compared, because the time at the start of the line varies.
    EXPECT_TRUE(ours[0].endsWith(" " + written.toUtf8())) << ours[0].constData();
    EXPECT_FALSE(ours[0].contains('\0'));
    EXPECT_FALSE(ours[0].contains('\r'));
}

// A later launch's activation (what its launcher gave it) goes with the dashboard it asks
// for.
TEST_F(Launch, TheDashboardComesWithTheActivationOfTheLaunchThatAskedForIt) {
    qv::Activation handed;
    handed.startupId = "launcher-7_TIME123456";
    // Differs from the 123456 in the startup id, so a time taken from the id instead of passed
    // along would be noticed.
    handed.userTime = 123460;
    handed.token = "wayland-token";
    Recorder r;
    qv::AppDelegate delegate(r.steps());
    delegate.openURLs({QUrl("quorvane://dashboard")}, handed);
    // No window of the application is visible here: a reopen shows the dashboard too.
    delegate.applicationShouldHandleReopen(handed);
    ASSERT_EQ(r.shownWith.size(), 2u);
    for (const qv::Activation& shown : r.shownWith) {
        EXPECT_EQ(shown.startupId, handed.startupId);
        EXPECT_EQ(shown.userTime, handed.userTime);
        EXPECT_EQ(shown.token, handed.token);
    }
}

TEST_F(Launch, UpdateRouteActivatesThenRunsTheMenuCheckAfterAPause) {
    // Let the delayed steps of earlier launches run out first.
    spinUntil([] { return false; }, 1000);
    // At 0.01 the pause before the menu check would shrink to a few milliseconds and the lower
    // limit of 280 could not hold.
    qv::Clock::shared().setScale(1.0);
    Recorder r;
    qv::AppDelegate delegate(r.steps());
    QElapsedTimer timer;
    timer.start();
    delegate.openURLs({QUrl("quorvane://update")});
    // Activation happens within openURLs() itself; the check must not have run yet, as the event
    // loop has not turned since.
    EXPECT_EQ(r.calls, QStringList{"activate"});
    ASSERT_TRUE(spinUntil([&] { return r.calls.size() == 2; }));
    EXPECT_GE(timer.elapsed(), 280);
    EXPECT_EQ(r.calls, (QStringList{"activate", "menuUpdateCheck"}));
}
