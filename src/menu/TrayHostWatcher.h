#pragma once

#include <QAbstractNativeEventFilter>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QObject>

namespace qv {

// Says whether the desktop has a tray host for the application's icon, and when one appears:
// a StatusNotifierWatcher on the session bus with a host registered, or on X11 a system tray
// that embeds icons (XEmbed). Qt decides once per process, when its first tray icon is made,
// whether icons go over D-Bus: an icon made while no watcher runs never registers with one
// that starts later (at a desktop's login the panel often comes after the applications). So
// the icon is made only once this watcher reports a host. A watcher that restarts later (the
// panel restarting) is Qt's business: its icon registers again by itself.
class TrayHostWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    static constexpr const char* watcherService = "org.kde.StatusNotifierWatcher";
    static constexpr const char* watcherPath = "/StatusNotifierWatcher";

    // Starts watching the session bus (and the X display); the first answer comes from the
    // event loop, with hostChanged.
    explicit TrayHostWatcher(QObject* parent = nullptr);
    ~TrayHostWatcher() override;

    bool hostPresent() const { return statusNotifierHost_ || embeddingTray_; }
    // Whether the first answer about the session bus has come.
    bool settled() const { return settled_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // The first answer, then every change of hostPresent().
    void hostChanged(bool present);

private slots:
    void onStatusNotifierHostRegistered();

private:
    void askWatcher();
    void setStatusNotifierHost(bool present);
    void watchEmbeddingTray();
    void report(bool wasPresent);

    QDBusConnection bus_;
    QDBusServiceWatcher services_;
    bool statusNotifierHost_ = false;
    bool embeddingTray_ = false;
    bool settled_ = false;
    // Answers to an older question are dropped: the watcher may have gone since.
    quint64 question_ = 0;
    // The X11 tray's selection ("_NET_SYSTEM_TRAY_S<screen>") and the MANAGER message its new
    // owner announces itself with; 0 off X11.
    quint32 traySelection_ = 0;
    quint32 managerAtom_ = 0;
};

} // namespace qv
