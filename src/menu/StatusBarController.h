#pragma once

#include "runtime/GatewayManager.h"

#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

namespace qv {

// The application's item in the desktop's tray and the menu under it: gateway status,
// dashboard, sign-in, restart, version, language and quit. Items are found again by tag in
// the current menu, which every language change replaces.
class StatusBarController : public QObject {
    Q_OBJECT
public:
    static constexpr int tagStatus = 100;
    static constexpr int tagDashboard = 101;
    static constexpr int tagLogin = 200;
    static constexpr int tagUsername = 201;

    // Actions the menu triggers; the application wires quit to its quit path.
    struct Actions {
        std::function<void()> openDashboard;
        std::function<void()> openLogin;
        std::function<void()> restartGateway;
        std::function<void()> quit;
    };

    explicit StatusBarController(Actions actions, QObject* parent = nullptr);
    ~StatusBarController() override;

    QMenu* menu() const { return menu_.get(); }
    QAction* itemWithTag(int tag) const;
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }

    void buildMenu();
    void updateStatusLine(GatewayStatus status);
    void updateLoginState();

    static QString maskedUsername(const QString& username);

private:
    void configureButton();
    void observeGatewayStatus();
    void observeCredentials();
    QAction* addItem(const QString& title, int tag, const QString& key,
                     std::function<void()> action);

    Actions actions_;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    std::unique_ptr<QMenu> menu_;
    Observable<GatewayStatus>::Token statusToken_ = 0;
};

} // namespace qv
