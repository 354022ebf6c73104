#include "platform/Popover.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <optional>
#include <xcb/xcb.h>

namespace qv {

namespace {

// The click that closed the popover reaches its toggle button after it; within this time it
// is that same click, not a new one.
constexpr qint64 kClosingClickMs = 300;

// The application's connection to the X server; none off X11.
xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

bool onX11() {
    return x11Connection() != nullptr;
}

// The window the X server gives the keyboard to now; nothing off X11.
std::optional<WId> x11InputFocus() {
    xcb_connection_t* c = x11Connection();
    if (c == nullptr)
        return std::nullopt;
    const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
    if (!reply)
        return std::nullopt;
    return reply->focus;
}

} // namespace

Popover::Popover(QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {}

Popover::~Popover() {
    if (qApp != nullptr) {
        qApp->removeEventFilter(this);
        qApp->removeNativeEventFilter(this);
    }
    QObject::disconnect(focusWatch_);
}

void Popover::popUp() {
    // An alert open in the application blocks every other window of it: a popover opened
    // meanwhile would take no click and never the focus, so nothing but its button would
    // close it. It goes with the alert instead, above it and free of it.
    QWidget* const modal = QApplication::activeModalWidget();
    QWindow* const modalWindow =
        modal != nullptr && !holds(modal) ? modal->windowHandle() : nullptr;
    if (!isVisible()) {
        winId();
        windowHandle()->setTransientParent(modalWindow);
    }
    show();
    raise();
    activateWindow();
}

bool Popover::closedByClickJustNow() const {
    return closedAt_.isValid() && closedAt_.elapsed() < kClosingClickMs;
}

void Popover::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    hadFocus_ = false;
    qApp->installEventFilter(this);
    if (onX11())
        qApp->installNativeEventFilter(this);
    QObject::disconnect(focusWatch_);
    focusWatch_ = connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* now) {
        const QWidget* owner = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowHandle() == now)
                owner = top;
        if (now != nullptr && holds(owner)) {
            if (!onX11())
                hadFocus_ = true;
            return;
        }
        // Only a popover that had the focus loses it; one that never got it (a window manager
        // may refuse) stays until a click or its button closes it.
        if (hadFocus_ && !serverFocusIsHeld())
            dismiss();
    });
}

void Popover::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    qApp->removeNativeEventFilter(this);
    QObject::disconnect(focusWatch_);
    QFrame::hideEvent(event);
}

bool Popover::holds(const QWidget* widget) const {
    // Windows opened from inside the popover (a combo box's list, a tooltip) belong to it.
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (w == this)
            return true;
    return false;
}

bool Popover::holdsWindow(WId window) const {
    for (const QWidget* top : QApplication::topLevelWidgets())
        if (top->internalWinId() == window && holds(top))
            return true;
    return false;
}

bool Popover::serverFocusIsHeld() const {
    // On X11 the platform reports a focus loss 100 ms after a window of the application lost
    // the focus unless a focus-in came meanwhile, and the popover's own activation request
    // gives it the focus without one: with a busy window manager the report of the earlier
    // loss arrives after the popover has the focus. The server says where the keyboard is.
    const std::optional<WId> focus = x11InputFocus();
    return focus && holdsWindow(*focus);
}

bool Popover::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_FOCUS_IN)
        return false;
    const auto* focusIn = static_cast<const xcb_focus_in_event_t*>(message);
    // A focus-in only for the pointer being over the window gives it no keyboard.
    if (focusIn->detail != XCB_NOTIFY_DETAIL_POINTER && holdsWindow(focusIn->event))
        hadFocus_ = true;
    return false;
}

void Popover::dismiss() {
    if (!isVisible())
        return;
    closedAt_.start();
    close();
    emit dismissed();
}

bool Popover::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
        // The press still goes where it was aimed, as a click beside a popover does.
        if (watched->isWidgetType() && !holds(static_cast<QWidget*>(watched)))
            dismiss();
        break;
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && watched->isWidgetType() &&
            holds(static_cast<QWidget*>(watched))) {
            close();
            return true;
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

} // namespace qv
