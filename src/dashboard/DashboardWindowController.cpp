#include "dashboard/DashboardWindowController.h"

#include "app/L10n.h"
#include "app/Paths.h"
#include "dashboard/ApplicationSchemeHandler.h"
#include "dashboard/BellButton.h"
#include "dashboard/DashboardPage.h"
#include "dashboard/DashboardWindow.h"
#include "dashboard/GatewayRequestGuard.h"
#include "dashboard/GatewayRestartOverlay.h"
#include "dashboard/InfoBarButton.h"
#include "dashboard/LinkInterceptor.h"
#include "dashboard/ModelProgressPanel.h"
#include "dashboard/SkillMessageHandlerPlaceholder.h"
#include "dashboard/StartingPlaceholder.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PortOwner.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QScreen>
#include <QStandardPaths>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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
// How often the window looks at who holds the gateway's port.
constexpr double kPortWatchSeconds = 3.0;
// The memory cache's bound; the engine caches no single response over an eighth of it.
constexpr int kMemoryCacheBytes = 4 * 1024 * 1024;
// A miniaturised dashboard gives its renderer memory back after this long.
constexpr double kDiscardAfterSeconds = 300.0;
constexpr int kProgressSteps = 1000;
// How long the model switch's success panel stays.
constexpr double kSuccessPanelSeconds = 1.8;
constexpr int kDefaultRestartSeconds = 6;
// Beyond this many pixels the model button's title is cut at its end.
constexpr int kModelTitleMaxWidth = 280;
// Application links opened as a new window: how long the page that hears who opened one may
// wait for its request.
constexpr std::chrono::seconds kOpenerPageLifetime{10};
// Navigations to application links waiting for their request; more than a page ever has.
constexpr std::size_t kMaxAwaitedRequests = 16;

QString gatewayOrigin() {
    return Paths::gatewayBaseURL().toString(QUrl::StripTrailingSlash);
}

bool isGatewayOrigin(const QUrl& url) {
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1") &&
           url.port() == Paths::mainPort;
}

bool gatewayAnswers() {
    return Reachability::httpResponds(Paths::mainPort, kProbeTimeoutSeconds, QStringLiteral("/"));
}

