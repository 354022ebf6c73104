/*
 * Brings the application up, answers its links and reopens, and shuts it down. Much of what it
 * does to the rest of the program goes through steps_, a table of callables that production fills
 * with the shared services and a caller may replace. Launch takes one of three roads: offering a
 * move to the applications folder, installing, or the normal startup flow, whose steps wait for
 * one another without holding the main thread. Quitting from the menu or after a move stops the
 * services first and then ends the event loop.
 */
#include "app/AppDelegate.h"

#include "account/AuthManager.h"
#include "account/LoginCallbackServer.h"
#include "account/ModelManager.h"
#include "app/ApplicationMover.h"
#include "app/Dashboard.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "app/SkillLauncher.h"
#include "app/URLSchemeRegistration.h"
#include "guardian/GuardianManager.h"
#include "guardian/GuardianWatchdog.h"
#include "menu/StatusBarController.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/ExecutableProcesses.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "runtime/OnboardingTrigger.h"
#include "telemetry/ErrorReporter.h"
#include "telemetry/EventTracker.h"
#include "telemetry/TelemetrySecrets.h"
#include "updates/AppSwapRecovery.h"
#include "updates/AppUpdater.h"
#include "updates/UpdateRecovery.h"
#include "updates/VersionChecker.h"
#include "windows/InstallProgressView.h"
#include "windows/SetupWindow.h"
#include "windows/UpdateProgressView.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QWindow>

