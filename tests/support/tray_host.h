#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace qvtest {

// One row of a tray menu as the host reads it over com.canonical.dbusmenu.
struct TrayMenuItem {
    int id = 0;
    QString label; // as exported: a mnemonic is marked with "_"
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    bool checkable = false;
    bool checked = false;
    std::vector<TrayMenuItem> children;
};

// Plays the desktop's status area on a session bus: owns org.kde.StatusNotifierWatcher, takes
// the items that register with it and reads their menus as a host would show them. Give it a
// private bus (dbus-run-session): it takes a name a real desktop owns.
class TrayHost : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    explicit TrayHost(QDBusConnection bus = QDBusConnection::sessionBus());
    ~TrayHost() override;

    // Registers the watcher's name and object; false (see error()) when it cannot.
    bool start();
    QString error() const { return error_; }

    // Registered items as "service/path", oldest first; items whose owner left are dropped.
    QStringList registeredItems() const;
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // The menu of the item registered last: its root, whose children are the menu's rows.
    // None while no item is registered or the item does not answer.
    std::optional<TrayMenuItem> readTrayMenu() const;
    // Sends the "clicked" event for the row `id` of the last item's menu, as a click would.
    bool clickMenuItem(int id) const;

public slots:
    void RegisterStatusNotifierItem(const QString& serviceOrPath);
    void RegisterStatusNotifierHost(const QString& service);

signals:
    void StatusNotifierItemRegistered(const QString& item);
    void StatusNotifierItemUnregistered(const QString& item);
    void StatusNotifierHostRegistered();

private:
    struct Item {
        QString service;
        QString path;
    };
    std::optional<QString> menuPath(const Item& item) const;
    void serviceLeft(const QString& service);

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    QString error_;
    std::vector<Item> items_;
    bool started_ = false;
};

// The row whose label is `label`, searched depth first; none when there is no such row.
const TrayMenuItem* findTrayMenuItem(const TrayMenuItem& root, const QString& label);

} // namespace qvtest
