#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

class QProgressBar;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace qv {

class DashboardPage;
class DashboardWindow;
class StartingPlaceholder;

// The dashboard: the main gateway's control interface in a web view under the information
// bar. One controller owns the window for the life of the process; the window is never
// closed, only miniaturised. Main thread only.
class DashboardWindowController : public QObject {
    Q_OBJECT
public:
    // The product's one controller, created on first use and kept until the quit path
    // releases it, before the application object goes.
    static DashboardWindowController& shared();
    static void releaseShared();

    // `gatewayToken` goes into the dashboard URL and the page's local storage, and only when
    // it is well formed. The product uses `shared()`; tests build their own.
    explicit DashboardWindowController(QString gatewayToken);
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

    QWidget* window() const;
    QString windowTitle() const;
    QWebEngineView* webView() const;
    QWidget* infoBar() const;
    QProgressBar* progressBar() const;
    QWidget* startingPlaceholder() const;

private:
    void setupLayout();
    void showStartingPlaceholder();
    void removeStartingPlaceholder();
    void probeGateway(int waitedMs, std::function<void(const QUrl&)> done);
    void loadPage(const QUrl& url);
    void navigationStarted();
    void navigationFinished(bool ok);
    void pageTitleChanged();
    void windowMinimizedChanged(bool minimized);
    void saveGeometry();

    const QString token_;
    const bool tokenUsable_;
    // Declared before the window so that the window's page goes first when this is destroyed.
    std::unique_ptr<QWebEngineProfile> profile_;
    std::unique_ptr<DashboardWindow> window_;
    QWebEngineView* webView_ = nullptr;
    DashboardPage* page_ = nullptr;
    QWidget* infoBar_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QPointer<StartingPlaceholder> startingPlaceholder_;
    QTimer* loadTimeout_ = nullptr;
    std::deque<std::function<void()>> pendingChatPageCallbacks_;
    // Bumped on every miniaturise and restore, so a stale discard does not fire.
    quint64 lifecycleGeneration_ = 0;
};

} // namespace qv
