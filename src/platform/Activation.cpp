/*
 * Gathers evidence of a user's action (an X11 server time, a startup id or a Wayland token) and
 * spends it to bring a window forward. A value comes from the environment or a map, `orNow` fills
 * in what it lacks on the current platform, and `activate` uses it. The X11 activation sends raw
 * xcb requests over Qt's own connection, while the server's time is asked for over a separate one.
 * XDG_ACTIVATION_TOKEN is state shared through the process environment: `orNow` takes the token
 * out of it, and `activate` puts one in for Qt.
 */
#include "platform/Activation.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string_view>
#include <xcb/xcb.h>

namespace qv {

namespace {

constexpr int kServerTimeWaitMs = 1000;

bool onX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

bool onWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};
// Owns a reply or event from xcb, which allocates them with malloc and leaves freeing them to the
// caller.
template <typename T> using Reply = std::unique_ptr<T, Free>;

// The server stamps every property change with its time: an empty append to a window of
// our own changes nothing and reports that time. A connection of its own, so no event of
// the platform's is taken from it.
std::optional<quint32> x11ServerTime() {
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, Disconnect> connection(
        xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* c = connection.get();
    // A failed connection still comes back as an object that must be disconnected, which the owner
    // above does on each early return.
    if (c == nullptr || xcb_connection_has_error(c) != 0)
        return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display string selects; `rem` reaches 0 if there are fewer screens
    // than that.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem == 0)
        return std::nullopt;
    const xcb_window_t window = xcb_generate_id(c);
    // Selected as the window is created, so the property change that follows is already reported.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &events);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    // Requests sit in xcb's buffer until flushed; without this the server would never see the
    // change being waited for.
    xcb_flush(c);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kServerTimeWaitMs && xcb_connection_has_error(c) == 0) {
        // Empties xcb's own queue before polling: an event already read off the socket would not
        // make the descriptor readable. The mask drops the bit that marks events sent by other
        // clients.
        while (const Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
        }
        pollfd descriptor{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&descriptor, 1, static_cast<int>(kServerTimeWaitMs - waited.elapsed()));
    }
    return std::nullopt;
}

// Interns `name`, creating the atom if the server lacks it, at the cost of one round trip per
// call; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A startup-notification message goes to the root window in pieces of 20 bytes, the first
// marked as the beginning, the last ending with the terminating nul.
void sendStartupMessage(xcb_connection_t* c, xcb_window_t root, xcb_window_t sender,
                        const QByteArray& message) {
    const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
    // The nul counts towards the pieces: a 20-byte message becomes 21 bytes, so a second piece
    // goes out carrying just the nul.
    const QByteArray text = message + '\0';
    for (qsizetype offset = 0; offset < text.size(); offset += 20) {
        // Zeroed for each piece, so the unused tail of a short last one holds nuls.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, text.constData() + offset,
                    static_cast<size_t>(std::min<qsizetype>(20, text.size() - offset)));
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char*>(&event));
    }
}

QByteArray quotedStartupValue(const QString& value) {
    QByteArray quoted = value.toUtf8();
    // Backslashes are doubled first; the other way round, those added before quotes would be
    // doubled too. The value a"b becomes "a\"b", outer quotes included.
    quoted.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + quoted + '"';
}

