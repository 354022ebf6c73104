#pragma once

#include "menu/TrayHostWatcher.h"
#include "platform/Alerts.h"
#include "platform/HttpClient.h"
#include "runtime/GatewayManager.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace qv {

// The application's item in the desktop's tray and the menu under it: gateway status,
// dashboard, sign-in, the account (user, balance, recharge, invite, model), restart,
// version, language and quit. Items are found again by tag in the current menu, which every
// language change replaces.
class StatusBarController : public QObject {
    Q_OBJECT
public:
    static constexpr int tagStatus = 100;
    static constexpr int tagDashboard = 101;
    static constexpr int tagLogin = 200;
    static constexpr int tagUsername = 201;
    static constexpr int tagBalance = 202;
    static constexpr int tagInvite = 203;
    static constexpr int tagLogout = 204;
    static constexpr int tagRecharge = 205;
    static constexpr int tagModel = 206;
    static constexpr int tagUpdate = 300;
    static constexpr int tagCheckUpdate = 301;
    // How long the update items wait for the dashboard to show before going on anyway.
    static constexpr double dashboardWaitSeconds = 2.0;
    static constexpr double balanceInterval = 60;

    // Actions the menu triggers; the application wires them to its components. Empty ones
    // are skipped.
    struct Actions {
        std::function<void()> openDashboard;
        std::function<void()> openLogin;
        std::function<void()> restartGateway;
        std::function<void()> quit;
        std::function<void(const QString& modelId)> selectModel;
        std::function<void(const QUrl&)> openURL;
        // A page whose address carries a secret (the recharge page with the key): it must
        // reach the browser without showing on a command line.
        std::function<void(const QUrl&)> openSecretPage;
        std::function<void(const QString& event, const QVariantMap& params)> trackEvent;
        // The update checker's manual check (the completion gets whether an update was
        // offered and, when the check could not be made, why) and its alert for an offer
        // already published.
        std::function<void(std::function<void(bool found, const QString& failure)>)>
            checkForUpdatesManually;
        std::function<void()> showAvailableUpdate;
        // Brings an open update alert to the front; false when none is open.
        std::function<bool()> bringOpenUpdateAlertForward;
        // The setup window; signed in, it opens in its re-authentication state.
        std::function<void()> showSetupWindow;
    };

    // Where the account requests go; the defaults are the deployment's service.
    struct Service {
        QString apiBaseURL;
        QString webBaseURL;
        std::function<void(const QUrl&, const HttpClient::Headers&, double, HttpClient::Completion)>
            httpGet;
        static Service deployment();
    };

    explicit StatusBarController(Actions actions, QObject* parent = nullptr);
    StatusBarController(Actions actions, Service service, QObject* parent = nullptr);
    ~StatusBarController() override;

    QMenu* menu() const { return menu_.get(); }
    QAction* itemWithTag(int tag) const;
    // The tray icon; none until the desktop has a tray host for it.
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    // Whether the desktop shows the tray icon now (a tray host runs).
    bool hasTrayHost() const { return statusItem_ && trayHost_.hostPresent(); }
    bool balanceTimerRunning() const { return balanceTimer_ && balanceTimer_->isActive(); }
    QString inviteUrl() const { return inviteUrl_; }

    void buildMenu();
    void updateStatusLine(GatewayStatus status);
    void updateLoginState();
    void updateModelItem();
    void fetchBalance();
    void refreshBalance();
    void copyInviteText();
    void openRechargePage();

    static QString maskedUsername(const QString& username);

    // The check-for-updates item's action, also reached through "quorvane://update".
    void checkForUpdates();
    void onUpdateMenuItemClicked();
    // Outside text in a menu title: "&" would start a mnemonic.
    static QString menuText(const QString& text);

    // The balance line's argument for a reply, and whether it was a success.
    struct BalanceAnswer {
        enum class Kind { network, unreadable, success, serviceError } kind;
        QString balance;
        QString todayUsed;
        QString errorText;
        // The service answered 401: it no longer takes the key it was sent.
        bool keyRefused = false;
    };
    static BalanceAnswer parseBalanceReply(const HttpReply& reply);
    static QString balanceTitle(const BalanceAnswer& answer);
    static std::optional<QString> parseInviteCode(const HttpReply& reply);

private:
    void configureButton();
    void showStatusItem();
    void setTrayIcon(const QIcon& icon);
    void observeGatewayStatus();
    void observeCredentials();
    void observeModels();
    void applyCredentials();
    void startBalanceTimer();
    void handleBalanceResponse(const HttpReply& reply, const QByteArray& sentAuthorization);
    void updateLoginItem();
    void requestInviteCode();
    void fillModelSubmenu(QMenu* submenu);
    void track(const QString& event, const QVariantMap& params = {});
    void showUpdateItem(const QString& version, int kind);
    void removeUpdateItem();
    void finishManualUpdateCheck(bool found, const QString& failure);
    // An update alert of the checker's, or a manual check's result alert, is open: it comes
    // to the front and the caller starts nothing of its own.
    bool bringOpenUpdateAlertForward() const;
    // Runs a manual check's result alert unless one of the same kind is open (then that one
    // comes forward); none when it did not run.
    std::optional<int> runCheckResultAlert(const QString& kind, const AlertSpec& spec);
    // Runs `then` once a window titled with "Dashboard" is visible (the dashboard's, as its
    // process reports it, or one of the application's), or at `deadline`.
    void waitForDashboardThenRun(qint64 deadlineMs, std::function<void()> then);
    QAction* addItem(const QString& title, int tag, const QString& key,
                     std::function<void()> action);

    Actions actions_;
    Service service_;
    TrayHostWatcher trayHost_;
    // Made once a tray host is there (see TrayHostWatcher); the icon it shows is kept apart.
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    QIcon trayIcon_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QTimer> balanceTimer_;
    QString inviteUrl_;
    bool inviteRequestInFlight_ = false;
    // The service refused the stored key: the sign-in item shows although a key is stored.
    bool keyRefused_ = false;
    bool subscribing_ = false;
    // Set once the credentials were applied, so the deferred first application is not a second.
    bool credentialsApplied_ = false;
    // The kinds of manual check result alerts open now ("could not check", "up to date").
    QStringList openCheckResultAlerts_;
    // Only the answer to the latest balance request is shown; an older one may be for another key.
    quint64 balanceRequest_ = 0;
    Observable<GatewayStatus>::Token statusToken_ = 0;
    Observable<int>::Token heldPortToken_ = 0;
};

} // namespace qv