namespace qv {

namespace {

// Null is accepted because the activation step may find no visible window to bring forward.
void activateIgnoringOtherApps(QWidget* window) {
    if (window == nullptr)
        return;
    window->raise();
    window->activateWindow();
}

template <typename F> void call(const F& f) {
    if (f)
        f();
}

// A step of blocking work: on a utility thread, then `done` on the main thread.
void offMainThen(std::function<void()> work, LaunchSteps::Done done) {
    // The continuation is posted only after the work has returned, which is what keeps the steps
    // of the startup flow in order.
    dispatch::onGlobal(dispatch::Qos::Utility, [work = std::move(work), done = std::move(done)] {
        work();
        dispatch::onMain(done);
    });
}

} // namespace

// productionSteps runs while this object is still being built; it may, because it only stores
// closures that hold this and calls none of them.
AppDelegate::AppDelegate() : steps_(productionSteps()) {
    // The application's delegate is the one the dashboard's links are routed to.
    Dashboard::setURLRouter([self = QPointer<AppDelegate>(this)](const QUrl& url) {
        if (self)
            self->handleURL(url);
    });
    NotificationCenter::shared().observe(
        AuthManager::keyNotRemembered, this,
        [this](const Notification& n) { tellKeyNotRemembered(n.object.toString()); });
}

// Unlike the constructor above, this one neither takes over the dashboard's links nor listens for
// keys that were not remembered.
AppDelegate::AppDelegate(LaunchSteps steps) : steps_(std::move(steps)) {}

AppDelegate::~AppDelegate() = default;

LaunchSteps AppDelegate::productionSteps() {
    LaunchSteps s;
    s.installErrorReporter = [] {
        // The log masks the account's key and the gateway tokens from here on. Read once
        // first, so that no log line is the one that loads them.
        telemetrySecrets();
        setLogSecrets(&telemetrySecrets);
        ErrorReporter& reporter = ErrorReporter::shared();
        reporter.installCrashHandlers();
        // What the last run left in its crash file goes to the buffer, off the main thread.
        dispatch::onGlobal(dispatch::Qos::Utility, [&reporter] { reporter.collectCrashReports(); });
    };
    s.initializeLanguage = [] { L10n::initializeLanguage(); };
    // Called for what the first use does: it restores the cached list, fetches if that is stale
    // and starts the hourly timer, which fires only in a thread with an event loop.
    s.createModelManager = [] { ModelManager::shared(); };
    s.isInApplicationsFolder = [] {
        const QString bundle = Bundle::bundlePath();
        // An executable outside any bundle (a developer's build tree) has nothing to move.
        return bundle.isEmpty() ||
               ApplicationMover::isInApplicationsFolder(bundle, QDir::homePath());
    };
    s.promptMoveToApplications = [this] { promptMoveToApplications(); };
    s.scheduleURLSchemeRegistration = [] {
        const QString bundle = Bundle::bundlePath();
        if (bundle.isEmpty())
            return;
        dispatch::onGlobal(dispatch::Qos::Utility, [bundle] {
            URLSchemeRegistration::reRegister(bundle, ToolPaths::path(Tool::XdgMime));
        });
    };
    s.activateApplication = [] {
        QWidget* window = QApplication::activeWindow();
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (window == nullptr && widget->isVisible())
                window = widget;
        activateIgnoringOtherApps(window);
    };
    s.activateRegular = [] {};
    s.startGatewayStatus = [] { GatewayManager::shared(); };
    s.startLoginCallbackServer = [] {
        // Set before the server starts, so a login that arrives at once is already tracked.
        LoginCallbackServer::shared().setTrackLoginSuccess(&EventTracker::trackLoginSuccess);
        LoginCallbackServer::shared().start();
    };
    s.createStatusBarController = [this] {
        StatusBarController::Actions actions;
        actions.openDashboard = [] { Dashboard::show(); };
        actions.openLogin = [] { LoginCallbackServer::shared().openLoginPage(); };
        actions.selectModel = [](const QString& id) { ModelManager::shared().selectModel(id); };
        actions.openURL = [](const QUrl& url) { openInSafari(url); };
        actions.openSecretPage = &openSecretPage;
        actions.restartGateway = [] { GatewayManager::shared().restartGateway(false); };
        actions.quit = [this] { terminate(); };
        actions.trackEvent = &EventTracker::trackNamed;
        actions.checkForUpdatesManually = [](VersionChecker::ManualCompletion completion) {
            VersionChecker::shared().checkForUpdatesManually(std::move(completion));
        };
        actions.showAvailableUpdate = [] { VersionChecker::shared().showAvailableUpdate(); };
        actions.bringOpenUpdateAlertForward = [] {
            return VersionChecker::shared().bringOpenAlertForward();
        };
        actions.showSetupWindow = [this] { showSetupWindow(); };
        statusBarController_ = std::make_unique<StatusBarController>(std::move(actions));
    };
    s.needsInstall = [] { return CLIInstaller::needsInstall(); };
    s.reportFailedAppUpdate = [] {
        // A swap cut short is finished or undone before the install reads the marker and
        // before the record is read; the left-over folders go off the main thread.
        if (const QString bundle = Bundle::bundlePath(); !bundle.isEmpty()) {
            const QStringList leftovers = AppSwapRecovery::settle(
                {AppSwapRecovery::applicationsDirFor(bundle),
                 CLIInstaller::currentUpdateMarkerPath(), AppUpdater::defaultFailureRecordPath()});
            if (!leftovers.isEmpty())
                dispatch::onGlobal(dispatch::Qos::Utility, [leftovers] {
                    for (const QString& folder : leftovers)
                        AppSwapRecovery::removeLeftover(folder);
                });
        }
        const QString record =
            AppUpdater::takeFailureRecord(AppUpdater::defaultFailureRecordPath());
        if (record.isEmpty())
            return;
        logLine("AppUpdater", "the last application update failed: " + record);
        // Posted, not run here, because the alert runs a loop of its own and would hold back the
        // remaining launch steps until it is answered.
        dispatch::onMain([record] {
            Alerts::run(
                {L10n::tr("update.progress.app_title"), "❌ " + record, {}, AlertStyle::Warning});
        });
    };
    s.recoverInterruptedUpdates = [] { UpdateRecovery::recoverAtStart(); };
    s.showInstallWindow = [this] { showInstallWindow(); };

    s.initConfigUpdate = [](Done done) {
        offMainThen(
            [] {
                // The result and any failure are ignored: the start goes on either way.
                CLIInstaller installer;
                installer.initConfig(false);
            },
            std::move(done));
    };
    s.storedApiKey = [](std::function<void(std::optional<QString>)> reply) {
        // The key is read inside the callback, once loading is over; read earlier, it could be
        // missing and a signed-in user would get the setup window.
        AuthManager::shared().whenLoaded([reply] { reply(AuthManager::shared().apiKey.get()); });
    };
    s.writeCredentialFiles = [](const QString& key, Done done) {
        offMainThen(
            [key] {
                AuthManager::writeAuthProfiles(key, Paths::providerBaseURL(), kProviderId);
                AuthManager::updateVantorixConfig(key);
            },
            std::move(done));
    };
    s.restoreGatewayToken = &AppDelegate::restoreGatewayTokenInBackground;
    s.restartGateway = [](bool silent) { GatewayManager::shared().restartGateway(silent); };
    s.startGuardian = &AppDelegate::startGuardianInBackground;
    s.showDashboard = [](const Activation& activation) { Dashboard::show(activation); };
    s.launchSkill = [](const QString& name) { SkillLauncher::shared().launch(name); };
    s.showSetupWindow = [this] { showSetupWindow(); };
    // Not Qt's own test: asked before a tray host runs, it would keep the icon off D-Bus.
    s.hasStatusArea = [this] {
        return statusBarController_ && statusBarController_->hasTrayHost();
    };
    s.isSignedIn = [] { return AuthManager::shared().isLoggedIn(); };
    s.triggerOnboarding = [] { OnboardingTrigger::triggerAsync(); };
    s.checkForUpdates = [] { VersionChecker::shared().checkForUpdates(); };
    s.startPeriodicCheck = [] { VersionChecker::shared().startPeriodicCheck(); };
    s.menuCheckForUpdates = [this] {
        // An update link can arrive on the move road, where no status bar controller is made.
        if (statusBarController_)
            statusBarController_->checkForUpdates();
    };

    s.startWatchdog = [] { GuardianWatchdog::shared().start(); };
    s.stopDashboard = [] { Dashboard::stop(); };
    s.stopLoginCallbackServer = [] { LoginCallbackServer::shared().stop(); };
    s.runLaunchctl = [](const QStringList& list) { return qv::runLaunchctl(list); };
    s.setGatewayStopped = [] { GatewayManager::shared().status.set(GatewayStatus::stopped); };
    s.stopGuardian = [] { GuardianManager::shared().stopGuardian(); };
    // Only asks the event loop to end and then returns, so code after a call to terminate still
    // runs.
    s.terminateProcess = [] { QApplication::exit(0); };
    return s;
}

// The first three steps run on every road. A copy outside the applications folder stops at the
// move prompt, before the gateway status, the login server and the status bar are started; the
// choice between installing and the normal flow comes after them.
void AppDelegate::applicationDidFinishLaunching() {
    call(steps_.installErrorReporter);
    call(steps_.initializeLanguage);
    call(steps_.createModelManager);
    if (steps_.isInApplicationsFolder && !steps_.isInApplicationsFolder()) {
        road_ = LaunchRoad::move;
        call(steps_.promptMoveToApplications);
        return;
    }
    call(steps_.activateRegular);
    call(steps_.startGatewayStatus);
    call(steps_.startLoginCallbackServer);
    call(steps_.createStatusBarController);
    call(steps_.scheduleURLSchemeRegistration);
    call(steps_.reportFailedAppUpdate);
    call(steps_.recoverInterruptedUpdates);
    // On this road the startup flow is not queued; finishInstall later signs out, opens the setup
    // window and restarts the gateway itself.
    if (steps_.needsInstall && steps_.needsInstall()) {
        road_ = LaunchRoad::install;
        call(steps_.showInstallWindow);
        return;
    }
    road_ = LaunchRoad::normal;
    dispatch::onMain([this] { runStartupFlow(); });
}

// Written from the last step to the first, because each closure captures the one that follows it.
// The order at run time is initConfigUpdate, storedApiKey, writeCredentialFiles,
// restoreGatewayToken, restartGateway, startGuardian, then the window, onboarding and the delayed
// checks. The key is read once and handed along the chain. An absent step is passed over and the
// chain goes on.
void AppDelegate::runStartupFlow() {
    // Each step starts when the previous one has finished; the main thread keeps serving
    // events while a step waits.
    auto afterGuardian = [this](std::optional<QString> key) {
        // The credential step above used the key as stored; the choice of window trims it.
        if (AuthManager::isLoggedIn(key))
            showDashboard({});
        else
            call(steps_.showSetupWindow);
        if (steps_.triggerOnboarding)
            dispatch::onGlobal(dispatch::Qos::Background, steps_.triggerOnboarding);
        // Held weakly: a delegate gone before its delayed steps (tests make many) is not used.
        const QPointer<AppDelegate> self(this);
        dispatch::onMainAfter(5.0, [this, self] {
            if (!self)
                return;
            call(steps_.checkForUpdates);
            call(steps_.startPeriodicCheck);
        });
        // Both delays count from the same moment, so the watchdog comes about 10 seconds after the
        // update check, not 15.
        dispatch::onMainAfter(15.0, [this, self] {
            if (!self)
                return;
            // Asked again, because the installation may have changed since launch; while one is
            // needed, the watchdog is not started.
            if (steps_.needsInstall && steps_.needsInstall())
                return;
            call(steps_.startWatchdog);
        });
    };
    auto afterCredentials = [this, afterGuardian](std::optional<QString> key) {
        // Comes after the configuration script, the credential files and the token restore, so the
        // restarted gateway can read what they wrote.
        if (steps_.restartGateway)
            steps_.restartGateway(false);
        if (!steps_.startGuardian) {
            afterGuardian(key);
            return;
        }
        const QPointer<AppDelegate> self(this);
        steps_.startGuardian([self, afterGuardian, key] {
            if (self)
                afterGuardian(key);
        });
    };
    // The gateway's token is put back at every start, signed in or not: the configuration
    // script leaves its own token there, which would shut the dashboard out.
    auto restoreToken = [this, afterCredentials](std::optional<QString> key) {
        if (steps_.restoreGatewayToken)
            steps_.restoreGatewayToken([afterCredentials, key] { afterCredentials(key); });
        else
            afterCredentials(key);
    };
    auto withKey = [this, restoreToken](std::optional<QString> key) {
        // No key means only that the credential files are left alone; the token restore, the
        // restart and the guardian still follow.
        if (!key || key->isEmpty() || !steps_.writeCredentialFiles) {
            restoreToken(key);
            return;
        }
        steps_.writeCredentialFiles(*key, [restoreToken, key] { restoreToken(key); });
    };
    auto readKey = [this, withKey] {
        if (steps_.storedApiKey)
            steps_.storedApiKey(withKey);
        else
            withKey(std::nullopt);
    };
    if (steps_.initConfigUpdate)
        steps_.initConfigUpdate(readKey);
    else
        readKey();
}

void AppDelegate::openURLs(const QList<QUrl>& urls, const Activation& activation) {
    for (const QUrl& url : urls)
        handleURL(url, activation);
}

// The link's host chooses the action: update, dashboard or skill. Another scheme is ignored;
// another host is logged and then ignored. QUrl lower-cases scheme and host, so an exact
// comparison is enough.
void AppDelegate::handleURL(const QUrl& url, const Activation& activation) {
    if (url.scheme() != "quorvane")
        return;
    const QString host = url.host();
    logLine("AppDelegate", "open quorvane://" + host);
    if (host == "update") {
        call(steps_.activateApplication);
        dispatch::onMainAfter(0.3, [self = QPointer<AppDelegate>(this)] {
            if (self)
                self->triggerUpdateCheck();
        });
        return;
    }
    if (host == "dashboard") {
        call(steps_.activateApplication);
        showDashboard(activation);
        return;
    }
    if (host == "skill") {
        const QString name = skillName(url);
        // A link with no usable name does not even bring the application forward.
        if (name.isEmpty())
            return;
        call(steps_.activateApplication);
        if (steps_.launchSkill)
            steps_.launchSkill(name);
    }
}

// The host is not part of the path, so /use/my%20skill gives the pieces use and my%20skill, and
// the result is "my skill". Splitting happens before decoding, so an encoded slash stays inside
// its piece: /use/a%2Fb yields a/b. Pieces after the second are ignored; a missing name or a first
// piece other than use gives an empty string.
QString AppDelegate::skillName(const QUrl& url) {
    const QStringList pieces = url.path(QUrl::FullyEncoded).split('/', Qt::SkipEmptyParts);
    if (pieces.size() < 2 || QUrl::fromPercentEncoding(pieces[0].toUtf8()) != "use")
        return {};
    return QUrl::fromPercentEncoding(pieces[1].toUtf8());
}

void AppDelegate::triggerUpdateCheck() {
    call(steps_.menuCheckForUpdates);
}

// Tries three things in order: a visible dashboard, then a visible window that is not minimized,
// then opening the setup window or the dashboard. The result is true on each path.
bool AppDelegate::applicationShouldHandleReopen(const Activation& activation) {
    // A reopen activates the application, and so brings its windows forward: the dashboard's
    // (its process draws it) with the user's activation, covered or not, else its own.
    if (Dashboard::windowState().visible) {
        showDashboard(activation);
        return true;
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && !widget->isMinimized()) {
            call(steps_.activateApplication);
            return true;
        }
    }
    // Without a status area no menu leads back to the sign-in; the setup window does.
    const bool noStatusArea = steps_.hasStatusArea && !steps_.hasStatusArea();
    // An absent hasStatusArea counts as having one, an absent isSignedIn as signed out. A
    // signed-out user who has a status area gets the dashboard, since the menu offers the sign-in.
    if (noStatusArea && !(steps_.isSignedIn && steps_.isSignedIn()))
        call(steps_.showSetupWindow);
    else
        showDashboard(activation);
    return true;
}

