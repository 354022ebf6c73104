/*
 * Plays both halves of a desktop tray over D-Bus: a watcher object that records the items
 * registering with it, and a host that reads an item's menu and clicks in it. The host side goes
 * from the first registered item to its menu path and then to the layout, and passes failures up
 * as empty results. The watcher answers on its own thread while the host side waits for replies
 * with the event loop turning, so an item in the same process can serve both. The two threads
 * share the item list, guarded by a mutex, and an atomic flag.
 */
#include "support/tray_host.h"

#include "support/wait_until.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMutex>
#include <QRegularExpression>
#include <atomic>

namespace qvtest {

namespace {

constexpr int kCallTimeoutMs = 10000;
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");

// Waits with the event loop turning: the item may live in this very process.
QDBusMessage callAndWait(const QDBusConnection& bus, const QDBusMessage& call) {
    // The wait is a second longer than the call's own timeout, so the bus's own error normally
    // arrives before the substitute reply below is needed.
    QDBusPendingCall pending = bus.asyncCall(call, kCallTimeoutMs);
    waitUntil([&] { return pending.isFinished(); }, kCallTimeoutMs + 1000);
    return pending.isFinished() ? pending.reply()
                                : call.createErrorReply(QDBusError::Timeout, "no answer");
}

// Reads one node of the layout: id, property map, then an array of children, each wrapped in a
// variant that holds a node of the same shape. The argument is read as a forward stream, so the
// order of these reads must match the structure.
TrayMenuItem readItem(const QDBusArgument& argument) {
    TrayMenuItem item;
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.push_back(readItem(qvariant_cast<QDBusArgument>(child.variant())));
    }
    argument.endArray();
    argument.endStructure();
    const QVariantMap& p = item.properties;
    item.label = p.value("label").toString();
    // The menu protocol lets an exporter leave out properties that have their default value, so a
    // missing one means enabled, and likewise visible.
    item.enabled = p.value("enabled", true).toBool();
    item.visible = p.value("visible", true).toBool();
    item.separator = p.value("type").toString() == "separator";
    item.toggleType = p.value("toggle-type").toString();
    item.toggleState = p.contains("toggle-state") ? p.value("toggle-state").toInt() : -1;
    item.isSubmenu = p.value("children-display").toString() == "submenu";
    return item;
}

} // namespace

// The watcher's side of the protocol: items register, and a host is always there. It answers
// from a thread of its own: an item asks it with blocking calls, from this very process too.
class StatusNotifierWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    // Making services_ a child matters: moveToThread() takes children along, so its signal is
    // handled on the watcher's thread too.
    explicit StatusNotifierWatcher(const QDBusConnection& bus) : services_(this) {
        services_.setConnection(bus);
        services_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&services_, &QDBusServiceWatcher::serviceUnregistered, this,
                [this](const QString& service) {
                    // The slash keeps ":1.7" from also removing the items of ":1.72", and escaping
                    // makes the dots literal. The list is copied before the lock below because
                    // registeredItems() takes the same mutex, which is not recursive.
                    const QStringList gone = registeredItems().filter(
                        QRegularExpression('^' + QRegularExpression::escape(service + '/')));
                    const QMutexLocker lock(&mutex_);
                    for (const QString& item : gone)
                        items_.removeAll(item);
                    services_.removeWatchedService(service);
                });
    }

    QStringList registeredItems() const {
        const QMutexLocker lock(&mutex_);
        return items_;
    }
    bool isHostRegistered() const { return hostRegistered; }
    int protocolVersion() const { return 0; }

    // Written from the test's thread, read from the watcher's.
    std::atomic<bool> hostRegistered = true;

