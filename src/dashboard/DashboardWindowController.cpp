#include "dashboard/DashboardWindowController.h"

#include "app/Paths.h"
#include "dashboard/DashboardPage.h"
#include "dashboard/DashboardWindow.h"
#include "dashboard/StartingPlaceholder.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/UserDefaults.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <utility>

namespace qv {

namespace {

const QString kTag = QStringLiteral("DashboardWindowController");
const QString kGeometryKey = QStringLiteral("DashboardWindow");
const QString kProfileName = QStringLiteral("quorvane-dashboard");

constexpr int kInitialWidth = 1200;
constexpr int kInitialHeight = 820;
constexpr double kProbeTimeoutSeconds = 1.5;
constexpr double kProbePauseSeconds = 0.5;
constexpr int kProbePauseMs = 500;
// With a 500-ms step this allows 30 probes.
constexpr int kWaitBudgetMs = 14500;
constexpr double kLoadTimeoutSeconds = 60.0;
// A miniaturised dashboard gives its renderer memory back after this long.
constexpr double kDiscardAfterSeconds = 300.0;
constexpr int kProgressSteps = 1000;

QString gatewayOrigin() {
    return Paths::gatewayBaseURL().toString(QUrl::StripTrailingSlash);
}

bool isGatewayOrigin(const QUrl& url) {
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
           url.port() == Paths::mainPort;
}

// The token is 48 hex digits (checked by the caller), so it needs no escaping. The script
// checks the origin itself as well: the document may have changed since the URL was read.
QString tokenSnippet(const QString& token) {
    return QStringLiteral("(function () {\n"
                          "  try {\n"
                          "    if (location.origin !== '%1') return;\n"
                          "    var key = 'vantorix.control.settings.v1';\n"
                          "    var raw = localStorage.getItem(key);\n"
                          "    var settings = raw !== null ? JSON.parse(raw) : {};\n"
                          "    if (settings.token !== '%2') {\n"
                          "      settings.token = '%2';\n"
                          "      localStorage.setItem(key, JSON.stringify(settings));\n"
                          "    }\n"
                          "  } catch (e) {}\n"
                          "})();")
        .arg(gatewayOrigin(), token);
}

} // namespace

namespace {

// The web engine must be torn down while the application object still exists: the quit
// path releases the controller; static destruction, which runs later, never deletes it.
struct SharedController {
    std::unique_ptr<DashboardWindowController> controller;
    ~SharedController() { (void)controller.release(); }
};

SharedController& sharedController() {
    static SharedController holder;
    return holder;
}

} // namespace

DashboardWindowController& DashboardWindowController::shared() {
    auto& holder = sharedController();
    if (!holder.controller)
        holder.controller = std::make_unique<DashboardWindowController>(Paths::mainToken());
    return *holder.controller;
}

void DashboardWindowController::releaseShared() {
    sharedController().controller.reset();
}

DashboardWindowController::DashboardWindowController(QString gatewayToken)
    : token_(std::move(gatewayToken)), tokenUsable_(InstallationTokens::isWellFormed(token_)) {
    // A named profile keeps the control interface's local storage and cookies across runs.
    profile_ = std::make_unique<QWebEngineProfile>(kProfileName);
    profile_->setPersistentStoragePath(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quorvane/" +
        kProfileName);
    profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                           "/Quorvane/" + kProfileName);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);

    window_ = std::make_unique<DashboardWindow>();
    window_->setWindowTitle(QString());
    window_->setMinimumSize(700, 500);
    window_->resize(kInitialWidth, kInitialHeight);
    const QByteArray savedGeometry = UserDefaults::standard().value(kGeometryKey).toByteArray();
    if (savedGeometry.isEmpty() || !window_->restoreGeometry(savedGeometry)) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window_->move(screen->availableGeometry().center() - window_->rect().center());
    }

    setupLayout();

    // The web engine has no per-request time-out; a load of ours that runs too long is stopped.
    loadTimeout_ = new QTimer(this);
    loadTimeout_->setSingleShot(true);
    connect(loadTimeout_, &QTimer::timeout, this, [this] { webView_->stop(); });

    connect(window_.get(), &DashboardWindow::minimizedChanged, this,
            &DashboardWindowController::windowMinimizedChanged);
    connect(window_.get(), &DashboardWindow::geometryChanged, this,
            &DashboardWindowController::saveGeometry);
}

DashboardWindowController::~DashboardWindowController() {
    // Tear the page down while every member is still whole, and hear nothing from it on the way.
    QObject::disconnect(page_, nullptr, this, nullptr);
    QObject::disconnect(window_.get(), nullptr, this, nullptr);
    window_.reset();
}

