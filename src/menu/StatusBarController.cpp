#include "menu/StatusBarController.h"

#include "account/AuthManager.h"
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"

#include <QApplication>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

constexpr const char* kTagProperty = "menuTag";

QIcon trayIcon() {
    const QString path = Bundle::resourcePath("TrayIcon.png");
    if (!path.isEmpty()) {
        const QPixmap pixmap(path);
        if (!pixmap.isNull())
            return QIcon(pixmap.scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // No icon among the resources: a drawn bolt in a circle.
    QPixmap pixmap(36, 36);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x3a, 0x6f, 0xf7));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 32, 32);
    QPainterPath bolt;
    bolt.moveTo(20, 6);
    bolt.lineTo(10, 20);
    bolt.lineTo(17, 20);
    bolt.lineTo(15, 30);
    bolt.lineTo(26, 15);
    bolt.lineTo(19, 15);
    bolt.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(bolt);
    return QIcon(pixmap);
}

} // namespace

StatusBarController::StatusBarController(Actions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)),
      statusItem_(std::make_unique<QSystemTrayIcon>()) {
    buildMenu();
    configureButton();
    observeGatewayStatus();
    observeCredentials();
    NotificationCenter::shared().observe(L10n::languageChanged, this, [this](const Notification&) {
        buildMenu();
        updateLoginState();
    });
}

StatusBarController::~StatusBarController() {
    GatewayManager::shared().status.unsubscribe(statusToken_);
}

void StatusBarController::configureButton() {
    statusItem_->setIcon(trayIcon());
    statusItem_->setToolTip(" Quorvane");
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        statusItem_->show();
    } else {
        logLine("StatusBarController",
                "no system tray on this desktop; the dashboard and the setup window are the "
                "way in");
    }
}

QAction* StatusBarController::itemWithTag(int tag) const {
    if (!menu_)
        return nullptr;
    for (QAction* action : menu_->actions()) {
        if (action->property(kTagProperty).toInt() == tag)
            return action;
    }
    return nullptr;
}

QAction* StatusBarController::addItem(const QString& title, int tag, const QString& key,
                                      std::function<void()> action) {
    QAction* item = menu_->addAction(title);
    if (tag != 0)
        item->setProperty(kTagProperty, tag);
    if (!key.isEmpty())
        item->setShortcut(QKeySequence("Ctrl+" + key.toUpper()));
    if (action)
        connect(item, &QAction::triggered, this, [action] { action(); });
    return item;
}

void StatusBarController::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    menu_.swap(menu);
    addItem(L10n::tr("menu.status_checking"), tagStatus, {}, {})->setEnabled(false);
    menu_->addSeparator();
    addItem(L10n::tr("menu.open_dashboard"), tagDashboard, "o", actions_.openDashboard);
    menu_->addSeparator();
    addItem(L10n::tr("menu.login"), tagLogin, "l", actions_.openLogin);
    QAction* user = addItem({}, tagUsername, {}, {});
    user->setEnabled(false);
    user->setVisible(false);
    menu_->addSeparator();
    addItem(L10n::tr("menu.restart_gateway"), 0, "r", actions_.restartGateway);
    menu_->addSeparator();
    const QString version = Bundle::shortVersion();
    addItem(L10n::format("menu.version", version.isEmpty() ? QStringLiteral("?") : version), 0, {},
            {})
        ->setEnabled(false);

    QMenu* languages = menu_->addMenu(L10n::tr("menu.language"));
    const QString current = L10n::currentLanguage();
    const std::pair<const char*, QString> choices[] = {{"lang.zh_hans", L10n::simplifiedChinese},
                                                       {"lang.zh_hant", L10n::traditionalChinese},
                                                       {"lang.en", L10n::english}};
    for (const auto& [key, code] : choices) {
        QAction* item = languages->addAction(L10n::tr(key));
        item->setCheckable(true);
        item->setChecked(current == code);
        connect(item, &QAction::triggered, this, [code] { L10n::setLanguage(code); });
    }
    menu_->addSeparator();
    addItem(L10n::tr("menu.quit"), 0, "q", actions_.quit);
    statusItem_->setContextMenu(menu_.get());
    // The old menu may be the one whose action triggered this rebuild.
    if (menu)
        menu.release()->deleteLater();
}

void StatusBarController::observeGatewayStatus() {
    statusToken_ = GatewayManager::shared().status.subscribe(
        [this](const GatewayStatus& status) {
            // Alpha has no tray equivalent: a stopped gateway greys the icon instead.
            statusItem_->setIcon(status == GatewayStatus::stopped
                                     ? QIcon(trayIcon().pixmap(18, 18, QIcon::Disabled))
                                     : trayIcon());
            updateStatusLine(status);
        },
        this);
}

void StatusBarController::observeCredentials() {
    auto& auth = AuthManager::shared();
    auth.username.subscribe([this](const auto&) { updateLoginState(); }, this);
    auth.apiKey.subscribe([this](const auto&) { updateLoginState(); }, this);
}

void StatusBarController::updateStatusLine(GatewayStatus status) {
    if (QAction* line = itemWithTag(tagStatus)) {
        QString glyph = "○";
        QString key = "gateway.status.stopped";
        if (status == GatewayStatus::running) {
            glyph = "●";
            key = "gateway.status.running";
        } else if (status == GatewayStatus::starting) {
            glyph = "◐";
            key = "gateway.status.starting";
        }
        line->setText(glyph + " Gateway：" + L10n::tr(key));
    }
    if (QAction* dashboard = itemWithTag(tagDashboard))
        dashboard->setEnabled(status == GatewayStatus::running);
}

void StatusBarController::updateLoginState() {
    auto& auth = AuthManager::shared();
    const bool signedIn = auth.isLoggedIn();
    if (QAction* login = itemWithTag(tagLogin))
        login->setVisible(!signedIn);
    if (QAction* user = itemWithTag(tagUsername)) {
        user->setVisible(signedIn);
        const auto name = auth.username.get();
        if (signedIn && name)
            user->setText("👤 " + maskedUsername(*name));
    }
}

QString StatusBarController::maskedUsername(const QString& username) {
    QString digits;
    for (const QChar c : username) {
        if (c.isNumber())
            digits += c;
    }
    if (digits.size() < 8)
        return username;
    return digits.left(3) + "****" + digits.right(4);
}

} // namespace qv
