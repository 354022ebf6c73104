#pragma once

#include "dashboard/DashboardEnvironment.h"
#include "dashboard/DashboardWindow.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class QWebChannel;
class QWebEngineNewWindowRequest;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace qv {

class ApplicationSchemeHandler;
class BellButton;
class DashboardPage;
class GatewayRestartOverlay;
class InfoBarButton;
class ModelProgressPanel;
class SkillMessageHandlerPlaceholder;
class StartingPlaceholder;
struct Notification;
struct ScriptMessage;

// The dashboard: the main gateway's control interface in a web view under the information
// bar. One controller owns the window for the life of the process; the window is never
// closed, only miniaturised. Main thread only.
class DashboardWindowController : public QObject {
    Q_OBJECT
public:
    // The product's one controller, created on first use and kept until the quit path
    // releases it, before the application object goes. `window`: as for the constructor.
    static DashboardWindowController& shared(std::unique_ptr<DashboardWindow> window = {});
    static void releaseShared();

    // The dashboard's window, untitled, at its saved place (else centred), not shown yet.
    static std::unique_ptr<DashboardWindow> makeWindow();

    // `gatewayToken` goes into the dashboard URL and the page's local storage, and only when
    // it is well formed. `window`, from `makeWindow` and possibly already on screen while the
    // web engine starts, becomes the dashboard's window; without one a new one is made. The
    // product uses `shared()` with the application's components; tests build their own.
    DashboardWindowController(QString gatewayToken, DashboardEnvironment environment,
                              std::unique_ptr<DashboardWindow> window = {});
    ~DashboardWindowController() override;
    DashboardWindowController(const DashboardWindowController&) = delete;
    DashboardWindowController& operator=(const DashboardWindowController&) = delete;

    // Restores a miniaturised window; raises a visible one that holds a page and re-injects
    // the token; otherwise shows the window, waits for the gateway and loads the dashboard.
    void showDashboard();

    // Calls `done` on the main thread with the dashboard URL once the gateway answers, or
    // after 30 failed probes.
    void waitForGateway(std::function<void(const QUrl&)> done);
    // Probes the gateway root off the main thread; `done` gets the answer on the main thread.
    void isGatewayReady(std::function<void(bool)> done);
    QUrl dashboardURL() const;
    // Writes the token into the control interface's local storage; pages of any other origin
    // are left alone.
    void injectGatewayToken();

    bool isOnChatPage() const;
    static bool isChatPageURL(const QUrl& url);
    // Runs `callback` now when the chat page is showing, else queues it and loads the
    // dashboard; queued callbacks run once, after a navigation lands on the chat page.
    void runOnChatPage(std::function<void()> callback);
    void firePendingChatPageCallbacks();

    void goHome();
    void reloadWhenGatewayReady();

    // Links and script messages.
    void handleScriptMessage(const ScriptMessage& message);
    // Installs the link listener in a finished page of http or https where it is missing.
    void verifyLinkInterceptor();
    // Whether a navigation may go on. A frame's own navigation to a "quorvane" URL stops
    // here; the page's goes on to the scheme handler, which ends it.
    bool decideNavigationPolicy(const QUrl& url, bool isMainFrame);
    // A request for a "quorvane" URL reached the scheme handler: routed only when it is a
    // navigation of the page asked for by a trusted document inside a trusted page.
    void handleApplicationRequest(const QUrl& url, const QUrl& initiator);
    void openNewWindowInPlace(QWebEngineNewWindowRequest& request);
    void openNewWindowInPlace(const QUrl& url);
    // Script messages are taken from the gateway's pages and from the web site's only.
    bool isTrustedOrigin(const QUrl& url) const;

    // The information bar's actions.
    void openSkillsMarket();
    void openRecharge();
    void openInvite();
    void openChannelPanel(QWidget* anchor);
    void openMessageBox(QWidget* anchor);
    void triggerSelfRepair();
    // The share text: the invitation link, or the web site's root without one.
    static QString inviteText(const QString& inviteUrl, const QString& webBaseURL);

    // The texts of the bar, its tooltips and the covers on the window, in `language` from now
    // on: the user chose another in the menu while the dashboard runs.
    void setLanguage(const QString& language);
    const QString& language() const { return language_; }

    // The model menu and the model switch's progress.
    void updateModelButtonTitle(const QString& modelId);
    // The usage tag shown beside a model id in the menu; empty when it has none.
    static QString modelTag(const QString& modelId);
    std::unique_ptr<QMenu> makeModelMenu();
    void showModelMenu();
    void selectModel(const QVariant& modelId);
    void onModelSwitchProgress(const QVariantMap& userInfo);

