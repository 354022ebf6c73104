/*
 * Tracks whether the desktop has something to show a tray icon, from two sources: the
 * StatusNotifier watcher on the session bus and the X11 embedding tray that owns the screen's tray
 * selection. The constructor looks up the X11 tray first, then subscribes to the bus and asks the
 * watcher without blocking. Answers and events from either source update that source's flag and
 * pass through report(), which emits hostChanged for the first result and afterwards only when
 * hostPresent() changes.
 */
#include "menu/TrayHostWatcher.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <xcb/xcb.h>

namespace qv {

namespace {

// The screen of DISPLAY (":0.1" is screen 1), whose tray the icon goes to.
int displayScreen() {
    // The dot is searched for from the last colon on, so dots in a host name are not taken for the
    // screen separator. ":0.1" has its colon at 0 and its dot at 2, which leaves "1"; ":0", or a
    // suffix that is not a number, gives screen 0.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype colon = display.lastIndexOf(':');
    const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
    bool ok = false;
    const int screen = dot < 0 ? 0 : display.mid(dot + 1).toInt(&ok);
    return ok ? screen : 0;
}

// Waits for the server's reply. The 0 for only_if_exists creates a missing atom, so the tray
// selection can be watched before any tray has used its name. A failed request gives
// XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, const QByteArray& name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, quint16(name.size()), name.constData()),
        nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

} // namespace

TrayHostWatcher::TrayHostWatcher(QObject* parent)
    : QObject(parent), bus_(QDBusConnection::sessionBus()) {
    watchEmbeddingTray();
    if (!bus_.isConnected()) {
        // No session bus, no watcher: the answer is the X11 tray's alone.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Queued, so that whoever creates the watcher can connect to hostChanged before
                // the first result is emitted.
                settled_ = true;
                emit hostChanged(hostPresent());
            },
            Qt::QueuedConnection);
        return;
    }
    services_.setConnection(bus_);
    services_.setWatchMode(QDBusServiceWatcher::WatchForRegistration |
                           QDBusServiceWatcher::WatchForUnregistration);
    services_.addWatchedService(QString::fromLatin1(watcherService));
    connect(&services_, &QDBusServiceWatcher::serviceRegistered, this, [this] { askWatcher(); });
    connect(&services_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
        // An answer still under way describes the watcher that has just gone; a new number makes
        // askWatcher's handler drop it.
        ++question_;
        setStatusNotifierHost(false);
    });
    // A watcher may run before its host (the panel) has registered with it.
    bus_.connect(QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
                 QString::fromLatin1(watcherService),
                 QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(onStatusNotifierHostRegistered()));
    // Asked after the subscriptions are made, so a host that registers in the meantime is
    // announced by signal.
    askWatcher();
}

TrayHostWatcher::~TrayHostWatcher() {
    // traySelection_ is set just before the event filter is installed, so it tells whether there
    // is one to remove. The application object may already be gone at this point.
    if (traySelection_ != 0 && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayHostWatcher::askWatcher() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    // Asking must not start a watcher that the bus would start on demand without a panel.
    get.setAutoStartService(false);
    // Only the latest question counts. If question 1 is pending when a host registers, question_
    // becomes 2 and the late answer to 1 cannot overwrite the newer state.
    const quint64 question = ++question_;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, question] {
        call->deleteLater();
        if (question != question_)
            return;
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // An error, such as no watcher on the bus, counts as no host, and still settles the first
        // result.
        const bool host = !reply.isError() && reply.value().variant().toBool();
        if (!reply.isError() && !host)
            logLine("TrayHostWatcher", "a tray watcher runs without its host yet; the tray icon "
                                       "waits for the panel to register");
        setStatusNotifierHost(host);
    });
}

void TrayHostWatcher::onStatusNotifierHostRegistered() {
    ++question_;
    setStatusNotifierHost(true);
}

void TrayHostWatcher::setStatusNotifierHost(bool present) {
    const bool wasPresent = hostPresent();
    statusNotifierHost_ = present;
    report(wasPresent);
}

// The caller must read wasPresent before it changes its flag. The first call emits even when no
// host is present, so listeners get a definite starting answer.
void TrayHostWatcher::report(bool wasPresent) {
    if (!settled_) {
        settled_ = true;
        emit hostChanged(hostPresent());
    } else if (hostPresent() != wasPresent) {
        emit hostChanged(hostPresent());
    }
}

void TrayHostWatcher::watchEmbeddingTray() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 =
        application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    // On a platform other than X11 there is no connection, and the bus alone decides.
    if (connection == nullptr)
        return;
    const int screenNumber = displayScreen();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    // DISPLAY named a screen the server does not have: with one screen, asking for screen 1 steps
    // once and leaves rem at 0, where data must not be read.
    if (screens.rem == 0)
        return;
    const xcb_window_t root = screens.data->root;
    const xcb_atom_t selection =
        internAtom(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber));
    const xcb_atom_t manager = internAtom(connection, "MANAGER");
    if (selection == XCB_ATOM_NONE || manager == XCB_ATOM_NONE)
        return;
    // A new tray announces itself to the root window's structure listeners; Qt's own mask on
    // the root window is kept.
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, root), nullptr);
    // Setting the event mask replaces this client's previous one, so the bits already selected are
    // merged in; without them Qt would stop getting its root window events.
    const quint32 mask =
        (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    free(attributes);
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    // The owner is read after the events are selected: a tray that starts between the two steps
    // still shows up through its MANAGER message.
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    embeddingTray_ = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    free(owner);
    traySelection_ = selection;
    managerAtom_ = manager;
    QCoreApplication::instance()->installNativeEventFilter(this);
}

bool TrayHostWatcher::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit of response_type marks events sent by another client, as MANAGER messages are.
    // Masking it turns 0xa1 into 0x21, the client message type.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* client = static_cast<const xcb_client_message_event_t*>(message);
    // The second data word of a MANAGER message names the selection that was taken, so managers of
    // other selections or other screens' trays are ignored.
    if (client->type == managerAtom_ && client->format == 32 &&
        client->data.data32[1] == traySelection_) {
        const bool wasPresent = hostPresent();
        embeddingTray_ = true;
        report(wasPresent);
    }
    // Qt follows the tray as well: the event is never taken from it.
    return false;
}

} // namespace qv