void DashboardWindowController::setupLayout() {
    auto* grid = new QGridLayout(window_.get());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    auto* body = new QWidget(window_.get());
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    infoBar_ = new QWidget(body);
    infoBar_->setObjectName("infoBar");
    infoBar_->setFixedHeight(44);

    progressBar_ = new QProgressBar(body);
    progressBar_->setObjectName("progressBar");
    progressBar_->setRange(0, kProgressSteps);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(2);
    // The bar keeps its band while hidden, so the page does not jump on every load.
    QSizePolicy policy = progressBar_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    progressBar_->setSizePolicy(policy);
    progressBar_->hide();

    webView_ = new QWebEngineView(body);
    page_ = new DashboardPage(profile_.get(), webView_);
    // A failed load shows nothing rather than the engine's error page (whose title would
    // otherwise become the window's); the home button is the way to try again.
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    webView_->setPage(page_);

    column->addWidget(infoBar_);
    column->addWidget(progressBar_);
    column->addWidget(webView_, 1);
    grid->addWidget(body, 0, 0);

    connect(page_, &QWebEnginePage::loadStarted, this,
            &DashboardWindowController::navigationStarted);
    connect(page_, &QWebEnginePage::loadProgress, this, [this](int percent) {
        progressBar_->setValue(percent * kProgressSteps / 100);
        progressBar_->setVisible(percent < 100);
    });
    connect(page_, &QWebEnginePage::loadFinished, this,
            &DashboardWindowController::navigationFinished);
    connect(page_, &QWebEnginePage::titleChanged, this,
            &DashboardWindowController::pageTitleChanged);
}

void DashboardWindowController::showDashboard() {
    if (window_->isMinimized()) {
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->activateWindow();
        return;
    }
    if (window_->isVisible() && !webView_->url().isEmpty()) {
        window_->raise();
        window_->activateWindow();
        injectGatewayToken();
        return;
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    showStartingPlaceholder();
    const QPointer self(this);
    waitForGateway([self](const QUrl& url) {
        if (!self)
            return;
        self->removeStartingPlaceholder();
        self->loadPage(url);
    });
}

void DashboardWindowController::showStartingPlaceholder() {
    if (startingPlaceholder_)
        return;
    auto* placeholder = new StartingPlaceholder(window_.get());
    // Same grid cell as the body, on top of it: pinned to the four edges.
    static_cast<QGridLayout*>(window_->layout())->addWidget(placeholder, 0, 0);
    placeholder->raise();
    placeholder->show();
    startingPlaceholder_ = placeholder;
}

void DashboardWindowController::removeStartingPlaceholder() {
    if (!startingPlaceholder_)
        return;
    startingPlaceholder_->hide();
    startingPlaceholder_->deleteLater();
    startingPlaceholder_ = nullptr;
}

void DashboardWindowController::waitForGateway(std::function<void(const QUrl&)> done) {
    probeGateway(0, std::move(done));
}

void DashboardWindowController::probeGateway(int waitedMs, std::function<void(const QUrl&)> done) {
    const QPointer self(this);
    isGatewayReady([self, waitedMs, done = std::move(done)](bool ready) mutable {
        if (!self)
            return;
        if (ready) {
            done(self->dashboardURL());
            return;
        }
        dispatch::onMainAfter(kProbePauseSeconds, [self, waitedMs, done = std::move(done)] {
            if (!self)
                return;
            if (waitedMs >= kWaitBudgetMs)
                done(self->dashboardURL());
            else
                self->probeGateway(waitedMs + kProbePauseMs, done);
        });
    });
}

void DashboardWindowController::isGatewayReady(std::function<void(bool)> done) {
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [done = std::move(done)]() mutable {
        const bool ready =
            Reachability::httpResponds(Paths::mainPort, kProbeTimeoutSeconds, QStringLiteral("/"));
        dispatch::onMain([done = std::move(done), ready] { done(ready); });
    });
}

QUrl DashboardWindowController::dashboardURL() const {
    // Without a well-formed token the dashboard opens bare rather than carry a bad value.
    if (!tokenUsable_)
        return Paths::gatewayBaseURL();
    return QUrl(gatewayOrigin() + "#token=" + token_);
}

void DashboardWindowController::injectGatewayToken() {
    if (!tokenUsable_ || !isGatewayOrigin(page_->url()))
        return;
    page_->runJavaScript(tokenSnippet(token_), QWebEngineScript::ApplicationWorld);
}

bool DashboardWindowController::isChatPageURL(const QUrl& url) {
    return url.isValid() && url.host() == QLatin1String("127.0.0.1") &&
           url.port() == Paths::mainPort;
}

bool DashboardWindowController::isOnChatPage() const {
    return isChatPageURL(webView_->url());
}