void AppDelegate::showDashboard(const Activation& activation) {
    if (steps_.showDashboard)
        steps_.showDashboard(activation);
}

void AppDelegate::terminate() {
    shutdownServices();
    call(steps_.terminateProcess);
}

// Does its work once; the flag is set before the first stop, so a call made while stopping returns
// at once. It is also reached from the move road, where the login server and the status bar were
// not started, so the stop steps have to cope with that.
void AppDelegate::shutdownServices() {
    if (shutDown_)
        return;
    shutDown_ = true;
    logLine("AppDelegate", "shutdownServices");
    call(steps_.stopDashboard);
    call(steps_.stopLoginCallbackServer);
    if (steps_.runLaunchctl)
        steps_.runLaunchctl({"launchctl", "stop", Paths::mainPlistLabel()});
    call(steps_.setGatewayStopped);
    call(steps_.stopGuardian);
}

void AppDelegate::showInstallWindow() {
    installWindow_ = std::make_unique<InstallWindow>(
        std::make_unique<CLIInstaller>(),
        [this](const std::optional<QUrl>&) { onInstallComplete(); });
    installWindow_->show();
    activateIgnoringOtherApps(installWindow_.get());
}

void AppDelegate::onInstallComplete() {
    // Called from the install window's own callback, while finishInstall closes that window, so
    // the work is posted instead of done inside the callback.
    dispatch::onMain([this] { finishInstall(); });
}

