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

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Another program, with a connection and a window of its own; it also plays the window
// manager, claiming the activation requests it never answers and moving the focus late.
class OtherProgram {
public:
    OtherProgram() : connection_(xcb_connect(nullptr, nullptr), &xcb_disconnect) {
        xcb_connection_t* c = connection_.get();
        if (xcb_connection_has_error(c) != 0)
            return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, 400, 0, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(c, window_);
        roundTrip();
    }
    ~OtherProgram() {
        if (window_ != 0) {
            xcb_delete_property(connection_.get(), root_, atom("_NET_SUPPORTED"));
            roundTrip();
        }
    }
    bool isReady() const { return window_ != 0; }
    void claimActivationRequests() {
        const xcb_atom_t supported = atom("_NET_ACTIVE_WINDOW");
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, root_, atom("_NET_SUPPORTED"),
                            XCB_ATOM_ATOM, 32, 1, &supported);
        roundTrip();
    }
    void focus(xcb_window_t window) {
        xcb_set_input_focus(connection_.get(), XCB_INPUT_FOCUS_POINTER_ROOT, window,
                            XCB_CURRENT_TIME);
        roundTrip();
    }
    // The user clicks into it.
    void takeFocus() { focus(window_); }

private:
    xcb_atom_t atom(std::string_view name) { return ::atom(connection_.get(), name); }
    void roundTrip() {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_get_input_focus_reply_t>(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection_;
    xcb_window_t root_ = 0;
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
    event.type = atom(qtConnection(), "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1;
    deliver(window, event);
}

QWindow* focusWindow() {
    return QGuiApplication::focusWindow();
}

} // namespace

// The user, in another program, clicks the button that opens the popover, and the window
// manager, busy, answers late. The application has its own request for the popover's
// activation back at once, and a window of its own that lost the focus before: the report of
// that loss, 100 ms later, comes after the popover has the focus in the application's eyes,
// once before the server gave it, once after. The popover stays open through both and still
// closes when the user clicks into another program.
TEST(PopoverOnX11, StaysThroughLateReportsOfAnEarlierLossAndClosesOnARealOne) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb") << "needs an X server";
    OtherProgram other;
    ASSERT_TRUE(other.isReady()) << "no X server for another program";
    other.claimActivationRequests();
    other.takeFocus();

    // The application's window had the focus; the manager's claim has reached the
    // application once it hears of that, on the same connection after it.
    QWidget applicationWindow;
    applicationWindow.resize(100, 100);
    applicationWindow.show();
    ASSERT_TRUE(
        qvtest::waitUntil([&] { return applicationWindow.windowHandle()->isExposed(); }, 20000))
        << "the application's window never showed";
    deliverActivationRequest(applicationWindow.winId());
    ASSERT_TRUE(
        qvtest::waitUntil([&] { return focusWindow() == applicationWindow.windowHandle(); }, 20000))
        << "the application's window never had the focus";

    qv::Popover popover;
    auto* layout = new QVBoxLayout(&popover);
    layout->addWidget(new QLabel("content"));
    popover.resize(120, 80);
    int dismissed = 0;
    QObject::connect(&popover, &qv::Popover::dismissed, [&] { ++dismissed; });
    popover.popUp();
    ASSERT_TRUE(qvtest::waitUntil([&] { return focusWindow() == popover.windowHandle(); }, 20000))
        << "the popover's own activation request never came back";
    ASSERT_NE(serverFocus(), popover.winId());

    deliverFocus(applicationWindow.winId(), XCB_FOCUS_OUT);
    ASSERT_TRUE(qvtest::waitUntil([] { return focusWindow() == nullptr; }, 20000))
        << "the application never heard of its window's loss";
    EXPECT_TRUE(popover.isVisible()) << "closed before the server ever gave it the focus";

    other.focus(static_cast<xcb_window_t>(popover.winId()));
    ASSERT_TRUE(qvtest::waitUntil([&] { return popover.isActiveWindow(); }, 20000))
        << "the server's focus-in did not reach the popover";

    deliverFocus(popover.winId(), XCB_FOCUS_OUT);
    deliverActivationRequest(popover.winId());
    ASSERT_TRUE(qvtest::waitUntil([] { return focusWindow() == nullptr; }, 20000))
        << "the application never heard of the loss";
    EXPECT_TRUE(popover.isVisible()) << "closed on a loss the server never made";
    deliverFocus(popover.winId(), XCB_FOCUS_IN);
    ASSERT_TRUE(qvtest::waitUntil([&] { return popover.isActiveWindow(); }, 20000))
        << "the late focus-in did not reach the popover";
    EXPECT_EQ(dismissed, 0);

    other.takeFocus();
    EXPECT_TRUE(qvtest::waitUntil([&] { return !popover.isVisible(); }, 20000))
        << "stayed open with the focus in another program";
    EXPECT_EQ(dismissed, 1);
}