    // The restart overlay.
    void onGatewayWillRestart(const QVariantMap& userInfo);
    void showGatewayRestartOverlay(int seconds);
    void startRestartCountdown(int seconds);
    void tickRestartCountdown();
    void onGatewayDidRestart();

    QWidget* window() const;
    QString windowTitle() const;
    QWebEngineView* webView() const;
    QWidget* infoBar() const;
    QProgressBar* progressBar() const;
    QWidget* startingPlaceholder() const;
    // The probe sent at construction has its answer, and a show in this turn may take it.
    bool firstProbeAnswered() const;
    QPushButton* modelButton() const;
    QLabel* balanceLabel() const { return balanceLabel_; }
    QLabel* todayLabel() const { return todayLabel_; }
    BellButton* bellButton() const { return bellButton_; }
    InfoBarButton* channelButton() const { return channelButton_; }
    QWidget* modelProgressPanel() const;
    QWidget* gatewayRestartOverlay() const;
    bool restartCountdownRunning() const;
    // Whether the page has been discarded since the window was last miniaturised.
    bool isDiscarded() const;

signals:
    // The miniaturised window's page has been discarded.
    void pageDiscarded();
    // The window was shown, hidden, miniaturised, restored or retitled.
    void windowAppearanceChanged();

private:
    QWidget* makeInfoBar();
    // The text of `key` in the dashboard's language.
    QString text(const QString& key) const;
    void showBalance(const QString& balance);
    void showTodayUsed(const QString& used);
    InfoBarButton* makeIconButton(const QString& glyph, const QString& toolTip);
    void bindUserInfo();
    void track(const QString& event, const QVariantMap& params = {}) const;
    void observeNotifications();
    void closeModelProgressPanel();
    void showModelProgressPanel(const QString& message);
    void setupLayout();
    void showStartingPlaceholder();
    void removeStartingPlaceholder();
    void probeGateway(int waitedMs, std::function<void(const QUrl&)> done);
    void loadPage(const QUrl& url);
    // Looks at who listens on the gateway's port while the page shows the gateway's interface
    // or the line that another user's process holds the port.
    void watchGatewayPort();
    void navigationStarted();
    void navigationFinished(bool ok);
    void pageTitleChanged();
    void windowMinimizedChanged(bool minimized);
    void saveGeometry();

    const QString token_;
    const bool tokenUsable_;
    DashboardEnvironment env_;
    QString language_;
    // Declared before the window so that the window's page goes first when this is destroyed.
    std::unique_ptr<QWebEngineProfile> profile_;
    ApplicationSchemeHandler* schemeHandler_ = nullptr;
    std::unique_ptr<DashboardWindow> window_;
    QWebEngineView* webView_ = nullptr;
    DashboardPage* page_ = nullptr;
    QWidget* infoBar_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPointer<StartingPlaceholder> startingPlaceholder_;
    std::unique_ptr<SkillMessageHandlerPlaceholder> messageHandler_;
    QWebChannel* channel_ = nullptr;
    InfoBarButton* modelButton_ = nullptr;
    InfoBarButton* rechargeButton_ = nullptr;
    InfoBarButton* inviteButton_ = nullptr;
    QLabel* balanceLabel_ = nullptr;
    QLabel* todayLabel_ = nullptr;
    InfoBarButton* channelButton_ = nullptr;
    BellButton* bellButton_ = nullptr;
    std::unique_ptr<ModelProgressPanel> modelProgressPanel_;
    QPointer<GatewayRestartOverlay> gatewayRestartOverlay_;
    QTimer* gatewayRestartCountdownTimer_ = nullptr;
    int restartSecondsLeft_ = 0;
    QTimer* loadTimeout_ = nullptr;
    QTimer* portWatch_ = nullptr;
    // The page shows the line that another user's process holds the gateway's port.
    bool showingHeldLine_ = false;
    bool portCheckRunning_ = false;
    std::deque<std::function<void()>> pendingChatPageCallbacks_;
    // The first probe goes out before the web engine starts, which takes most of the first
    // show; a show in the same turn waits for its answer rather than probing once more.
    struct FirstProbe;
    std::shared_ptr<FirstProbe> firstProbe_;
    // The model switch's error alert is open: a second error does not stack another.
    bool switchErrorShowing_ = false;
    // Navigations to "quorvane" URLs let through to the scheme handler, oldest first.
    std::deque<QUrl> awaitedRequests_;
    // Bumped on every miniaturise and restore, so a stale discard does not fire.
    quint64 lifecycleGeneration_ = 0;
    bool discarded_ = false;
};

} // namespace qv