void AppDelegate::finishInstall() {
    if (installWindow_)
        installWindow_->close();
    // The sign-out precedes the setup window, which is told at creation whether a user is signed
    // in.
    AuthManager::shared().logout();
    showSetupWindow();
    // Holds the delegate by a plain pointer, so the delegate must live until this job has run.
    dispatch::onGlobal(dispatch::Qos::Utility, [this] {
        if (steps_.restartGateway)
            steps_.restartGateway(true);
    });
}

void AppDelegate::startGuardianInBackground(LaunchSteps::Done done) {
    // Its pauses and the launch agent's commands would hold the interface for seconds.
    offMainThen([] { GuardianManager::shared().startGuardian(); }, std::move(done));
}

void AppDelegate::restoreGatewayTokenInBackground(LaunchSteps::Done done) {
    offMainThen([] { GatewayManager::restoreGatewayToken(); }, std::move(done));
}

// A visible setup window is brought forward as it is. A closed one is replaced, so the new window
// gets the current sign-in state.
void AppDelegate::showSetupWindow() {
    logLine("AppDelegate", "showSetupWindow");
    if (setupWindow_ && setupWindow_->isVisible()) {
        activateIgnoringOtherApps(setupWindow_.get());
        return;
    }
    setupWindow_ = std::make_unique<SetupWindow>(AuthManager::shared().isLoggedIn());
    setupWindow_->show();
    activateIgnoringOtherApps(setupWindow_.get());
}

