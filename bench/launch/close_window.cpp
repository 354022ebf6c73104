// Closes a program's top-level window the way a window manager's close button does: a
// WM_PROTOCOLS / WM_DELETE_WINDOW client message to the window. The window is found by the
// process id it announces (_NET_WM_PID) or by its WM_CLASS; the tool waits for one to be
// mapped, sends the request, then watches briefly for the program's answer (unmapped,
// destroyed or asked to be miniaturised) and says which. --list prints the ids of the
// matching windows mapped now, so that a later call can --ignore them.
//
// Usage: bench_close_window [--pid PID]... [--class NAME] [--ignore WINDOW]...
//                           [--timeout SECONDS] [--react SECONDS] [--list]
// Exit status: 0 the window answered (or listed), 2 no such window was mapped in time, 3 the
// request was sent but the window did not answer, 1 anything else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace {

constexpr uint32_t kIconicState = 3; // ICCCM WM_STATE value

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct Options {
    std::set<uint32_t> pids;
    std::string windowClass;
    std::set<xcb_window_t> ignored;
    double timeoutSeconds = 10;
    double reactSeconds = 5;
    bool list = false;
};

struct Atoms {
    xcb_atom_t wmProtocols = XCB_ATOM_NONE;
    xcb_atom_t wmDeleteWindow = XCB_ATOM_NONE;
    xcb_atom_t wmChangeState = XCB_ATOM_NONE;
    xcb_atom_t netWmPid = XCB_ATOM_NONE;
    xcb_atom_t netWmName = XCB_ATOM_NONE;
    xcb_atom_t netWmState = XCB_ATOM_NONE;
    xcb_atom_t netWmStateHidden = XCB_ATOM_NONE;
    xcb_atom_t utf8String = XCB_ATOM_NONE;
};

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

Atoms internAtoms(xcb_connection_t* c) {
    return Atoms{
        .wmProtocols = intern(c, "WM_PROTOCOLS"),
        .wmDeleteWindow = intern(c, "WM_DELETE_WINDOW"),
        .wmChangeState = intern(c, "WM_CHANGE_STATE"),
        .netWmPid = intern(c, "_NET_WM_PID"),
        .netWmName = intern(c, "_NET_WM_NAME"),
        .netWmState = intern(c, "_NET_WM_STATE"),
        .netWmStateHidden = intern(c, "_NET_WM_STATE_HIDDEN"),
        .utf8String = intern(c, "UTF8_STRING"),
    };
}

Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name,
                                         xcb_atom_t type) {
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 4096), nullptr));
}

std::optional<uint32_t> windowPid(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    const auto reply = property(c, w, atoms.netWmPid, XCB_ATOM_CARDINAL);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    uint32_t pid = 0;
    std::memcpy(&pid, xcb_get_property_value(reply.get()), sizeof pid);
    return pid;
}

std::string textProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    const auto reply = property(c, w, name, type);
    if (!reply || reply->format != 8)
        return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<size_t>(xcb_get_property_value_length(reply.get()))};
}

// WM_CLASS holds two NUL-terminated strings, the instance name and the class name; either
// may be asked for.
bool hasClass(xcb_connection_t* c, xcb_window_t w, const std::string& wanted) {
    const std::string value = textProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    size_t start = 0;
    while (start < value.size()) {
        const size_t end = std::min(value.find('\0', start), value.size());
        if (value.compare(start, end - start, wanted) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::string title(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    std::string name = textProperty(c, w, atoms.netWmName, atoms.utf8String);
    return name.empty() ? textProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) : name;
}

// Only a window that lists WM_DELETE_WINDOW may be sent it; a window manager would kill
// the client instead, which is not what is measured here.
bool acceptsDelete(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    const auto reply = property(c, w, atoms.wmProtocols, XCB_ATOM_ATOM);
    if (!reply || reply->format != 32)
        return false;
    const auto* listed = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(listed, listed + count, atoms.wmDeleteWindow) != listed + count;
}

bool isMappedClient(xcb_connection_t* c, xcb_window_t w) {
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr));
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
           !attributes->override_redirect;
}

bool matches(xcb_connection_t* c, const Atoms& atoms, const Options& options, xcb_window_t w) {
    if (!options.pids.empty()) {
        const auto pid = windowPid(c, atoms, w);
        if (!pid || !options.pids.contains(*pid))
            return false;
    }
    if (!options.windowClass.empty() && !hasClass(c, w, options.windowClass))
        return false;
    if (options.ignored.contains(w))
        return false;
    return isMappedClient(c, w) && acceptsDelete(c, atoms, w);
}