bool gatewayPortIsUsers() {
    return PortOwner::listener(static_cast<quint16>(Paths::mainPort)) == PortOwner::Holder::user;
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

DashboardWindowController&
DashboardWindowController::shared(std::unique_ptr<DashboardWindow> window) {
    auto& holder = sharedController();
    if (!holder.controller)
        holder.controller = std::make_unique<DashboardWindowController>(
            Paths::mainToken(), DashboardEnvironment::production(), std::move(window));
    return *holder.controller;
}

std::unique_ptr<DashboardWindow> DashboardWindowController::makeWindow() {
    auto window = std::make_unique<DashboardWindow>();
    window->setWindowTitle(QString());
    window->setMinimumSize(700, 500);
    window->resize(kInitialWidth, kInitialHeight);
    const QByteArray savedGeometry = UserDefaults::standard().value(kGeometryKey).toByteArray();
    if (savedGeometry.isEmpty() || !window->restoreGeometry(savedGeometry)) {
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
    }
    return window;
}

void DashboardWindowController::releaseShared() {
    sharedController().controller.reset();
}

struct DashboardWindowController::FirstProbe {
    enum Answer { pending, ready, notReady };
    // Written by the probing thread; read on the main thread.
    std::atomic<int> answer{pending};
    // Main thread only.
    std::function<void(bool)> waiting;
};

DashboardWindowController::DashboardWindowController(QString gatewayToken,
                                                     DashboardEnvironment environment,
                                                     std::unique_ptr<DashboardWindow> window)
    : token_(std::move(gatewayToken)), tokenUsable_(InstallationTokens::isWellFormed(token_)),
      env_(std::move(environment)), language_(L10n::currentLanguage()) {
    firstProbe_ = std::make_shared<FirstProbe>();
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [probe = firstProbe_] {
        const bool ready = gatewayAnswers();
        probe->answer.store(ready ? FirstProbe::ready : FirstProbe::notReady);
        dispatch::onMain([probe, ready] {
            if (auto waiting = std::exchange(probe->waiting, nullptr))
                waiting(ready);
        });
    });
    // Its answer is only as fresh as this turn of the event loop.
    QMetaObject::invokeMethod(
        this, [this] { firstProbe_.reset(); }, Qt::QueuedConnection);
    ApplicationSchemeHandler::registerScheme();
    // A named profile keeps the control interface's local storage and cookies across runs.
    profile_ = std::make_unique<QWebEngineProfile>(kProfileName);
    schemeHandler_ = new ApplicationSchemeHandler(profile_.get());
    const QPointer self(this);
    schemeHandler_->requested = [self](const QUrl& url, const QUrl& initiator) {
        if (self)
            self->handleApplicationRequest(url, initiator);
    };
    profile_->installUrlSchemeHandler(ApplicationSchemeHandler::scheme, schemeHandler_);
    profile_->setPersistentStoragePath(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quorvane/" +
        kProfileName);
    profile_->setCachePath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                           "/Quorvane/" + kProfileName);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    // Local storage and cookies persist; the loopback gateway's responses are not worth a disk
    // cache, whose start would hold up the first request. Left to size itself, the memory
    // cache grows to 2 % of the machine's memory (at most 50 MB) in this process; what a
    // reload of the gateway's page or the skills page needs fits in far less.
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setHttpCacheMaximumSize(kMemoryCacheBytes);
    profile_->setUrlRequestInterceptor(new GatewayRequestGuard(Paths::mainPort, profile_.get()));

    window_ = window ? std::move(window) : makeWindow();

    setupLayout();
    bindUserInfo();
    observeNotifications();

    // The web engine has no per-request time-out; a load of ours that runs too long is stopped.
    loadTimeout_ = new QTimer(this);
    loadTimeout_->setSingleShot(true);
    connect(loadTimeout_, &QTimer::timeout, this, [this] { webView_->stop(); });

    // The tray's status line may be nowhere to be seen: the window itself follows the port.
    portWatch_ = new QTimer(this);
    portWatch_->setInterval(Clock::shared().timerMilliseconds(kPortWatchSeconds));
    connect(portWatch_, &QTimer::timeout, this, &DashboardWindowController::watchGatewayPort);
    portWatch_->start();

    connect(window_.get(), &DashboardWindow::minimizedChanged, this,
            &DashboardWindowController::windowMinimizedChanged);
    connect(window_.get(), &DashboardWindow::geometryChanged, this,
            &DashboardWindowController::saveGeometry);
    connect(window_.get(), &DashboardWindow::appearanceChanged, this,
            &DashboardWindowController::windowAppearanceChanged);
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

    infoBar_ = makeInfoBar();
    infoBar_->setParent(body);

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
    // Hidden during a model switch's restart, the page keeps its band: without it the column
    // spreads the free height around the fixed-height bar, which then drifts down the window.
    QSizePolicy viewPolicy = webView_->sizePolicy();
    viewPolicy.setRetainSizeWhenHidden(true);
    webView_->setSizePolicy(viewPolicy);
    page_ = new DashboardPage(profile_.get(), webView_);
    // A failed load shows nothing rather than the engine's error page (whose title would
    // otherwise become the window's); the home button is the way to try again.
    page_->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    webView_->setPage(page_);

    // Script messages reach the controller over a web channel that lives in the
    // application's own script world, out of the page scripts' reach.
    messageHandler_ = std::make_unique<SkillMessageHandlerPlaceholder>();
    channel_ = new QWebChannel(page_);
    channel_->registerObject(LinkInterceptor::bridgeName, messageHandler_.get());
    page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
    QWebEngineScript interceptor;
    interceptor.setName(QStringLiteral("quorvaneLinkInterceptor"));
    interceptor.setSourceCode(LinkInterceptor::userScript());
    interceptor.setInjectionPoint(QWebEngineScript::DocumentCreation);
    interceptor.setWorldId(QWebEngineScript::ApplicationWorld);
    interceptor.setRunsOnSubFrames(true);
    page_->scripts().insert(interceptor);
    messageHandler_->target = this;
    page_->navigationPolicy = [this](const QUrl& url, bool isMainFrame) {
        return decideNavigationPolicy(url, isMainFrame);
    };
    connect(page_, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) { openNewWindowInPlace(request); });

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
    // On the first show the gateway has usually answered already, probed before the engine
    // started: the load then begins with the show, ahead of the engine's own queued start-up
    // work. Otherwise the probe's answer is handled once the show is done.
    const bool answered = firstProbe_ && firstProbe_->answer.load() == FirstProbe::ready;
    const QPointer self(this);
    if (answered) {
        firstProbe_.reset();
    } else {
        waitForGateway([self](const QUrl& url) {
            if (!self)
                return;
            self->removeStartingPlaceholder();
            self->loadPage(url);
        });
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    showStartingPlaceholder();
    if (answered) {
        loadPage(dashboardURL());
        // The placeholder still goes in a task of its own, as after a wait.
        QMetaObject::invokeMethod(
            this,
            [self] {
                if (self)
                    self->removeStartingPlaceholder();
            },
            Qt::QueuedConnection);
    }
}

void DashboardWindowController::showStartingPlaceholder() {
    if (startingPlaceholder_)
        return;
    auto* placeholder = new StartingPlaceholder(window_.get(), language_);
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
    auto answered = [self, waitedMs, done = std::move(done)](bool ready) mutable {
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
    };
    if (const std::shared_ptr<FirstProbe> first = std::exchange(firstProbe_, nullptr)) {
        if (const int answer = first->answer.load(); answer != FirstProbe::pending)
            dispatch::onMain([answered = std::move(answered), answer]() mutable {
                answered(answer == FirstProbe::ready);
            });
        else
            first->waiting = std::move(answered);
        return;
    }
    isGatewayReady(std::move(answered));
}

