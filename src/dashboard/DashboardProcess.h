#pragma once

#include "app/DashboardChannel.h"
#include "dashboard/DashboardEnvironment.h"
#include "platform/Activation.h"
#include "platform/Observable.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QWidget;
class QWindow;

namespace qv {

class DashboardWindow;
class DashboardWindowController;

// The dashboard process's side of its link to the application: the account's texts and the
// gateway's notifications come in, the window's requests go out, and the application's
// orders (show, run on the chat page, evaluate, exit) reach the window's controller. The
// window's state (visible, title, miniaturised) goes out on connect and on every change, and
// every ping is answered. The first show puts the window on screen with its starting cover
// before the web engine starts, which holds the main thread for a while, and the start's steps
// are reported. Once the miniaturised window's page is discarded it asks the application to
// let it end. Main thread only.
class DashboardProcess : public QObject {
    Q_OBJECT
public:
    // Makes the controller around `window` (the one already on screen, or none).
    using ControllerFactory =
        std::function<DashboardWindowController&(std::unique_ptr<DashboardWindow> window)>;
    using Activator = std::function<void(QWindow*, const Activation&)>;

    // The product's link, on descriptor 3, driving `DashboardWindowController::shared()`.
    static DashboardProcess& shared();

    // Takes ownership of `socketDescriptor`. `controller` is called when the application
    // first asks for the window.
    DashboardProcess(int socketDescriptor, ControllerFactory controller, QObject* parent = nullptr);
    ~DashboardProcess() override;

    bool isConnected() const { return channel_.isOpen(); }
    // Tests: what brings the shown window to the front (`Activation::activate`).
    void setActivator(Activator activator) { activate_ = std::move(activator); }
    // What the window reads and calls outside itself, all through the application.
    DashboardEnvironment environment();

    Observable<QString> balance;
    Observable<QString> todayUsed;
    Observable<QString> inviteUrl;
    Observable<QStringList> models{QStringList{QStringLiteral("AUTO")}};
    Observable<QString> selectedModel{QStringLiteral("AUTO")};
    Observable<qint64> unreadCount{0};

signals:
    // The application said to end, or went away.
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void received(const QString& type, const QVariantMap& values);
    void applyState(const QVariantMap& state);
    DashboardWindowController& controller();
    void showBeforeEngine(const Activation& activation);
    void finishFirstShow();
    void end();
    QWidget* window() const;
    void reportIfDiscarded();
    void reportWindow();
    void activateWhenExposed(QWindow* window, const Activation& activation);
    void send(const QString& type, const QVariantMap& values = {});

    DashboardChannel channel_;
    ControllerFactory makeController_;
    DashboardWindowController* controller_ = nullptr;
    // The window shown before the web engine started, with its cover, until the controller
    // takes it; and whether the show that made it still has to reach the controller.
    std::unique_ptr<DashboardWindow> earlyWindow_;
    QPointer<QWidget> earlyCover_;
    bool firstShowPending_ = false;
    Activator activate_ = &Activation::activate;
    // The activation of the last show, waiting for its window to be on screen.
    QPointer<QObject> pendingActivation_;
    std::optional<QString> apiKey_;
    // The language the user chose in the menu since this process started.
    std::optional<QString> language_;
    quint64 lastSeq_ = 0;
    bool ending_ = false;
    QVariantMap reportedWindow_;
};

} // namespace qv
