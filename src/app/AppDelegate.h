#pragma once

#include "platform/Activation.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class StatusBarController;

// The components the launch drives, one entry per step. A step whose component does not
// exist yet is left empty and skipped; tests put recorders in every slot.
struct LaunchSteps {
    using Done = std::function<void()>;

    std::function<void()> installErrorReporter;
    std::function<void()> initializeLanguage;
    std::function<void()> createModelManager;
    std::function<bool()> isInApplicationsFolder;
    std::function<void()> promptMoveToApplications;
    std::function<void()> activateRegular;
    // The gateway's status poll, whose first probe the tray's first status waits for.
    std::function<void()> startGatewayStatus;
    std::function<void()> startLoginCallbackServer;
    std::function<void()> createStatusBarController;
    std::function<void()> scheduleURLSchemeRegistration;
    // Settles an application update's swap that was cut short, then says so when the swap
    // failed after the last run quit.
    std::function<void()> reportFailedAppUpdate;
    // Undoes or finishes a runtime or skills update a kill cut short, and removes what it
    // left; before the install decision and the gateway's restart, which rely on the runtime.
    std::function<void()> recoverInterruptedUpdates;
    std::function<bool()> needsInstall;
    std::function<void()> showInstallWindow;

    // URL routes.
    std::function<void()> activateApplication;
    // The menu's update check (the "update" route); empty while the menu offers none.
    std::function<void()> menuCheckForUpdates;
    std::function<void(const QString& skillName)> launchSkill;

    // The start-up task; asynchronous steps call `done` on the main thread.
    std::function<void(Done)> initConfigUpdate;
    std::function<void(std::function<void(std::optional<QString>)>)> storedApiKey;
    std::function<void(const QString& apiKey, Done)> writeCredentialFiles;
    // Blocking file work: runs off the main thread and calls `done` on it.
    std::function<void(Done)> restoreGatewayToken;
    std::function<void(bool silent)> restartGateway;
    // Waits out the guardian's pauses and its launch agent: off the main thread, then `done`
    // on it.
    std::function<void(Done)> startGuardian;
    // With the user's activation when a later launch handed one over.
    std::function<void(const Activation&)> showDashboard;
    std::function<void()> showSetupWindow;
    // Reopen: whether the desktop shows a status area (with the menu's sign-in item), and
    // whether an account is signed in.
    std::function<bool()> hasStatusArea;
    std::function<bool()> isSignedIn;
    std::function<void()> triggerOnboarding;
    std::function<void()> checkForUpdates;
    std::function<void()> startPeriodicCheck;
    std::function<void()> startWatchdog;

    // Quit. The dashboard's process goes first: while it holds a connection to the gateway,
    // the gateway's stop waits for it.
    std::function<void()> stopDashboard;
    std::function<void()> stopLoginCallbackServer;
    std::function<int(const QStringList&)> runLaunchctl;
    std::function<void()> setGatewayStopped;
    std::function<void()> stopGuardian;
    std::function<void()> terminateProcess;
};

enum class LaunchRoad { none, move, install, normal };

// Brings the application's components up at launch and takes one of three roads (move into
// Applications, install the runtime, or start normally), routes URLs and reopens, and runs
// the quit sequence exactly once, whichever way the application is asked to quit.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // Production wiring of every step to the application's components.
    AppDelegate();
    explicit AppDelegate(LaunchSteps steps);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    void runStartupFlow();
    // `activation`: what the launch that handed the URLs (or the reopen) over was given by
    // whoever started it; the dashboard comes forward with it.
    void openURLs(const QList<QUrl>& urls, const Activation& activation = {});
    void handleURL(const QUrl& url, const Activation& activation = {});
    void triggerUpdateCheck();
    bool applicationShouldHandleReopen(const Activation& activation = {});
    // The production token-restore step: `GatewayManager::restoreGatewayToken` on a utility
    // thread, then `done` on the main thread.
    static void restoreGatewayTokenInBackground(LaunchSteps::Done done);
    // The production guardian step: `GuardianManager::startGuardian` on a utility thread,
    // then `done` on the main thread.
    static void startGuardianInBackground(LaunchSteps::Done done);
    // The quit path: runs `shutdownServices` once and ends the process with status 0.
    void terminate();
    void shutdownServices();

    void showInstallWindow();
    void onInstallComplete();
    void finishInstall();
    void showSetupWindow();
    // A sign-in the secure store would not keep: said in the setup window while it shows,
    // else in an alert.
    void tellKeyNotRemembered(const QString& reason);

    // The move road: the copy into the home folder's Applications folder.
    void promptMoveToApplications();
    void showMoveToApplicationsWindow(bool hasOldVersion, std::function<void()> onReady);
    void moveToApplications(const QString& source, const QString& target);

    LaunchRoad road() const { return road_; }
    StatusBarController* statusBarController() const { return statusBarController_.get(); }
    QWidget* setupWindow() const { return setupWindow_.get(); }
    QWidget* installWindow() const { return installWindow_.get(); }
    // The "skill" route's name: path pieces split first, then percent-decoded, so an encoded
    // slash stays inside its piece. Empty when the URL names no skill.
    static QString skillName(const QUrl& url);

private:
    using Done = LaunchSteps::Done;
    LaunchSteps productionSteps();
    void showDashboard(const Activation& activation);

    LaunchSteps steps_;
    LaunchRoad road_ = LaunchRoad::none;
    bool shutDown_ = false;
    std::unique_ptr<StatusBarController> statusBarController_;
    std::unique_ptr<QWidget> installWindow_;
    std::unique_ptr<QWidget> setupWindow_;
};

} // namespace qv
