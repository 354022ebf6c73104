#include "support/tray_host.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>

namespace qvtest {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
constexpr int kCallTimeoutMs = 5000;

// One (ia{sv}av) layout node of GetLayout's answer.
TrayMenuItem readLayout(const QDBusArgument& argument) {
    TrayMenuItem item;
    QVariantMap properties;
    argument.beginStructure();
    argument >> item.id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.push_back(readLayout(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    // Absent properties take the protocol's defaults.
    item.label = properties.value("label").toString();
    item.enabled = properties.value("enabled", true).toBool();
    item.visible = properties.value("visible", true).toBool();
    item.separator = properties.value("type").toString() == "separator";
    item.checkable = properties.contains("toggle-type");
    item.checked = properties.value("toggle-state", 0).toInt() == 1;
    return item;
}

} // namespace

TrayHost::TrayHost(QDBusConnection bus) : bus_(std::move(bus)) {
    watcher_.setConnection(bus_);
    watcher_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TrayHost::serviceLeft);
}

TrayHost::~TrayHost() {
    if (started_) {
        bus_.unregisterObject(kWatcherPath);
        bus_.unregisterService(kWatcherService);
    }
}

bool TrayHost::start() {
    if (!bus_.isConnected()) {
        error_ = "no session bus: " + bus_.lastError().message();
        return false;
    }
    if (!bus_.registerObject(kWatcherPath, this,
                             QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                 QDBusConnection::ExportAllProperties)) {
        error_ = "cannot export the watcher: " + bus_.lastError().message();
        return false;
    }
    if (!bus_.registerService(kWatcherService)) {
        error_ = "cannot own " + kWatcherService + ": " + bus_.lastError().message();
        bus_.unregisterObject(kWatcherPath);
        return false;
    }
    started_ = true;
    return true;
}

QStringList TrayHost::registeredItems() const {
    QStringList out;
    for (const Item& item : items_)
        out << item.service + item.path;
    return out;
}

void TrayHost::RegisterStatusNotifierItem(const QString& serviceOrPath) {
    // The argument is a bus name, or an object path on the caller's own connection.
    Item item{serviceOrPath, kItemPath};
    if (serviceOrPath.startsWith('/'))
        item = {message().service(), serviceOrPath};
    std::erase_if(items_, [&](const Item& known) {
        return known.service == item.service && known.path == item.path;
    });
    items_.push_back(item);
    watcher_.addWatchedService(item.service);
    emit StatusNotifierItemRegistered(item.service + item.path);
}

void TrayHost::RegisterStatusNotifierHost(const QString&) {}

void TrayHost::serviceLeft(const QString& service) {
    std::erase_if(items_, [&](const Item& item) {
        if (item.service != service)
            return false;
        emit StatusNotifierItemUnregistered(item.service + item.path);
        return true;
    });
    watcher_.removeWatchedService(service);
}

std::optional<QString> TrayHost::menuPath(const Item& item) const {
    QDBusMessage get = QDBusMessage::createMethodCall(item.service, item.path,
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << kItemInterface << QStringLiteral("Menu");
    const QDBusReply<QDBusVariant> reply = bus_.call(get, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid())
        return std::nullopt;
    const QString path = reply.value().variant().value<QDBusObjectPath>().path();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

std::optional<TrayMenuItem> TrayHost::readTrayMenu() const {
    if (items_.empty())
        return std::nullopt;
    const Item& item = items_.back();
    const auto path = menuPath(item);
    if (!path)
        return std::nullopt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(item.service, *path, kMenuInterface, "GetLayout");
    // The whole tree, every property.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return std::nullopt;
    return readLayout(reply.arguments().at(1).value<QDBusArgument>());
}

bool TrayHost::clickMenuItem(int id) const {
    if (items_.empty())
        return false;
    const auto path = menuPath(items_.back());
    if (!path)
        return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall(items_.back().service, *path, kMenuInterface, "Event");
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0))
         << static_cast<uint>(QDateTime::currentSecsSinceEpoch());
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

const TrayMenuItem* findTrayMenuItem(const TrayMenuItem& root, const QString& label) {
    for (const TrayMenuItem& child : root.children) {
        if (child.label == label)
            return &child;
        if (const TrayMenuItem* found = findTrayMenuItem(child, label))
            return found;
    }
    return nullptr;
}

} // namespace qvtest