void AppDelegate::tellKeyNotRemembered(const QString& reason) {
    // The cast gives null both for no window and for a window of another type; either way the
    // alert below is used.
    if (auto* setup = dynamic_cast<SetupWindow*>(setupWindow_.get());
        setup != nullptr && setup->isVisible()) {
        setup->showKeyNotRemembered(reason);
        return;
    }
    // Not inside the notification's delivery: the alert runs a loop of its own.
    dispatch::onMain([reason] {
        Alerts::run({L10n::tr("setup.not_remembered_title"),
                     L10n::tr("setup.not_remembered_desc") + "\n\n" + reason,
                     {L10n::tr("alert.ok")},
                     AlertStyle::Warning});
    });
}

void AppDelegate::promptMoveToApplications() {
    const QString source = Bundle::bundlePath();
    const QString target = ApplicationMover::targetFor(source, QDir::homePath());
    // The exists test follows links, so a dangling link at the target reports false; isSymLink
    // catches it, and it counts as an old version.
    const bool hasOldVersion = QFileInfo::exists(target) || QFileInfo(target).isSymLink();
    showMoveToApplicationsWindow(hasOldVersion,
                                 [this, source, target] { moveToApplications(source, target); });
}

void AppDelegate::showMoveToApplicationsWindow(bool hasOldVersion, std::function<void()> onReady) {
    const QString target = ApplicationMover::targetFor(Bundle::bundlePath(), QDir::homePath());
    UpdateProgressView::Actions actions;
    // Only the installed copy's own processes, found by what they execute.
    actions.stopInstalledCopy = [target] {
        const int stopped = ExecutableProcesses::terminate(target + "/Contents/MacOS/Quorvane");
        if (stopped > 0)
            logLine("AppDelegate", "asked " + QString::number(stopped) +
                                       " process(es) of the installed copy to quit");
    };
    actions.unloadLaunchAgent = [] {
        const QString plist = Paths::launchAgentPlistPath();
        if (QFileInfo::exists(plist))
            qv::runLaunchctl({"launchctl", "unload", plist});
    };
    // Shares the member with the install window, as one launch takes either the move road or the
    // install road.
    installWindow_ = std::make_unique<MoveToApplicationsWindow>(hasOldVersion, std::move(onReady),
                                                                std::move(actions));
    installWindow_->show();
    activateIgnoringOtherApps(installWindow_.get());
}

// Replaces the installed copy with this one, starts it from its new place and quits. When
// replacing fails, the user sees the reason and the application quits without starting anything.
void AppDelegate::moveToApplications(const QString& source, const QString& target) {
    const QString executable = target + "/Contents/MacOS/Quorvane";
    // If the application already is the target bundle, replacing it would mean copying it over
    // itself; it is only started again.
    if (!ApplicationMover::isSameBundle(source, target)) {
        if (const auto failure = ApplicationMover::replace(source, target)) {
            logLine("AppDelegate", "move to Applications failed: " + *failure);
            AlertSpec alert;
            alert.messageText = L10n::tr("alert.install_failed");
            alert.informativeText = L10n::tr("alert.install_failed_msg");
            alert.informativeText.replace("%@", *failure);
            alert.buttons = {L10n::tr("alert.ok")};
            alert.style = AlertStyle::Critical;
            Alerts::run(alert);
            terminate();
            // The call above returns, so without this the code below would go on to start the
            // target.
            return;
        }
        // Quarantine marks do not exist here; nothing to clear.
    }
    // A failed start is only logged; this copy quits all the same.
    if (!ProcessRunner::openApplication(executable))
        logLine("AppDelegate", "could not start " + executable);
    terminate();
}

} // namespace qv