void activateOnX11(QWindow* window, const Activation& activation) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return;
    // Borrowed from Qt, so it is not disconnected here.
    xcb_connection_t* c = x11->connection();
    const auto wid = static_cast<xcb_window_t>(window->winId());
    // The tree is queried just for the root window of this window's screen, where the messages
    // below are sent.
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, wid), nullptr));
    if (!tree)
        return;
    const xcb_window_t root = tree->root;
    const quint32 time = activation.timestamp();
    // Without the user's time the platform's own request stands: a request without a time
    // would pass for one whose time is unknown, which some managers grant whatever happened.
    if (time != 0) {
        // Where the window keeps its user time in a window of its own, the manager reads it
        // there.
        xcb_window_t timeWindow = wid;
        const Reply<xcb_get_property_reply_t> property(xcb_get_property_reply(
            c,
            xcb_get_property(c, 0, wid, atom(c, "_NET_WM_USER_TIME_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
            nullptr));
        // Anything but exactly one 32-bit value, including an absent property, leaves the
        // top-level window as the place for the time.
        if (property && property->format == 32 &&
            xcb_get_property_value_length(property.get()) == 4)
            timeWindow = *static_cast<const xcb_window_t*>(xcb_get_property_value(property.get()));
        // Written before the activation message on the same connection, so the server has the new
        // time in place when the manager receives the request.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, timeWindow, atom(c, "_NET_WM_USER_TIME"),
                            XCB_ATOM_CARDINAL, 32, 1, &time);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = wid;
        event.type = atom(c, "_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 1; // from an application
        event.data.data32[1] = time;
        event.data.data32[2] = XCB_NONE;
        // The root's substructure masks are how a client message reaches the window manager.
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    }
    // The launch the user made is complete: its feedback ends.
    if (!activation.startupId.isEmpty()) {
        const QByteArray id = activation.startupId.toUtf8();
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, wid, atom(c, "_NET_STARTUP_ID"),
                            atom(c, "UTF8_STRING"), 8, static_cast<uint32_t>(id.size()),
                            id.constData());
        sendStartupMessage(c, root, wid, "remove: ID=" + quotedStartupValue(activation.startupId));
    }
    xcb_flush(c);
}

} // namespace

quint32 Activation::timestamp() const {
    if (userTime != 0)
        return userTime;
    // Anchored at the end, so an id such as "app_TIME4500" yields 4500, while digits followed by
    // more text yield nothing. Digits too large for 32 bits fail the conversion and count as no
    // time.
    static const QRegularExpression launchTime(QStringLiteral("_TIME(\\d+)$"));
    const QRegularExpressionMatch match = launchTime.match(startupId);
    bool ok = false;
    const quint32 time = match.hasMatch() ? match.captured(1).toUInt(&ok) : 0;
    return ok ? time : 0;
}

// Unset fields are left out, and `fromMap` turns a missing key back into 0 or an empty string, so
// both directions agree.
QVariantMap Activation::toMap() const {
    QVariantMap map;
    if (userTime != 0)
        map.insert(QStringLiteral("userTime"), userTime);
    if (!startupId.isEmpty())
        map.insert(QStringLiteral("startupId"), startupId);
    if (!token.isEmpty())
        map.insert(QStringLiteral("token"), token);
    return map;
}

Activation Activation::fromMap(const QVariantMap& map) {
    Activation activation;
    activation.userTime = map.value(QStringLiteral("userTime")).toUInt();
    activation.startupId = map.value(QStringLiteral("startupId")).toString();
    activation.token = map.value(QStringLiteral("token")).toString();
    return activation;
}

// Reads the variables without clearing them.
Activation Activation::ofThisLaunch() {
    Activation activation;
    activation.startupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    activation.token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    return activation;
}

Activation Activation::orNow() const {
    Activation completed = *this;
    // Tests `timestamp()` rather than `userTime`, so a time carried by the startup id is kept and
    // spares the server connection. If the server gives no time, the field stays 0.
    if (onX11() && timestamp() == 0) {
        completed.userTime = x11ServerTime().value_or(0);
    } else if (onWayland() && token.isEmpty()) {
        completed.token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
        // Cleared once taken, so a later request cannot present the same token again.
        qunsetenv("XDG_ACTIVATION_TOKEN");
    }
    return completed;
}

void Activation::activate(QWindow* window, const Activation& activation) {
    if (window == nullptr)
        return;
    if (onX11()) {
        activateOnX11(window, activation);
    } else if (onWayland() && !activation.token.isEmpty()) {
        // Qt's Wayland platform takes the token from there for its next activation request.
        qputenv("XDG_ACTIVATION_TOKEN", activation.token.toUtf8());
        // Must follow the variable being set, since Qt reads it while making this request. Without
        // a token no request is made on Wayland.
        window->requestActivate();
    }
}

} // namespace qv