void DashboardWindowController::isGatewayReady(std::function<void(bool)> done) {
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [done = std::move(done)]() mutable {
        const bool ready = gatewayAnswers();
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
    if (!tokenUsable_ || !isGatewayOrigin(page_->url()) || !gatewayPortIsUsers())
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
    // The address may carry the token, and the page would read the one in local storage.
    if (isGatewayOrigin(url) && PortOwner::listener(static_cast<quint16>(Paths::mainPort)) ==
                                    PortOwner::Holder::otherUser) {
        const QString reason = PortOwner::heldByOtherUser(Paths::mainPort);
        logLine(kTag, reason + "; the dashboard is not loaded");
        showingHeldLine_ = true;
        page_->setHtml("<!doctype html><meta charset=\"utf-8\"><p style=\"font: 14px "
                       "sans-serif; margin: 2em\">" +
                       reason.toHtmlEscaped() + "</p>");
        return;
    }
    showingHeldLine_ = false;
    loadTimeout_->start(Clock::shared().deadlineMilliseconds(kLoadTimeoutSeconds));
    webView_->load(url);
}

void DashboardWindowController::watchGatewayPort() {
    const bool held = showingHeldLine_;
    if (portCheckRunning_ || discarded_ || !window_->isVisible() || window_->isMinimized() ||
        (!held && !isOnChatPage()))
        return;
    portCheckRunning_ = true;
    const QPointer self(this);
    dispatch::onGlobal(dispatch::Qos::Utility, [self, held] {
        const auto port = static_cast<quint16>(Paths::mainPort);
        const PortOwner::Holder holder = PortOwner::listener(port);
        const bool back = held && holder == PortOwner::Holder::user &&
                          Reachability::ownListenerResponds(port, kProbeTimeoutSeconds);
        dispatch::onMain([self, held, holder, back] {
            if (!self)
                return;
            self->portCheckRunning_ = false;
            if (held && back && self->showingHeldLine_) {
                logLine(kTag, "the user's own gateway answers on port " +
                                  QString::number(Paths::mainPort) +
                                  " again; the dashboard is loaded");
                self->loadPage(self->dashboardURL());
            } else if (!held && holder == PortOwner::Holder::otherUser && self->isOnChatPage()) {
                // The page could only retry its connection for ever; the line says why.
                self->loadPage(self->dashboardURL());
            }
        });
    });
}

void DashboardWindowController::navigationStarted() {

    progressBar_->setValue(0);
    progressBar_->show();
}

void DashboardWindowController::navigationFinished(bool ok) {
    loadTimeout_->stop();

    // A failed load is not a finished navigation: an error page gets no token and runs no
    // chat-page work.
    if (!ok) {
        // The request guard stopped it: another user's process took the port after the last
        // look. The window says so instead of staying blank.
        if (!showingHeldLine_ && isGatewayOrigin(page_->requestedUrl()) &&
            PortOwner::listener(static_cast<quint16>(Paths::mainPort)) ==
                PortOwner::Holder::otherUser)
            loadPage(dashboardURL());
        return;
    }
    // Without the fragment: it carries the gateway token.
    logLine("DashboardWindowController",
            "loaded " + page_->url().toString(QUrl::RemoveFragment | QUrl::RemoveQuery));
    injectGatewayToken();
    verifyLinkInterceptor();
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
    discarded_ = false;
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
        self->discarded_ = true;
        emit self->pageDiscarded();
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

bool DashboardWindowController::firstProbeAnswered() const {
    return firstProbe_ && firstProbe_->answer.load() != FirstProbe::pending;
}

QWidget* DashboardWindowController::startingPlaceholder() const {
    return startingPlaceholder_.data();
}

// ---- Links and script messages ----

bool DashboardWindowController::isTrustedOrigin(const QUrl& url) const {
    if (isGatewayOrigin(url))
        return true;
    const QUrl site(env_.webBaseURL);
    return site.isValid() && !site.host().isEmpty() && url.scheme() == site.scheme() &&
           url.host() == site.host() && url.port(-1) == site.port(-1);
}

void DashboardWindowController::handleScriptMessage(const ScriptMessage& message) {
    logLine("SkillLauncher", "userContentController triggered: name=" + message.name);
    // Both the sending document and the page around it must be ours or the web site's: a
    // frame of another site inside the page, or a page that moved elsewhere, routes nothing.
    if (!isTrustedOrigin(message.frameURL) || !isTrustedOrigin(page_->url())) {
        logLine("SkillLauncher",
                "message refused from " +
                    message.frameURL
                        .adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
                        .toString());
        return;
    }
    const QVariantMap body = message.body.toMap();
    const QString bodyText =
        QString::fromUtf8(QJsonDocument::fromVariant(message.body).toJson(QJsonDocument::Compact));
    if (message.name == QLatin1String("quorvaneLink")) {
        const QVariant url = body.value(QStringLiteral("url"));
        const QUrl parsed(url.toString(), QUrl::StrictMode);
        if (url.typeId() != QMetaType::QString || !parsed.isValid() ||
            parsed.scheme() != QLatin1String("quorvane")) {
            logLine("SkillLauncher", "quorvaneLink guard failed: body=" + bodyText);
            return;
        }
        logLine("SkillLauncher", "quorvaneLink received: " + url.toString());
        if (env_.routeURL)
            env_.routeURL(parsed);
        return;
    }
    if (message.name == QLatin1String("skillLauncher")) {
        const QVariant skillId = body.value(QStringLiteral("skillId"));
        if (skillId.typeId() != QMetaType::QString) {
            logLine("SkillLauncher", "guard failed: body=" + bodyText);
            return;
        }
        logLine("SkillLauncher", "received from JS: skillId=" + skillId.toString());
        const QUrl url("quorvane://skill/use/" + skillId.toString(), QUrl::StrictMode);
        if (url.isValid() && env_.routeURL)
            env_.routeURL(url);
        return;
    }
    logLine("SkillLauncher", "guard failed: body=" + bodyText);
}

void DashboardWindowController::verifyLinkInterceptor() {
    const QString scheme = page_->url().scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    page_->runJavaScript(LinkInterceptor::fallbackScript(), QWebEngineScript::ApplicationWorld,
                         [](const QVariant& result) {
                             const QString error = result.toString();
                             if (!error.isEmpty())
                                 logLine("SkillLauncher", "evaluateJavaScript error: " + error);
                         });
}

bool DashboardWindowController::decideNavigationPolicy(const QUrl& url, bool isMainFrame) {
    if (url.isEmpty())
        return true;
    // Neither the fragment (the dashboard URL's carries the token) nor the query reaches the
    // log.
    const QString shown = url.toString(QUrl::RemoveFragment | QUrl::RemoveQuery);
    logLine("SkillLauncher", "decidePolicyFor(new): scheme=" +
                                 (url.scheme().isEmpty() ? QStringLiteral("nil") : url.scheme()) +
                                 " url=" + shown);
    if (url.scheme() != QLatin1String("quorvane"))
        return true;
    logLine("SkillLauncher", "intercepted quorvane:// → " + shown);
    if (!isMainFrame) {
        logLine("SkillLauncher", "not routed: a frame's own navigation");
        return false;
    }
    // Only the request tells which document asked for it, and a frame can move the whole
    // page: the navigation goes on to the scheme handler, which judges the asker and ends it
    // without leaving the page.
    if (awaitedRequests_.size() >= kMaxAwaitedRequests)
        awaitedRequests_.pop_front();
    awaitedRequests_.push_back(url);
    return true;
}

void DashboardWindowController::handleApplicationRequest(const QUrl& url, const QUrl& initiator) {
    // The request carries no fragment; the navigation's URL, routed whole, may.
    const QUrl bare = url.adjusted(QUrl::RemoveFragment);
    const auto awaited = std::find_if(awaitedRequests_.begin(), awaitedRequests_.end(),
                                      [&bare](const QUrl& navigation) {
                                          return navigation.adjusted(QUrl::RemoveFragment) == bare;
                                      });
    const QString shown = url.toString(QUrl::RemoveFragment | QUrl::RemoveQuery);
    if (awaited == awaitedRequests_.end()) {
        // An image source or the like, not a navigation of the page.
        logLine("SkillLauncher", "not routed: no navigation asked for " + shown);
        return;
    }
    const QUrl target = *awaited;
    awaitedRequests_.erase(awaited);
    // The asking document and the page around it must both be ours or the web site's, as for
    // script messages: a foreign frame inside a trusted page routes nothing.
    if (!isTrustedOrigin(initiator) || !isTrustedOrigin(page_->url())) {
        const QString origin =
            initiator.isEmpty()
                ? QStringLiteral("nil")
                : initiator.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        logLine("SkillLauncher", "not routed: " + shown + " asked by " + origin);
        return;
    }
    if (env_.routeURL)
        env_.routeURL(target);
}

void DashboardWindowController::openNewWindowInPlace(QWebEngineNewWindowRequest& request) {
    const QUrl url = request.requestedUrl();
    if (url.scheme() != QLatin1String("quorvane")) {
        openNewWindowInPlace(url);
        return;
    }
    // The window's own navigation tells who opened it: it runs in a page of its own that
    // lets only that request through to the scheme handler, and then goes.
    auto* opener = new DashboardPage(profile_.get(), page_);
    opener->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    const QPointer self(this);
    opener->navigationPolicy = [self](const QUrl& target, bool isMainFrame) {
        return self && target.scheme() == QLatin1String("quorvane") &&
               self->decideNavigationPolicy(target, isMainFrame);
    };
    connect(opener, &QWebEnginePage::loadFinished, opener, &QObject::deleteLater);
    // Should the request never come, the page goes all the same.
    QTimer::singleShot(kOpenerPageLifetime, opener, &QObject::deleteLater);
    request.openIn(opener);
}

void DashboardWindowController::openNewWindowInPlace(const QUrl& url) {
    // No second window ever opens. Web pages load here; any other scheme (javascript:, file:,
    // data: ...) is dropped, and so is an application link nobody can be seen to ask for.
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        loadPage(url);
        return;
    }
    logLine("SkillLauncher",
            "new window ignored: scheme=" + (scheme.isEmpty() ? QStringLiteral("nil") : scheme));
}

// ---- The information bar ----

namespace {

// Sizes are logical pixels, as the bar's design gives them.
QLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight,
                  QPalette::ColorRole role, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Texts from the service: shown as they are, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    label->setForegroundRole(role);
    return label;
}

QWidget* makeSpacer(QWidget* parent) {
    auto* spacer = new QWidget(parent);
    spacer->setMinimumWidth(12);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return spacer;
}

QWidget* makeSeparator(QWidget* parent) {
    auto* rule = new QFrame(parent);
    rule->setFrameShape(QFrame::VLine);
    rule->setFixedSize(1, 16);
    return rule;
}

} // namespace

