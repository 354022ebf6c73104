#include "dashboard/DashboardProcess.h"

#include "app/L10n.h"
#include "app/Paths.h"
#include "dashboard/DashboardWindow.h"
#include "dashboard/DashboardWindowController.h"
#include "dashboard/StartingPlaceholder.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QEvent>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWidget>
#include <QWindow>

namespace qv {

namespace {

constexpr int kApplicationDescriptor = 3;
// The first show waits this long at most for its window to be painted before the web engine
// starts and holds the main thread.
constexpr int kFirstPaintWaitMs = 1000;

template <typename T> void setIfChanged(Observable<T>& observable, const T& value) {
    if (observable.get() != value)
        observable.set(value);
}

QRect globalRect(const QWidget* widget) {
    return widget == nullptr ? QRect() : QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Hands a window its activation once the window is on screen: a window manager grants
// nothing for a window it does not manage yet. Ends itself with its window.
class ActivationOnExposure : public QObject {
public:
    ActivationOnExposure(QWindow* window, Activation activation,
                         DashboardProcess::Activator activate)
        : QObject(window), window_(window), activation_(std::move(activation)),
          activate_(std::move(activate)) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Expose && window_->isExposed()) {
            window_->removeEventFilter(this);
            // After the platform has handled the exposure, and its own activation with it.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    activate_(window_, activation_);
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    QWindow* window_;
    Activation activation_;
    DashboardProcess::Activator activate_;
};

} // namespace

DashboardProcess& DashboardProcess::shared() {
    static DashboardProcess process(
        kApplicationDescriptor,
        [](std::unique_ptr<DashboardWindow> window) -> DashboardWindowController& {
            return DashboardWindowController::shared(std::move(window));
        });
    return process;
}

DashboardProcess::DashboardProcess(int socketDescriptor, ControllerFactory controller,
                                   QObject* parent)
    : QObject(parent), channel_(socketDescriptor), makeController_(std::move(controller)) {
    connect(&channel_, &DashboardChannel::received, this, &DashboardProcess::received);
    connect(&channel_, &DashboardChannel::closed, this, [this] {
        if (!std::exchange(ending_, true))
            end();
    });
    // No window yet: the application's mirror starts from this.
    reportWindow();
}

DashboardProcess::~DashboardProcess() = default;

DashboardEnvironment DashboardProcess::environment() {
    DashboardEnvironment env;
    env.balance = &balance;
    env.todayUsed = &todayUsed;
    env.inviteUrl = &inviteUrl;
    env.models = &models;
    env.selectedModel = &selectedModel;
    env.unreadCount = &unreadCount;
    env.webBaseURL = Paths::webBaseURL();
    env.apiKey = [this] { return apiKey_; };
    env.selectModel = [this](const QString& id) {
        send(QStringLiteral("selectModel"), {{QStringLiteral("modelId"), id}});
    };
    env.track = [this](const QString& event, const QVariantMap& params) {
        send(QStringLiteral("track"),
             {{QStringLiteral("event"), event}, {QStringLiteral("params"), params}});
    };
    env.routeURL = [this](const QUrl& url) {
        send(QStringLiteral("routeURL"), {{QStringLiteral("url"), url}});
    };
    env.openExternal = &openInSafari;
    env.openSecretPage = [this](const QUrl& url) {
        send(QStringLiteral("openSecretPage"), {{QStringLiteral("url"), url}});
    };
    // The application keeps the text: this process may end long before it is pasted.
    env.copyText = [this](const QString& text) {
        send(QStringLiteral("copyText"), {{QStringLiteral("text"), text}});
    };
    // The panels open in the application, below the button at the same place on screen.
    env.openChannelPanel = [this](QWidget* anchor) {
        send(QStringLiteral("openChannelPanel"), {{QStringLiteral("rect"), globalRect(anchor)}});
    };
    env.openMessageBox = [this](QWidget* anchor) {
        send(QStringLiteral("openMessageBox"), {{QStringLiteral("rect"), globalRect(anchor)}});
    };
    env.triggerSelfRepair = [this] { send(QStringLiteral("triggerSelfRepair")); };
    return env;
}

DashboardWindowController& DashboardProcess::controller() {
    if (controller_ == nullptr) {
        // The engine's start holds this thread: the application hears of it first, so that
        // it waits while this process works.
        send(QStringLiteral("starting"), {{QStringLiteral("step"), QStringLiteral("engine")}});
        channel_.flush();
        if (earlyWindow_)
            earlyWindow_->disconnect(this);
        controller_ = &makeController_(std::move(earlyWindow_));
        if (language_)
            controller_->setLanguage(*language_);
        // The controller covers its window itself while it waits for the gateway.
        delete earlyCover_.data();
        connect(controller_, &DashboardWindowController::pageDiscarded, this,
                &DashboardProcess::reportIfDiscarded);
        connect(controller_, &DashboardWindowController::windowAppearanceChanged, this,
                &DashboardProcess::reportWindow);
        reportWindow();
        // What was read so far is carried out from here on.
        send(QStringLiteral("starting"), {{QStringLiteral("step"), QStringLiteral("ready")},
                                          {QStringLiteral("seq"), lastSeq_}});
    }
    return *controller_;
}

// A window that never reached the controller goes now, while the application object exists.
void DashboardProcess::end() {
    earlyWindow_.reset();
    emit finished();
}

QWidget* DashboardProcess::window() const {
    if (controller_ != nullptr)
        return controller_->window();
    return earlyWindow_.get();
}

// The window comes first, with the starting cover, and is painted; the engine starts after,
// so a slow start is seen as one.
void DashboardProcess::showBeforeEngine(const Activation& activation) {
    earlyWindow_ = DashboardWindowController::makeWindow();
    auto* cover =
        new StartingPlaceholder(earlyWindow_.get(), language_.value_or(L10n::currentLanguage()));
    cover->setGeometry(earlyWindow_->rect());
    connect(earlyWindow_.get(), &DashboardWindow::geometryChanged, cover,
            [cover, window = earlyWindow_.get()] { cover->setGeometry(window->rect()); });
    connect(earlyWindow_.get(), &DashboardWindow::appearanceChanged, this,
            &DashboardProcess::reportWindow);
    earlyCover_ = cover;
    firstShowPending_ = true;
    cover->installEventFilter(this);
    QTimer::singleShot(kFirstPaintWaitMs, this, &DashboardProcess::finishFirstShow);
    earlyWindow_->show();
    activateWhenExposed(earlyWindow_->windowHandle(), activation);
}

void DashboardProcess::finishFirstShow() {
    if (!std::exchange(firstShowPending_, false) || ending_)
        return;
    controller().showDashboard();
}

bool DashboardProcess::eventFilter(QObject* watched, QEvent* event) {
    if (watched == earlyCover_ && event->type() == QEvent::Paint) {
        watched->removeEventFilter(this);
        // After this paint has reached the screen.
        QMetaObject::invokeMethod(this, &DashboardProcess::finishFirstShow, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void DashboardProcess::received(const QString& type, const QVariantMap& values) {
    if (ending_)
        return;
    lastSeq_ = values.value(QStringLiteral("seq")).toULongLong();
    const QVariant id = values.value(QStringLiteral("id"));
    if (type == QLatin1String("ping")) {
        send(QStringLiteral("pong"), {{QStringLiteral("seq"), lastSeq_}});
    } else if (type == QLatin1String("state")) {
        applyState(values);
    } else if (type == QLatin1String("notify")) {
        NotificationCenter::shared().post(values.value(QStringLiteral("name")).toString(), {},
                                          values.value(QStringLiteral("userInfo")).toMap());
    } else if (type == QLatin1String("show")) {
        const Activation activation =
            Activation::fromMap(values.value(QStringLiteral("activation")).toMap());
        if (controller_ == nullptr && !earlyWindow_) {
            showBeforeEngine(activation);
        } else if (controller_ == nullptr) {
            // Shown already, the engine still to start.
            earlyWindow_->showNormal();
            earlyWindow_->raise();
            activateWhenExposed(earlyWindow_->windowHandle(), activation);
        } else {
            DashboardWindowController& shown = controller();
            shown.showDashboard();
            activateWhenExposed(shown.window()->windowHandle(), activation);
        }
    } else if (type == QLatin1String("runOnChatPage")) {
        const QPointer self(this);
        controller().runOnChatPage([self, id] {
            if (self)
                self->send(QStringLiteral("chatPage"), {{QStringLiteral("id"), id}});
        });
    } else if (type == QLatin1String("evaluate")) {
        if (controller_ == nullptr) {
            send(QStringLiteral("evaluated"), {{QStringLiteral("id"), id}});
        } else {
            const QPointer self(this);
            // The page's own scripts cannot see or change what runs in the application's world.
            controller_->webView()->page()->runJavaScript(
                values.value(QStringLiteral("script")).toString(),
                QWebEngineScript::ApplicationWorld, [self, id](const QVariant& result) {
                    if (self)
                        self->send(
                            QStringLiteral("evaluated"),
                            {{QStringLiteral("id"), id}, {QStringLiteral("result"), result}});
                });
        }
    } else if (type == QLatin1String("language")) {
        // The application has stored the choice: this process's copy of the defaults catches
        // up, so what it builds later follows too.
        UserDefaults::standard().synchronize();
        language_ = values.value(QStringLiteral("language")).toString();
        if (controller_ != nullptr)
            controller_->setLanguage(*language_);
        else if (auto* cover = qobject_cast<StartingPlaceholder*>(earlyCover_.data()))
            cover->setLanguage(*language_);
    } else if (type == QLatin1String("reloadWhenGatewayReady")) {
        if (controller_ != nullptr)
            controller_->reloadWhenGatewayReady();
    } else if (type == QLatin1String("exit")) {
        ending_ = true;
        end();
        return;
    }
    reportIfDiscarded();
}

void DashboardProcess::applyState(const QVariantMap& state) {
    const auto has = [&state](const char* key) { return state.contains(QLatin1String(key)); };
    if (has("balance"))
        setIfChanged(balance, state.value(QStringLiteral("balance")).toString());
    if (has("todayUsed"))
        setIfChanged(todayUsed, state.value(QStringLiteral("todayUsed")).toString());
    if (has("inviteUrl"))
        setIfChanged(inviteUrl, state.value(QStringLiteral("inviteUrl")).toString());
    if (has("models"))
        setIfChanged(models, state.value(QStringLiteral("models")).toStringList());
    if (has("selectedModel"))
        setIfChanged(selectedModel, state.value(QStringLiteral("selectedModel")).toString());
    if (has("unreadCount"))
        setIfChanged(unreadCount, state.value(QStringLiteral("unreadCount")).toLongLong());
    if (has("apiKey")) {
        const QVariant key = state.value(QStringLiteral("apiKey"));
        apiKey_ = key.isValid() ? std::optional<QString>(key.toString()) : std::nullopt;
    }
}

// The application lets this process end only once it has read everything sent to it, so
// the request carries the last message read and is repeated while the page stays discarded.
void DashboardProcess::reportIfDiscarded() {
    if (ending_ || controller_ == nullptr || !controller_->isDiscarded())
        return;
    logLine("DashboardWindowController", "page discarded; asking to end the dashboard's process");
    send(QStringLiteral("discarded"), {{QStringLiteral("seq"), lastSeq_}});
}

void DashboardProcess::reportWindow() {
    const QWidget* window = this->window();
    const bool shown = window != nullptr && window->isVisible();
    const bool miniaturised = shown && window->isMinimized();
    const QVariantMap state{
        {QStringLiteral("visible"), shown && !miniaturised},
        {QStringLiteral("miniaturised"), miniaturised},
        {QStringLiteral("title"), window != nullptr ? window->windowTitle() : QString()},
        // The application keeps its alerts and panels above the window by this id.
        {QStringLiteral("windowId"),
         window != nullptr ? quint64(window->internalWinId()) : quint64(0)}};
    if (state == reportedWindow_ || ending_)
        return;
    reportedWindow_ = state;
    send(QStringLiteral("window"), state);
}

// The window comes forward with the user's activation, after the platform's own request:
// a window manager that prevents focus stealing refuses that one, as this process saw no
// event of the user's.
void DashboardProcess::activateWhenExposed(QWindow* window, const Activation& activation) {
    delete pendingActivation_.data();
    if (window == nullptr || !activate_)
        return;
    if (window->isExposed())
        activate_(window, activation);
    else
        pendingActivation_ = new ActivationOnExposure(window, activation, activate_);
}

void DashboardProcess::send(const QString& type, const QVariantMap& values) {
    channel_.send(type, values);
}

} // namespace qv