void DashboardWindowController::runOnChatPage(std::function<void()> callback) {
    if (isOnChatPage()) {
        callback();
        return;
    }
    // The fragment may carry the token; it never reaches the log.
    const QUrl current = webView_->url();
    const QString shown =
        current.isEmpty() ? QStringLiteral("nil") : current.toString(QUrl::RemoveFragment);
    logLine(kTag, "not on chat page (url=" + shown + "), navigating...");
    pendingChatPageCallbacks_.push_back(std::move(callback));
    loadPage(dashboardURL());
}

void DashboardWindowController::firePendingChatPageCallbacks() {
    if (pendingChatPageCallbacks_.empty() || !isOnChatPage())
        return;
    const auto callbacks = std::exchange(pendingChatPageCallbacks_, {});
    logLine(kTag, QStringLiteral("firing %1 pending chat-page callbacks").arg(callbacks.size()));
    for (const auto& callback : callbacks)
        callback();
}

void DashboardWindowController::goHome() {
    const QPointer self(this);
    waitForGateway([self](const QUrl& url) {
        if (self)
            self->loadPage(url);
    });
}

void DashboardWindowController::reloadWhenGatewayReady() {
    const QPointer self(this);
    waitForGateway([self](const QUrl& url) {
        if (!self)
            return;
        self->loadPage(url);
        self->injectGatewayToken();
    });
}

void DashboardWindowController::loadPage(const QUrl& url) {
    loadTimeout_->start(Clock::shared().timerMilliseconds(kLoadTimeoutSeconds));
    webView_->load(url);
}

void DashboardWindowController::navigationStarted() {
    progressBar_->setValue(0);
    progressBar_->show();
}

void DashboardWindowController::navigationFinished(bool ok) {
    loadTimeout_->stop();
    // A failed load is not a finished navigation: an error page gets no token and runs no
    // chat-page work.
    if (!ok)
        return;
    // Without the fragment: it carries the gateway token.
    logLine("DashboardWindowController",
            "loaded " + page_->url().toString(QUrl::RemoveFragment | QUrl::RemoveQuery));
    injectGatewayToken();
    firePendingChatPageCallbacks();
}

void DashboardWindowController::pageTitleChanged() {
    // The engine reports the URL as the title of an untitled page; only the document's own
    // title counts, and an empty one leaves the window title as it is.
    const QPointer self(this);
    page_->runJavaScript(QStringLiteral("document.title"), QWebEngineScript::ApplicationWorld,
                         [self](const QVariant& result) {
                             const QString title = result.toString();
                             if (title.isEmpty() || !self || !self->window_)
                                 return;
                             self->window_->setWindowTitle(title);
                         });
}

void DashboardWindowController::windowMinimizedChanged(bool minimized) {
    const quint64 generation = ++lifecycleGeneration_;
    if (!minimized) {
        page_->setLifecycleState(QWebEnginePage::LifecycleState::Active);
        page_->setVisible(true);
        return;
    }
    const QPointer self(this);
    // A page can only be frozen once hidden; let the minimise take effect first.
    dispatch::onMain([self, generation] {
        if (!self || generation != self->lifecycleGeneration_)
            return;
        self->page_->setVisible(false);
        self->page_->setLifecycleState(QWebEnginePage::LifecycleState::Frozen);
    });
    dispatch::onMainAfter(kDiscardAfterSeconds, [self, generation] {
        if (!self || generation != self->lifecycleGeneration_)
            return;
        self->page_->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
    });
}

void DashboardWindowController::saveGeometry() {
    if (!window_->isVisible() || window_->isMinimized())
        return;
    UserDefaults::standard().set(kGeometryKey, window_->saveGeometry());
}

QWidget* DashboardWindowController::window() const {
    return window_.get();
}

QString DashboardWindowController::windowTitle() const {
    return window_->windowTitle();
}

QWebEngineView* DashboardWindowController::webView() const {
    return webView_;
}

QWidget* DashboardWindowController::infoBar() const {
    return infoBar_;
}

QProgressBar* DashboardWindowController::progressBar() const {
    return progressBar_;
}

QWidget* DashboardWindowController::startingPlaceholder() const {
    return startingPlaceholder_.data();
}

} // namespace qv

// Entry points for the application, which loads this library when the dashboard is first
// shown.
extern "C" Q_DECL_EXPORT void qvDashboardShow() {
    qv::DashboardWindowController::shared().showDashboard();
}

extern "C" Q_DECL_EXPORT void qvDashboardRelease() {
    qv::DashboardWindowController::releaseShared();
}

extern "C" Q_DECL_EXPORT QWidget* qvDashboardWindow() {
    return qv::DashboardWindowController::shared().window();
}