InfoBarButton* DashboardWindowController::makeIconButton(const QString& glyph,
                                                         const QString& toolTip) {
    auto* button = new InfoBarButton(QString(), InfoBarButtonStyle::ghost());
    button->setText(glyph);
    button->setToolTip(toolTip);
    // The glyph alone says nothing to a screen reader.
    button->setAccessibleName(toolTip);
    button->setFixedSize(28, 24);
    return button;
}

QWidget* DashboardWindowController::makeInfoBar() {
    auto* bar = new QWidget;
    bar->setObjectName("infoBar");
    bar->setFixedHeight(44);
    bar->setAutoFillBackground(true);
    bar->setBackgroundRole(QPalette::Window);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    // Room on the left for the window's own buttons.
    row->setContentsMargins(88, 0, 16, 0);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(12);
    auto* icon = new QLabel(bar);
    icon->setObjectName("appIcon");
    icon->setFixedSize(18, 18);
    icon->setPixmap(QApplication::windowIcon().pixmap(18, 18));
    identity->addWidget(icon);
    identity->addWidget(
        makeLabel(QStringLiteral("Quorvane"), 13, QFont::DemiBold, QPalette::WindowText, bar));
    InfoBarButton* home = makeIconButton(QStringLiteral("⌂"), QStringLiteral("Dashboard"));
    home->setObjectName("homeButton");
    connect(home, &QPushButton::clicked, this, [this] { goHome(); });
    identity->addWidget(home);
    row->addLayout(identity);
    row->addWidget(makeSpacer(bar));

    auto* account = new QHBoxLayout;
    account->setSpacing(5);
    account->addWidget(
        makeLabel(QStringLiteral("💰"), 13, QFont::Normal, QPalette::WindowText, bar));
    balanceLabel_ = makeLabel(text("dashboard.balance_loading"), 12, QFont::Medium,
                              QPalette::PlaceholderText, bar);
    balanceLabel_->setObjectName("balanceLabel");
    // When the window is too narrow for the whole bar, the account texts give way first.
    balanceLabel_->setMinimumWidth(1);
    account->addWidget(balanceLabel_);
    todayLabel_ = makeLabel(QString(), 11, QFont::Normal, QPalette::PlaceholderText, bar);
    todayLabel_->setObjectName("todayLabel");
    todayLabel_->setMinimumWidth(1);
    account->addWidget(todayLabel_);
    row->addLayout(account);
    row->addWidget(makeSpacer(bar));

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    auto* skills = new InfoBarButton(QStringLiteral("云帆学堂"), InfoBarButtonStyle::ghost(), bar);
    skills->setObjectName("skillsButton");
    skills->setToolTip(QStringLiteral("浏览和安装 Skill 技能市场"));
    connect(skills, &QPushButton::clicked, this, [this] { openSkillsMarket(); });
    buttons->addWidget(skills);
    rechargeButton_ =
        new InfoBarButton(text("dashboard.recharge"),
                          InfoBarButtonStyle::tinted(QColor::fromRgbF(0.2, 0.85, 0.5)), bar);
    rechargeButton_->setObjectName("rechargeButton");
    connect(rechargeButton_, &QPushButton::clicked, this, [this] { openRecharge(); });
    buttons->addWidget(rechargeButton_);
    inviteButton_ =
        new InfoBarButton(text("dashboard.invite_short"),
                          InfoBarButtonStyle::tinted(QColor::fromRgbF(1.0, 0.6, 0.2)), bar);
    inviteButton_->setObjectName("inviteButton");
    connect(inviteButton_, &QPushButton::clicked, this, [this] { openInvite(); });
    buttons->addWidget(inviteButton_);
    buttons->addWidget(makeSeparator(bar));

    modelButton_ = new InfoBarButton(
        QString(), InfoBarButtonStyle::tinted(bar->palette().color(QPalette::Highlight)), bar);
    modelButton_->setObjectName("modelButton");
    modelButton_->setToolTip(text("menu.model_select"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    mono.setWeight(QFont::Medium);
    modelButton_->setFont(mono);
    // Always as wide as its title, which is already cut to a maximum.
    modelButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(modelButton_, &QPushButton::clicked, this, [this] { showModelMenu(); });
    buttons->addWidget(modelButton_);

    channelButton_ =
        new InfoBarButton(text("dashboard.channel_config"), InfoBarButtonStyle::ghost(), bar);
    channelButton_->setObjectName("channelButton");
    connect(channelButton_, &QPushButton::clicked, this,
            [this] { openChannelPanel(channelButton_); });
    buttons->addWidget(channelButton_);
    auto* repair = new InfoBarButton(QStringLiteral("🔧 排障"), InfoBarButtonStyle::ghost(), bar);
    repair->setObjectName("repairButton");
    repair->setToolTip(QStringLiteral("检测并自动修复 Quorvane 服务异常"));
    connect(repair, &QPushButton::clicked, this, [this] { triggerSelfRepair(); });
    buttons->addWidget(repair);
    bellButton_ = new BellButton(bar);
    connect(bellButton_, &BellButton::clicked, this,
            [this](QWidget* anchor) { openMessageBox(anchor); });
    buttons->addWidget(bellButton_);
    row->addLayout(buttons);

    // A 1-pt rule along the bar's bottom edge.
    auto* column = new QVBoxLayout(bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(row, 1);
    auto* rule = new QFrame(bar);
    rule->setFrameShape(QFrame::HLine);
    rule->setFixedHeight(1);
    column->addWidget(rule);

    const QPointer self(this);
    if (env_.selectedModel)
        env_.selectedModel->subscribe(
            [self](const QString& id) {
                if (self)
                    self->updateModelButtonTitle(id);
            },
            this);
    else
        updateModelButtonTitle(QStringLiteral("AUTO"));
    if (env_.unreadCount)
        env_.unreadCount->subscribe(
            [self](qint64 count) {
                if (self && self->bellButton_)
                    self->bellButton_->renderBadge(count);
            },
            this);
    return bar;
}

void DashboardWindowController::bindUserInfo() {
    const QPointer self(this);
    if (env_.balance)
        env_.balance->subscribe(
            [self](const QString& balance) {
                if (self)
                    self->showBalance(balance);
            },
            this);
    if (env_.todayUsed)
        env_.todayUsed->subscribe(
            [self](const QString& used) {
                if (self)
                    self->showTodayUsed(used);
            },
            this);
}

QString DashboardWindowController::text(const QString& key) const {
    return L10n::tr(key, language_);
}

void DashboardWindowController::showBalance(const QString& balance) {
    balanceLabel_->setText(L10n::fill(text("dashboard.balance_display"), {balance}));
}

void DashboardWindowController::showTodayUsed(const QString& used) {
    todayLabel_->setText(used.isEmpty() ? QString()
                                        : L10n::fill(text("dashboard.today_used"), {used}));
}

void DashboardWindowController::setLanguage(const QString& language) {
    if (language == language_)
        return;
    language_ = language;
    if (env_.balance)
        showBalance(env_.balance->get());
    else
        balanceLabel_->setText(text("dashboard.balance_loading"));
    if (env_.todayUsed)
        showTodayUsed(env_.todayUsed->get());
    rechargeButton_->setTitle(text("dashboard.recharge"));
    inviteButton_->setTitle(text("dashboard.invite_short"));
    channelButton_->setTitle(text("dashboard.channel_config"));
    updateModelButtonTitle(env_.selectedModel ? env_.selectedModel->get() : QStringLiteral("AUTO"));
    if (startingPlaceholder_)
        startingPlaceholder_->setLanguage(language_);
    if (gatewayRestartOverlay_)
        gatewayRestartOverlay_->setLanguage(language_);
}

void DashboardWindowController::openSkillsMarket() {
    track("open_skills_market");
    loadPage(QUrl(env_.webBaseURL + "/skills.html"));
}

void DashboardWindowController::openRecharge() {
    track("open_recharge");
    const std::optional<QString> key = env_.apiKey ? env_.apiKey() : std::nullopt;
    if (!key || key->isEmpty())
        return;
    QUrl url(env_.webBaseURL + "/plan.html");
    // Every reserved character of the key is escaped, "+" and "&" included, so the site reads
    // back the key itself.
    url.setQuery("apiKey=" + QString::fromLatin1(QUrl::toPercentEncoding(*key)));
    if (env_.openSecretPage)
        env_.openSecretPage(url);
}

QString DashboardWindowController::inviteText(const QString& inviteUrl, const QString& webBase) {
    const QString link = inviteUrl.isEmpty() ? webBase : inviteUrl;
    return QStringLiteral("🤖 给你推荐一个超好用的 AI 助手 —— Quorvane！\n\n"
                          "📱 支持直接用手机号登录，无需配置任何 API Key\n"
                          "🧠 背后是 Claude，聊天、写作、分析全能\n"
                          "🎁 用我的邀请链接注册，新用户即送 100 万 Token，"
                          "我也可获得 10 万 Token 奖励：\n\n👉 ") +
           link;
}

void DashboardWindowController::openInvite() {
    track("copy_invite");
    const QString text =
        inviteText(env_.inviteUrl ? env_.inviteUrl->get() : QString(), env_.webBaseURL);
    if (env_.copyText) {
        env_.copyText(text);
    } else if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    window_->activateWindow();
    Alerts::run({this->text("invite.title"),
                 text,
                 {this->text("invite.share_button")},
                 AlertStyle::Informational});
}

void DashboardWindowController::openChannelPanel(QWidget* anchor) {
    track("open_channel_panel");
    if (env_.openChannelPanel)
        env_.openChannelPanel(anchor);
}

void DashboardWindowController::openMessageBox(QWidget* anchor) {
    if (env_.openMessageBox)
        env_.openMessageBox(anchor);
}

void DashboardWindowController::triggerSelfRepair() {
    if (env_.triggerSelfRepair)
        env_.triggerSelfRepair();
}

void DashboardWindowController::track(const QString& event, const QVariantMap& params) const {
    if (env_.track)
        env_.track(event, params);
}

// ---- The model menu and the model switch ----

void DashboardWindowController::updateModelButtonTitle(const QString& modelId) {
    if (modelButton_ == nullptr)
        return;
    const QString title = text("dashboard.model_prefix") + modelId;
    const QString shown =
        modelButton_->fontMetrics().elidedText(title, Qt::ElideRight, kModelTitleMaxWidth);
    modelButton_->setTitle(shown);
    // A cut title is read whole in the tooltip, converted so that an id never acts as markup.
    modelButton_->setToolTip(
        shown == title ? text("menu.model_select")
                       : Qt::convertFromPlainText(text("menu.model_select") + '\n' + title));
}

QString DashboardWindowController::modelTag(const QString& modelId) {
    static const std::pair<const char*, const char*> table[] = {
        {"AUTO", "推荐 · 2.3x 时长"},  {"glm-5", "5x 时长"},         {"kimi2.5", "5x 时长"},
        {"minimax-2.5", "10x 时长"},   {"qwen3.5-plus", "26x 时长"}, {"qwen3.5-flash", "105x 时长"},
        {"claude-sonnet-4.6", "基准"},
    };
    for (const auto& [id, tag] : table) {
        if (modelId == QLatin1String(id))
            return QString::fromUtf8(tag);
    }
    const QString lower = modelId.toLower();
    if (lower.contains(QLatin1String("claude")) || lower.contains(QLatin1String("sonnet")))
        return QStringLiteral("基准");
    return {};
}

std::unique_ptr<QMenu> DashboardWindowController::makeModelMenu() {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("modelMenu");
    const QString selected = env_.selectedModel ? env_.selectedModel->get() : QString();
    const QStringList models = env_.models ? env_.models->get() : QStringList();
    for (const QString& id : models) {
        // "&" would mark a shortcut; the text after the tab sits right-aligned.
        QString title = id;
        title.replace('&', QStringLiteral("&&"));
        const QString tag = modelTag(id);
        if (!tag.isEmpty())
            title += '\t' + tag;
        QAction* item = menu->addAction(title);
        item->setData(id);
        item->setCheckable(true);
        item->setChecked(id == selected);
        connect(item, &QAction::triggered, this, [this, item] { selectModel(item->data()); });
    }
    return menu;
}

void DashboardWindowController::showModelMenu() {
    std::unique_ptr<QMenu> menu = makeModelMenu();
    QMenu* shown = menu.release();
    shown->setAttribute(Qt::WA_DeleteOnClose);
    shown->popup(modelButton_->mapToGlobal(QPoint(0, modelButton_->height() + 4)));
}

void DashboardWindowController::selectModel(const QVariant& modelId) {
    if (modelId.typeId() != QMetaType::QString)
        return;
    const QString id = modelId.toString();
    track("switch_model", {{"model", id}, {"source", "dashboard"}});
    if (env_.selectModel)
        env_.selectModel(id);
}

void DashboardWindowController::closeModelProgressPanel() {
    if (modelProgressPanel_)
        modelProgressPanel_->close();
    modelProgressPanel_.reset();
}

void DashboardWindowController::showModelProgressPanel(const QString& message) {
    // A panel the switch replaces is closed, never left behind without a way to close it.
    closeModelProgressPanel();
    modelProgressPanel_ = std::make_unique<ModelProgressPanel>(message);
    modelProgressPanel_->show();
    modelProgressPanel_->raise();
}

void DashboardWindowController::onModelSwitchProgress(const QVariantMap& userInfo) {
    const QString phase = userInfo.value(QStringLiteral("phase")).typeId() == QMetaType::QString
                              ? userInfo.value(QStringLiteral("phase")).toString()
                              : QString();
    const QString model = userInfo.value(QStringLiteral("model")).typeId() == QMetaType::QString
                              ? userInfo.value(QStringLiteral("model")).toString()
                              : QString();
    if (phase == QLatin1String("writing")) {
        showModelProgressPanel(QStringLiteral("正在写入模型配置，预计 3-5 秒..."));
        return;
    }
    if (phase == QLatin1String("restarting")) {
        if (modelProgressPanel_)
            modelProgressPanel_->label()->setText(QStringLiteral("正在重启服务，预计 10-15 秒..."));
        webView_->hide();
        return;
    }
    if (phase == QLatin1String("done")) {
        webView_->show();
        showModelProgressPanel(QStringLiteral("✅ 模型切换完成（") + model + QStringLiteral("）"));
        const QPointer self(this);
        dispatch::onMainAfter(kSuccessPanelSeconds, [self] {
            if (self)
                self->closeModelProgressPanel();
        });
        return;
    }
    if (phase == QLatin1String("error")) {
        webView_->show();
        closeModelProgressPanel();
        window_->activateWindow();
        if (switchErrorShowing_)
            return;
        switchErrorShowing_ = true;
        const QPointer self(this);
        Alerts::run({QStringLiteral("写入模型配置失败"),
                     QStringLiteral("无法更新配置文件，请重试"),
                     {QStringLiteral("好的")},
                     AlertStyle::Critical});
        if (self)
            switchErrorShowing_ = false;
        return;
    }
    if (phase == QLatin1String("timeout")) {
        webView_->show();
        closeModelProgressPanel();
    }
}

// ---- The restart overlay ----

void DashboardWindowController::observeNotifications() {
    NotificationCenter& centre = NotificationCenter::shared();
    centre.observe(QStringLiteral("ModelManager.modelSwitchProgress"), this,
                   [this](const Notification& n) { onModelSwitchProgress(n.userInfo); });
    centre.observe(QStringLiteral("GatewayManager.willRestart"), this,
                   [this](const Notification& n) { onGatewayWillRestart(n.userInfo); });
    centre.observe(QStringLiteral("GatewayManager.didRestart"), this,
                   [this](const Notification&) { onGatewayDidRestart(); });
}

void DashboardWindowController::onGatewayWillRestart(const QVariantMap& userInfo) {
    const QVariant value = userInfo.value(QStringLiteral("estimatedSeconds"));
    const bool isInteger =
        value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong ||
        value.typeId() == QMetaType::UInt || value.typeId() == QMetaType::ULongLong;
    showGatewayRestartOverlay(isInteger ? value.toInt() : kDefaultRestartSeconds);
}

void DashboardWindowController::showGatewayRestartOverlay(int seconds) {
    if (gatewayRestartOverlay_) {
        startRestartCountdown(seconds);
        return;
    }
    auto* overlay = new GatewayRestartOverlay(window_.get(), seconds, language_);
    // The same cell as the body, on top of it: pinned to the four edges.
    static_cast<QGridLayout*>(window_->layout())->addWidget(overlay, 0, 0);
    overlay->raise();
    overlay->show();
    gatewayRestartOverlay_ = overlay;
    startRestartCountdown(seconds);
}

void DashboardWindowController::startRestartCountdown(int seconds) {
    if (gatewayRestartCountdownTimer_ == nullptr) {
        gatewayRestartCountdownTimer_ = new QTimer(this);
        connect(gatewayRestartCountdownTimer_, &QTimer::timeout, this,
                &DashboardWindowController::tickRestartCountdown);
    }
    gatewayRestartCountdownTimer_->stop();
    restartSecondsLeft_ = seconds;
    gatewayRestartCountdownTimer_->start(Clock::shared().timerMilliseconds(1.0));
}

void DashboardWindowController::tickRestartCountdown() {
    --restartSecondsLeft_;
    if (restartSecondsLeft_ <= 0) {
        // The label rests at its last value; the overlay stays until the restart ends.
        gatewayRestartCountdownTimer_->stop();
        return;
    }
    if (gatewayRestartOverlay_)
        gatewayRestartOverlay_->showSeconds(restartSecondsLeft_);
}

void DashboardWindowController::onGatewayDidRestart() {
    if (gatewayRestartCountdownTimer_ != nullptr)
        gatewayRestartCountdownTimer_->stop();
    if (gatewayRestartOverlay_) {
        gatewayRestartOverlay_->hide();
        gatewayRestartOverlay_->deleteLater();
        gatewayRestartOverlay_ = nullptr;
    }
}

QPushButton* DashboardWindowController::modelButton() const {
    return modelButton_;
}

QWidget* DashboardWindowController::modelProgressPanel() const {
    return modelProgressPanel_.get();
}

QWidget* DashboardWindowController::gatewayRestartOverlay() const {
    return gatewayRestartOverlay_.data();
}

bool DashboardWindowController::isDiscarded() const {
    return discarded_;
}

bool DashboardWindowController::restartCountdownRunning() const {
    return gatewayRestartCountdownTimer_ != nullptr && gatewayRestartCountdownTimer_->isActive();
}

} // namespace qv
