// The popover against a real X server, without a window manager: the focus events are played
// to it in the order a busy window manager makes them arrive.
#include "platform/Popover.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string_view>
#include <xcb/xcb.h>

namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, Free>;

// Another program: a connection and a window of its own.
class OtherProgram {
public:
    OtherProgram() : connection_(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
        xcb_connection_t* c = connection_.get();
        if (xcb_connection_has_error(c) != 0)
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 400, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, window_);
        // Mapped once the server answers what follows.
        Reply<xcb_get_input_focus_reply_t>(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    bool isReady() const { return window_ != 0; }
    // The user clicks into it: the server moves the keyboard there.
    void takeFocus() {
        xcb_set_input_focus(connection_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window_,
                            XCB_CURRENT_TIME);
        xcb_flush(connection_.get());
    }

private:
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t window_ = 0;
};

xcb_connection_t* qtConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

WId serverFocus() {
    xcb_connection_t* c = qtConnection();
    const Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return reply ? reply->focus : 0;
}

xcb_atom_t atom(std::string_view name) {
    xcb_connection_t* c = qtConnection();
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// An event as the server hands it to the window's own client.
template <typename Event> void deliver(WId window, const Event& event) {
    char bytes[32] = {};
    std::memcpy(bytes, &event, sizeof event);
    xcb_send_event(qtConnection(), 0, static_cast<xcb_window_t>(window), XCB_EVENT_MASK_NO_EVENT,
                   bytes);
    xcb_flush(qtConnection());
}

void deliverFocus(WId window, uint8_t type) {
    xcb_focus_in_event_t event{};
    event.response_type = type;
    event.detail = XCB_NOTIFY_DETAIL_NONLINEAR;
    event.event = static_cast<xcb_window_t>(window);
    event.mode = XCB_NOTIFY_MODE_NORMAL;
    deliver(window, event);
}

// What comes back of the application's own request to activate `window`.
void deliverActivationRequest(WId window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window);
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1;
    deliver(window, event);
}

} // namespace

// The user opens the popover while a window of the application has the focus, and the window
// manager, busy, focuses the popover late: the application hears of the earlier window's loss,
// then of its own activation request, and the focus-in comes last. The popover stays open
// through the late report of the loss and still closes when the user clicks into another
// program.
TEST(PopoverOnX11, StaysThroughALateReportOfAnEarlierLossAndClosesOnARealOne) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs an X server";
    OtherProgram other;
    ASSERT_TRUE(other.isReady()) << "no X server for another program";

    qv::Popover popover;
    auto* layout = new QVBoxLayout(&popover);
    layout->addWidget(new QLabel("content"));
    popover.resize(120, 80);
    int dismissed = 0;
    QObject::connect(&popover, &qv::Popover::dismissed, [&] { ++dismissed; });
    popover.popUp();
    ASSERT_TRUE(qvtest::waitUntil(
        [&] { return popover.isActiveWindow() && serverFocus() == popover.winId(); }, 20000))
        << "the popover never had the focus";

    deliverFocus(popover.winId(), XCB_FOCUS_OUT);
    deliverActivationRequest(popover.winId());
    ASSERT_TRUE(qvtest::waitUntil([] { return QGuiApplication::focusWindow() == nullptr; }, 20000))
        << "the application never heard of the loss";
    qvtest::waitUntil([] { return false; }, 50);
    EXPECT_TRUE(popover.isVisible()) << "closed on a loss the server never made";
    EXPECT_EQ(dismissed, 0);

    deliverFocus(popover.winId(), XCB_FOCUS_IN);
    ASSERT_TRUE(qvtest::waitUntil([&] { return popover.isActiveWindow(); }, 20000))
        << "the late focus-in did not reach the popover";

    other.takeFocus();
    EXPECT_TRUE(qvtest::waitUntil([&] { return !popover.isVisible(); }, 20000))
        << "stayed open with the focus in another program";
    EXPECT_EQ(dismissed, 1);
}