public slots:
    // Items name either their service (on the default path) or a path on the caller's
    // connection.
    void RegisterStatusNotifierItem(const QString& serviceOrPath) {
        // A call from ":1.5" with "/Item" is stored as ":1.5/Item"; a call with "org.example.App"
        // is stored as "org.example.App/StatusNotifierItem".
        QString service = serviceOrPath;
        QString path = QStringLiteral("/StatusNotifierItem");
        if (serviceOrPath.startsWith('/')) {
            // message() describes the D-Bus call being handled, so this works only when the slot
            // is called over the bus.
            service = message().service();
            path = serviceOrPath;
        }
        const QString item = service + path;
        {
            // The lock covers only the list and is released before the service watch is added. A
            // repeated registration changes nothing.
            const QMutexLocker lock(&mutex_);
            if (items_.contains(item))
                return;
            items_ << item;
        }
        services_.addWatchedService(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable QMutex mutex_;
    QStringList items_;
    QDBusServiceWatcher services_;
};

QString TrayMenuItem::text() const {
    QString shown;
    for (qsizetype i = 0; i < label.size(); ++i) {
        // "_Open" gives "Open" and "a__b" gives "a_b"; a single "_" at the end is dropped.
        if (label[i] != '_')
            shown += label[i];
        else if (i + 1 < label.size() && label[i + 1] == '_')
            shown += label[++i];
    }
    return shown;
}

// A row is tested before its own submenu, and the item itself is not tested. The result points
// into this tree, so it is valid only while the root lives unchanged.
const TrayMenuItem* TrayMenuItem::find(const QString& wanted) const {
    for (const TrayMenuItem& child : children) {
        if (child.text() == wanted)
            return &child;
        if (const TrayMenuItem* found = child.find(wanted))
            return found;
    }
    return nullptr;
}

// Prints what is below this item, not the item itself; each level adds two spaces.
QString TrayMenuItem::dump(int depth) const {
    QString out;
    for (const TrayMenuItem& child : children) {
        out += QString(depth * 2, ' ') + (child.separator ? QStringLiteral("---") : child.text());
        if (!child.enabled)
            out += " [disabled]";
        if (!child.visible)
            out += " [hidden]";
        if (child.toggleState == 1)
            out += " [on]";
        out += '\n' + child.dump(depth + 1);
    }
    return out;
}

// A connection of its own: the application's tray icon, in this process too, calls the watcher
// with blocking calls, which a connection the main thread also uses may not answer in time.
TrayHost::TrayHost()
    : bus_(QDBusConnection::connectToBus(
          QDBusConnection::SessionBus,
          QStringLiteral("qvtest-tray-host-%1").arg(reinterpret_cast<quintptr>(this)))) {}

// The connection is closed last, since stop() still needs it to give up the object and the name.
TrayHost::~TrayHost() {
    stop();
    QDBusConnection::disconnectFromBus(bus_.name());
}

// The order matters: first the bus stops reaching the object, then the thread's event loop ends,
// and only then is the watcher deleted, because a QObject must not be deleted while its thread may
// be handling its events. Without a started thread, quit() and wait() return at once.
void TrayHost::stop() {
    if (watcher_) {
        bus_.unregisterObject(kWatcherPath);
        bus_.unregisterService(kWatcherService);
    }
    thread_.quit();
    thread_.wait();
    watcher_.reset();
}

bool TrayHost::start(bool hostRegistered) {
    if (!bus_.isConnected()) {
        error_ = "no session bus: " + bus_.lastError().message();
        return false;
    }
    // Held locally until each step below has worked, so a failed start deletes it and leaves
    // watcher_ as it was.
    auto watcher = std::make_unique<StatusNotifierWatcher>(bus_);
    watcher->hostRegistered = hostRegistered;
    // Exported before the name is taken, so an item that reacts to the name appearing finds the
    // object there.
    if (!bus_.registerObject(kWatcherPath, watcher.get(),
                             QDBusConnection::ExportAllSlots |
                                 QDBusConnection::ExportAllProperties)) {
        error_ = "cannot export the watcher: " + bus_.lastError().message();
        return false;
    }
    if (!bus_.registerService(kWatcherService)) {
        bus_.unregisterObject(kWatcherPath);
        error_ = "cannot own " + kWatcherService + ": " + bus_.lastError().message();
        return false;
    }
    thread_.start();
    // Slots called over D-Bus run in the object's thread, so from here on registrations are
    // answered even while the test's thread blocks. Only the thread an object lives in may move it
    // away, hence the call from here.
    watcher->moveToThread(&thread_);
    watcher_ = std::move(watcher);
    return true;
}

void TrayHost::registerHost() {
    // The member is a plain QObject pointer; start() alone fills it, with a StatusNotifierWatcher,
    // which makes this cast valid.
    auto* watcher = static_cast<StatusNotifierWatcher*>(watcher_.get());
    if (watcher == nullptr)
        return;
    // Set before the signal goes out, since an item that receives the signal may read the property
    // straight away.
    watcher->hostRegistered = true;
    bus_.send(QDBusMessage::createSignal(kWatcherPath, "org.kde.StatusNotifierWatcher",
                                         "StatusNotifierHostRegistered"));
}

QStringList TrayHost::items() const {
    const auto* watcher = static_cast<const StatusNotifierWatcher*>(watcher_.get());
    return watcher ? watcher->registeredItems() : QStringList();
}

bool TrayHost::waitForItem(int timeoutMs) {
    return waitUntil([this] { return !items().isEmpty(); }, timeoutMs);
}

std::optional<TrayHost::Item> TrayHost::firstItem() {
    const QStringList registered = items();
    if (registered.isEmpty()) {
        error_ = "no item has registered";
        return std::nullopt;
    }
    const QString& first = registered.first();
    // A bus name cannot contain a slash, so the first one starts the path: ":1.5/Item" splits into
    // ":1.5" and "/Item".
    const qsizetype slash = first.indexOf('/');
    return Item{first.left(slash), first.mid(slash)};
}

QString TrayHost::menuPath(const Item& item) {
    QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << kItemInterface << QStringLiteral("Menu");
    const QDBusMessage reply = callAndWait(bus_, get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        error_ = "the item has no menu: " + reply.errorMessage();
        return {};
    }
    // Get wraps the property's value in a variant, so the object path is unwrapped in two steps.
    // Callers take an empty path as failure.
    const QVariant menu = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    return qvariant_cast<QDBusObjectPath>(menu).path();
}

std::optional<TrayMenuItem> TrayHost::layout(const Item& item, const QString& path, int parent) {
    // A host tells the menu it is about to show it, as when the user opens it.
    QDBusMessage aboutToShow =
        QDBusMessage::createMethodCall(item.service, path, kMenuInterface, "AboutToShow");
    aboutToShow << parent;
    // The reply is not looked at: a menu that answers with an error here is still read below.
    callAndWait(bus_, aboutToShow);
    QDBusMessage get =
        QDBusMessage::createMethodCall(item.service, path, kMenuInterface, "GetLayout");
    // A depth of -1 asks for all levels, and an empty name list for all properties.
    get << parent << -1 << QStringList();
    const QDBusMessage reply = callAndWait(bus_, get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
        error_ = "GetLayout failed: " + reply.errorMessage();
        return std::nullopt;
    }
    TrayMenuItem root = readItem(qvariant_cast<QDBusArgument>(reply.arguments().at(1)));
    for (TrayMenuItem& child : root.children) {
        if (!child.isSubmenu)
            continue;
        // Submenus are asked for again by id because an application may fill one only when told it
        // is about to show. Only the children are replaced; the row keeps the properties read with
        // its parent. One failing submenu fails the whole read.
        std::optional<TrayMenuItem> submenu = layout(item, path, child.id);
        if (!submenu)
            return std::nullopt;
        child.children = std::move(submenu->children);
    }
    return root;
}

std::optional<TrayMenuItem> TrayHost::menu() {
    const std::optional<Item> item = firstItem();
    if (!item)
        return std::nullopt;
    const QString path = menuPath(*item);
    if (path.isEmpty())
        return std::nullopt;
    // In this protocol, 0 is the id of the menu's root.
    return layout(*item, path, 0);
}

bool TrayHost::click(int id, quint32 timestamp) {
    const std::optional<Item> item = firstItem();
    if (!item)
        return false;
    const QString path = menuPath(*item);
    if (path.isEmpty())
        return false;
    QDBusMessage event =
        QDBusMessage::createMethodCall(item->service, path, kMenuInterface, "Event");
    // The third argument must be a D-Bus variant, so the unused 0 is wrapped in QDBusVariant
    // instead of going out as a bare integer.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0)))
          << timestamp;
    const QDBusMessage reply = callAndWait(bus_, event);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        error_ = "the click failed: " + reply.errorMessage();
        return false;
    }
    // True means the menu answered the event, not that the action behind the row has finished.
    return true;
}

// Reads the menu anew, so the id comes from the rows as they are now. When no row matches, the
// error carries the whole tree, which shows what was there instead.
bool TrayHost::click(const QString& text, quint32 timestamp) {
    const std::optional<TrayMenuItem> root = menu();
    if (!root)
        return false;
    const TrayMenuItem* row = root->find(text);
    if (row == nullptr) {
        error_ = "no row \"" + text + "\" in the menu:\n" + root->dump();
        return false;
    }
    return click(row->id, timestamp);
}

} // namespace qvtest

#include "tray_host.moc"
