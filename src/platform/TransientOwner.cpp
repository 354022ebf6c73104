#include "platform/TransientOwner.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace qv {

namespace {

bool onX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// A window already mapped keeps the owner it was mapped with until its property changes;
// window managers follow such a change.
void writeTransientFor(const QWindow* window, WId owner) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return;
    xcb_connection_t* c = x11->connection();
    const auto ownerWindow = static_cast<xcb_window_t>(owner);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &ownerWindow);
    xcb_flush(c);
}

} // namespace

TransientOwner::TransientOwner() {
    if (qApp != nullptr)
        qApp->installEventFilter(this);
}

TransientOwner::~TransientOwner() {
    if (qApp != nullptr)
        qApp->removeEventFilter(this);
}

void TransientOwner::setOwner(WId id) {
    active_ = id != 0 && onX11();
    if (!active_)
        return;
    if (id != ownerId_ || !owner_) {
        ownerId_ = id;
        owner_.reset(QWindow::fromWinId(id));
    }
    if (!owner_)
        return;
    // Those already open go with it too: the owner may come forward over them next.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && isOwnable(widget))
            adopt(widget);
}

bool TransientOwner::isOwnable(const QWidget* widget) {
    if (widget == nullptr || !widget->isWindow() ||
        widget->testAttribute(Qt::WA_DontShowOnScreen) ||
        widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint))
        return false;
    switch (widget->windowType()) {
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Tool:
    case Qt::Drawer:
        break;
    default:
        return false;
    }
    // One opened for a window of its own that is on screen stays with that window.
    const QWidget* parent = widget->parentWidget();
    if (parent != nullptr && parent->window()->isVisible() &&
        !parent->window()->testAttribute(Qt::WA_DontShowOnScreen))
        return false;
    // So does one already given to another window of the application (a popover over an
    // alert).
    const QWindow* window = widget->windowHandle();
    const QWindow* transientParent = window != nullptr ? window->transientParent() : nullptr;
    return transientParent == nullptr || !transientParent->isVisible() ||
           transientParent->type() == Qt::ForeignWindow;
}

void TransientOwner::adopt(QWidget* widget) const {
    QWindow* window = widget->windowHandle();
    if (window == nullptr || !owner_ || window == owner_.get())
        return;
    window->setTransientParent(owner_.get());
    if (widget->isVisible())
        writeTransientFor(window, ownerId_);
}

bool TransientOwner::eventFilter(QObject* watched, QEvent* event) {
    // A widget hears of its show before its window is mapped: the owner goes with the map.
    if (event->type() == QEvent::Show && active_ && owner_ && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (isOwnable(widget))
            adopt(widget);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace qv
