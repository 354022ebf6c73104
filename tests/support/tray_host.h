#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

namespace qvtest {

// One row of a menu exported over com.canonical.dbusmenu, as a tray host reads it.
struct TrayMenuItem {
    int id = 0;
    // As exported: "_" marks the mnemonic, "__" is an underscore (Qt does not double the
    // underscores of a text).
    QString label;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    // "checkmark", "radio", or empty for an item that does not toggle.
    QString toggleType;
    // 1 on, 0 off, -1 unknown or not a toggle.
    int toggleState = -1;
    bool isSubmenu = false;
    // Every property the item exported, the ones above included.
    QVariantMap properties;
    std::vector<TrayMenuItem> children;

    // The label as a host shows it: mnemonic marks removed.
    QString text() const;
    // The first item below this one, depth first, whose text() is `text`; nullptr when none.
    const TrayMenuItem* find(const QString& text) const;
    // The whole tree, one row per item, indented by depth: "label [disabled] [hidden] [on]".
    QString dump(int depth = 0) const;
};

// Plays the desktop's tray on a session bus: the StatusNotifierWatcher an application's tray
// icon registers with (Qt exports no icon over D-Bus that was made before a watcher with a
// host ran; the application makes its icon once one does) and the host that opens the
// registered item's menu, reads it and clicks its rows.
class TrayHost {
public:
    // On the session bus (DBUS_SESSION_BUS_ADDRESS: a private one in tests).
    TrayHost();
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    // Takes the watcher's name on the bus; false (with lastError) when it cannot. Without
    // `hostRegistered` the watcher runs before its host, as a panel that comes after it.
    bool start(bool hostRegistered = true);
    QString lastError() const { return error_; }
    // The host registers with the running watcher, which announces it.
    void registerHost();
    // The watcher leaves the bus, as when the panel ends; start() plays its restart.
    void stop();

    // The registered items, as "service" + "path".
    QStringList items() const;
    // Turns the event loop until an item has registered.
    bool waitForItem(int timeoutMs);

    // The menu of the first registered item, submenus included, read as a host reads it when
    // the user opens it. nullopt (with lastError) when there is no item or menu.
    std::optional<TrayMenuItem> menu();
    // Clicks the row `id` of that menu; `timestamp` is the X server time of the click, as a
    // host passes it.
    bool click(int id, quint32 timestamp = 0);
    // Clicks the first row whose text() is `text`.
    bool click(const QString& text, quint32 timestamp = 0);

private:
    struct Item {
        QString service;
        QString path;
    };
    std::optional<Item> firstItem();
    QString menuPath(const Item& item);
    std::optional<TrayMenuItem> layout(const Item& item, const QString& path, int parent);

    QDBusConnection bus_;
    // Declared before the watcher, so it ends after it: the watcher lives in it.
    QThread thread_;
    std::unique_ptr<QObject> watcher_;
    QString error_;
};

} // namespace qvtest
