#include "platform/TransientOwner.h"

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

namespace {

// What the window manager reads: the window `widget` is transient for, 0 for none.
WId transientFor(QWidget& widget) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return 0;
    xcb_connection_t* c = x11->connection();
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(c, 0, static_cast<xcb_window_t>(widget.winId()), XCB_ATOM_WM_TRANSIENT_FOR,
                         XCB_ATOM_WINDOW, 0, 1);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, cookie, nullptr), &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) != 4)
        return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
}

} // namespace

// The dashboard's window belongs to another process; the application's alerts and panels
// shown while it is on screen go with it (the window manager keeps them above it), whether
// they opened before it reported its window or after: the message box's popover (a tool
// window) as much as an alert. Windows of their own, and those opened for another window of
// the application, stay as they are; once the dashboard goes, new ones stay free.
TEST(TransientOwner, AlertsAndPanelsGoWithTheOwnersWindowWhileItShows) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs an X server";
    // Any X window stands for the other process's: only its id crosses over.
    QWidget dashboard;
    dashboard.setWindowTitle("dashboard");
    dashboard.show();
    const WId owner = dashboard.winId();

    qv::TransientOwner transient;
    QWidget popoverOpenBefore(nullptr, Qt::Tool);
    popoverOpenBefore.show();
    settle();
    EXPECT_NE(transientFor(popoverOpenBefore), owner);

    transient.setOwner(owner);
    settle();
    EXPECT_EQ(transientFor(popoverOpenBefore), owner) << "a panel open when the owner came";

    QWidget setupWindow;
    setupWindow.show();
    struct Case {
        const char* what;
        Qt::WindowFlags flags;
        QWidget* parent;
        bool goesWithOwner;
    };
    const Case cases[] = {
        {"an alert", Qt::Dialog, nullptr, true},
        {"a popover", Qt::Tool, nullptr, true},
        {"a window of its own", Qt::Window, nullptr, false},
        {"a dialog of the application's own window", Qt::Dialog, &setupWindow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window(c.parent, c.flags);
        window.show();
        settle();
        EXPECT_EQ(transientFor(window) == owner, c.goesWithOwner);
    }

    transient.setOwner(0);
    QWidget popoverAfter(nullptr, Qt::Tool);
    popoverAfter.show();
    settle();
    EXPECT_NE(transientFor(popoverAfter), owner) << "opened once the dashboard went";
}