// The whole tree is searched: under a window manager a client's window sits inside a frame,
// without one it is a child of the root.
void collect(xcb_connection_t* c, const Atoms& atoms, const Options& options, xcb_window_t parent,
             std::vector<xcb_window_t>& found) {
    const Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!tree)
        return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        if (matches(c, atoms, options, children[i]))
            found.push_back(children[i]);
        else
            collect(c, atoms, options, children[i], found);
    }
}

void sendDelete(xcb_connection_t* c, const Atoms& atoms, xcb_window_t w) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = atoms.wmProtocols;
    event.data.data32[0] = atoms.wmDeleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
}

// What the window did after the request, as far as the X server can tell: a client that
// miniaturises asks the window manager (messages to the root, seen here as substructure
// notifications), one that hides or closes unmaps or destroys its window.
const char* answerOf(const Atoms& atoms, const xcb_generic_event_t* event, xcb_window_t target) {
    switch (event->response_type & 0x7f) {
    case XCB_DESTROY_NOTIFY:
        return reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == target
                   ? "destroyed"
                   : nullptr;
    case XCB_UNMAP_NOTIFY:
        return reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window == target
                   ? "unmapped"
                   : nullptr;
    case XCB_CLIENT_MESSAGE: {
        const auto* e = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (e->window != target || e->format != 32)
            return nullptr;
        const bool iconic = e->type == atoms.wmChangeState && e->data.data32[0] == kIconicState;
        const bool hidden =
            e->type == atoms.netWmState && (e->data.data32[1] == atoms.netWmStateHidden ||
                                            e->data.data32[2] == atoms.netWmStateHidden);
        return iconic || hidden ? "miniaturised" : nullptr;
    }
    default:
        return nullptr;
    }
}

std::optional<double> seconds(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || value < 0)
        return std::nullopt;
    return value;
}

std::optional<uint32_t> id(const char* text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0' || value == 0 || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--list") {
            options.list = true;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        const char* value = argv[++i];
        if (flag == "--pid" || flag == "--ignore") {
            // Window ids are written in hex by --list, xwininfo and xprop.
            const auto number = id(value);
            if (!number)
                return std::nullopt;
            (flag == "--pid" ? options.pids : options.ignored).insert(*number);
        } else if (flag == "--class") {
            options.windowClass = value;
        } else if (flag == "--timeout" || flag == "--react") {
            const auto s = seconds(value);
            if (!s)
                return std::nullopt;
            (flag == "--timeout" ? options.timeoutSeconds : options.reactSeconds) = *s;
        } else {
            return std::nullopt;
        }
    }
    if (options.pids.empty() && options.windowClass.empty())
        return std::nullopt;
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s [--pid PID]... [--class NAME] [--ignore WINDOW]... "
                     "[--timeout SECONDS] [--react SECONDS] [--list]\n",
                     argv[0]);
        return 1;
    }
    int screenNumber = 0;
    const Connection connection(xcb_connect(nullptr, &screenNumber));
    xcb_connection_t* const c = connection.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;
    const Atoms atoms = internAtoms(c);

    std::vector<xcb_window_t> found;
    if (options->list) {
        collect(c, atoms, *options, root, found);
        for (const xcb_window_t w : found)
            std::printf("0x%x\n", w);
        return 0;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(options->timeoutSeconds);
    for (;;) {
        collect(c, atoms, *options, root, found);
        if (!found.empty() || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (found.empty()) {
        std::printf("no matching window was mapped within %g s\n", options->timeoutSeconds);
        return 2;
    }
    // Children come bottom first: the last is the one on top, the one a user would click.
    const xcb_window_t target = found.back();

    // Watch before sending, so a fast answer is not missed. Requests meant for the window
    // manager go to the root with a structure or substructure mask, depending on the toolkit.
    const uint32_t rootMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &rootMask);
    const uint32_t windowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, target, XCB_CW_EVENT_MASK, &windowMask);
    std::printf("closing window 0x%x (pid %u, \"%s\")\n", target,
                windowPid(c, atoms, target).value_or(0), title(c, atoms, target).c_str());
    sendDelete(c, atoms, target);
    xcb_flush(c);

    const auto answerDeadline = Clock::now() + std::chrono::duration<double>(options->reactSeconds);
    while (Clock::now() < answerDeadline && !xcb_connection_has_error(c)) {
        const Reply<xcb_generic_event_t> event(xcb_poll_for_event(c));
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (const auto answer = answerOf(atoms, event.get(), target)) {
            std::printf("window 0x%x %s\n", target, answer);
            return 0;
        }
    }
    std::printf("window 0x%x did not answer within %g s\n", target, options->reactSeconds);
    return 3;
}
