/*
 * Builds the tray menu and keeps it in step with the gateway, the account, the models and the
 * updates. Items are found again by a tag, never by a kept pointer, because a language change
 * replaces the whole menu. Shared observables and notifications trigger the update methods, and
 * clicks go out through actions_. The balance answer drives the most: it sets the balance line,
 * decides whether the sign-in is offered, fills the user store and leads to the invite link. The
 * menu must exist before anything is observed, and replies that arrive late are checked against
 * the current state.
 */
#include "menu/StatusBarController.h"

#include "account/AuthManager.h"
#include "account/ModelManager.h"
#include "account/UserInfoStore.h"
#include "app/Dashboard.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/JsonFields.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PortOwner.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace qv {

namespace {

// Dynamic property that holds an item's tag. An action without it reads as 0, so 0 stands for "no
// tag" and cannot be searched for.
constexpr const char* kTagProperty = "menuTag";

// An image is scaled to fit 18 by 18 with its proportions kept, so one of 72 by 36 becomes 18 by
// 9. A file that is found but cannot be decoded gives a null pixmap and falls through to the
// drawing, so the tray does not end up with an empty icon.
QIcon trayIcon() {
    const QString path = Bundle::resourcePath("TrayIcon.png");
    if (!path.isEmpty()) {
        const QPixmap pixmap(path);
        if (!pixmap.isNull())
            return QIcon(pixmap.scaled(18, 18, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    // No icon among the resources: a drawn bolt in a circle.
    QPixmap pixmap(36, 36);
    // A new pixmap has undefined contents, so the corners outside the circle must be cleared
    // before painting.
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

namespace {

// Limit for each of the two account requests, the balance and the invite code.
constexpr double kRequestTimeoutSeconds = 10;
constexpr const char* kTag = "StatusBarController";

const QString kInviteShareText = QStringLiteral(
    "🤖 给你推荐一个超好用的 AI 助手 —— Quorvane！\n\n"
    "📱 支持直接用手机号登录，无需配置任何 API Key\n"
    "🧠 背后是 Claude，聊天、写作、分析全能\n"
    "🎁 用我的邀请链接注册，新用户即送 100 万 Token，我也可获得 10 万 Token 奖励：\n\n"
    "👉 ");

// The stored key as the bearer credential, or none when there is no usable key.
std::optional<QByteArray> bearer() {
    const std::optional<QString> key = AuthManager::shared().apiKey.get();
    if (!key || key->isEmpty() || !AuthManager::isAcceptableKey(*key))
        return std::nullopt;
    // The full header value is returned because it serves twice: it is sent with a request, and
    // handleBalanceResponse later compares it with the key stored by then.
    return "Bearer " + key->toUtf8();
}

} // namespace

StatusBarController::Service StatusBarController::Service::deployment() {
    return {Paths::apiBaseURL(), Paths::webBaseURL(), &HttpClient::get};
}

StatusBarController::StatusBarController(Actions actions, QObject* parent)
    : StatusBarController(std::move(actions), Service::deployment(), parent) {}

StatusBarController::StatusBarController(Actions actions, Service service, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), service_(std::move(service)) {
    // The menu comes first, since the subscriptions below look up their items in it by tag. The
    // gateway and credential handlers apply their first values only after construction.
    buildMenu();
    configureButton();
    observeGatewayStatus();
    observeCredentials();
    observeModels();
    // A rebuilt menu starts with its account items hidden, so the login state has to be applied to
    // it again.
    NotificationCenter::shared().observe(L10n::languageChanged, this, [this](const Notification&) {
        buildMenu();
        updateLoginState();
    });
    NotificationCenter::shared().observe(
        "ai.quorvane.updateAvailable", this, [this](const Notification& notification) {
            // The payload is loosely typed and is checked before use. QVariant can convert a
            // string such as "1" to an int, so a string kind is turned away explicitly; a wrong
            // type in either field drops the notification.
            const QVariant version = notification.userInfo.value("version");
            const QVariant kind = notification.userInfo.value("kind");
            if (version.typeId() != QMetaType::QString || !kind.canConvert<int>() ||
                kind.typeId() == QMetaType::QString)
                return;
            // The values are copied out of the notification, and the guarded pointer covers a
            // controller destroyed before the posted call runs.
            dispatch::onMain(
                [self = QPointer(this), version = version.toString(), kind = kind.toInt()] {
                    if (self)
                        self->showUpdateItem(version, kind);
                });
        });
    NotificationCenter::shared().observe("ai.quorvane.updateBadgeHide", this,
                                         [this](const Notification&) {
                                             dispatch::onMain([self = QPointer(this)] {
                                                 if (self)
                                                     self->removeUpdateItem();
                                             });
                                         });
}

StatusBarController::~StatusBarController() {
    // Both handlers capture this controller, and the gateway manager is a shared object, so they
    // must be taken off before the members go.
    GatewayManager::shared().status.unsubscribe(statusToken_);
    GatewayManager::shared().heldPort.unsubscribe(heldPortToken_);
}

void StatusBarController::configureButton() {
    trayIcon_ = trayIcon();
    // Asking Qt whether a tray exists before a host runs would settle its choice against the
    // D-Bus tray for good: the icon is made when the watcher reports a host.
    connect(&trayHost_, &TrayHostWatcher::hostChanged, this, [this](bool present) {
        // Acts only until the icon exists. Once it has been made, a host that leaves or returns
        // changes nothing here: the icon is neither hidden nor created a second time.
        if (present && !statusItem_) {
            showStatusItem();
            logLine(kTag, "tray host found; the tray icon is shown");
        } else if (!present && !statusItem_) {
            logLine(kTag, "no tray host yet; the tray icon shows once the desktop's panel "
                          "starts, until then the dashboard and the setup window are the way in");
        }
    });
}

void StatusBarController::showStatusItem() {
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setIcon(trayIcon_);
    statusItem_->setToolTip(" Quorvane");
    // QSystemTrayIcon does not own its context menu. menu_ does, so buildMenu has to hand over the
    // new menu whenever it replaces the old one.
    statusItem_->setContextMenu(menu_.get());
    statusItem_->show();
}

void StatusBarController::setTrayIcon(const QIcon& icon) {
    // Kept even while there is no tray item, so that showStatusItem starts with the icon of the
    // latest gateway status.
    trayIcon_ = icon;
    if (statusItem_)
        statusItem_->setIcon(icon);
}

QAction* StatusBarController::itemWithTag(int tag) const {
    if (!menu_)
        return nullptr;
    // Searches the top level only; entries of the model and language submenus are not found.
    // Callers must accept null, for instance for the update item, which exists only while an
    // update is announced.
    for (QAction* action : menu_->actions()) {
        if (action->property(kTagProperty).toInt() == tag)
            return action;
    }
    return nullptr;
}

// Appends to the current menu_, so the order of calls in buildMenu is the order on screen. A key
// of "o" becomes the shortcut Ctrl+O, and an empty key sets none. An empty action leaves the item
// without a handler, as for the status and version lines.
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

void StatusBarController::track(const QString& event, const QVariantMap& params) {
    if (actions_.trackEvent)
        actions_.trackEvent(event, params);
}

QString StatusBarController::menuText(const QString& text) {
    // Qt reads a single ampersand in a menu text as the mark of a mnemonic. "A&B" is passed on as
    // "A&&B" and shows as "A&B" again, so text from outside, such as model names or service
    // messages, must go through here.
    QString out = text;
    return out.replace('&', QStringLiteral("&&"));
}

void StatusBarController::buildMenu() {
    auto menu = std::make_unique<QMenu>();
    // After the swap menu_ is the new, empty menu that addItem fills, and the local variable holds
    // the old one, which is null on the first build. The old menu must live until the end of this
    // method.
    menu_.swap(menu);
    addItem(L10n::tr("menu.status_checking"), tagStatus, {}, {})->setEnabled(false);
    menu_->addSeparator();
    addItem(L10n::tr("menu.open_dashboard"), tagDashboard, "o", [this] {
        track("open_dashboard");
        if (actions_.openDashboard)
            actions_.openDashboard();
    });
    menu_->addSeparator();
    addItem(L10n::tr("menu.login"), tagLogin, "l", [this] {
        track("open_login");
        // Signed in, the item is there only while the service refuses the key: the setup
        // window asks for the sign-in again.
        if (AuthManager::shared().isLoggedIn() && actions_.showSetupWindow) {
            actions_.showSetupWindow();
            return;
        }
        if (actions_.openLogin)
            actions_.openLogin();
    });
    // The account items are created hidden and without live data. updateLoginState shows and fills
    // them, so a rebuild has to be followed by it.
    QAction* user = addItem({}, tagUsername, {}, {});
    user->setEnabled(false);
    user->setVisible(false);
    addItem(L10n::tr("menu.balance_loading"), tagBalance, {}, [this] {
        refreshBalance();
    })->setVisible(false);
    addItem(L10n::tr("menu.recharge"), tagRecharge, {}, [this] {
        openRechargePage();
    })->setVisible(false);
    addItem(L10n::tr("menu.invite"), tagInvite, {}, [this] {
        copyInviteText();
    })->setVisible(false);
    // The item and its submenu both belong to this menu: a submenu's own menu action would
    // go with the submenu, so updates refill the submenu and never replace it.
    auto* model = new QAction(
        L10n::format("menu.model", menuText(ModelManager::shared().selectedModel.get())),
        menu_.get());
    auto* models = new QMenu(menu_.get());
    fillModelSubmenu(models);
    model->setMenu(models);
    model->setProperty(kTagProperty, tagModel);
    model->setVisible(false);
    menu_->addAction(model);
    menu_->addSeparator();
    addItem(L10n::tr("menu.restart_gateway"), 0, "r", [this] {
        track("restart_gateway");
        if (actions_.restartGateway)
            actions_.restartGateway();
    });
    menu_->addSeparator();
    const QString version = Bundle::shortVersion();
    addItem(L10n::format("menu.version", version.isEmpty() ? QStringLiteral("?") : version), 0, {},
            {})
        ->setEnabled(false);

    addItem(L10n::tr("menu.check_update"), tagCheckUpdate, {}, [this] { checkForUpdates(); });

    QMenu* languages = menu_->addMenu(L10n::tr("menu.language"));
    // The check marks are set once per build; a language change moves them by way of the rebuild
    // that languageChanged triggers.
    const QString current = L10n::currentLanguage();
    const std::pair<const char*, QString> choices[] = {{"lang.zh_hans", L10n::simplifiedChinese},
                                                       {"lang.zh_hant", L10n::traditionalChinese},
                                                       {"lang.en", L10n::english}};
    for (const auto& [key, code] : choices) {
        QAction* item = languages->addAction(L10n::tr(key));
        item->setCheckable(true);
        item->setChecked(current == code);
        connect(item, &QAction::triggered, this, [this, code] {
            track("switch_language", {{"language", code}});
            L10n::setLanguage(code);
        });
    }
    menu_->addSeparator();
    addItem(L10n::tr("menu.quit"), 0, "q", [this] {
        track("quit");
        if (actions_.quit)
            actions_.quit();
    });
    // The tray icon is switched over before the old menu is given up, so it is not left pointing
    // at a deleted one. On the first build there is no icon yet, and showStatusItem attaches the
    // menu later.
    if (statusItem_)
        statusItem_->setContextMenu(menu_.get());
    // The old menu may be the one whose action triggered this rebuild.
    if (menu)
        menu.release()->deleteLater();
}

void StatusBarController::fillModelSubmenu(QMenu* submenu) {
    // The old items may be the one whose click changed the selection: they go later.
    for (QAction* old : submenu->actions()) {
        // Taken out at once although deletion waits for the event loop, so old and new entries do
        // not appear side by side.
        submenu->removeAction(old);
        old->deleteLater();
    }
    auto& models = ModelManager::shared();
    const QString selected = models.selectedModel.get();
    for (const QString& id : models.models.get()) {
        QAction* item = submenu->addAction(menuText(id));
        item->setCheckable(true);
        item->setChecked(id == selected);
        // The raw identifier is stored apart from the title, because the title has its ampersands
        // doubled and would not match a model's id.
        item->setData(id);
        connect(item, &QAction::triggered, this, [this, item] {
            const QVariant id = item->data();
            if (id.typeId() != QMetaType::QString)
                return;
            track("switch_model", {{"model", id.toString()}});
            if (actions_.selectModel)
                actions_.selectModel(id.toString());
        });
    }
}

void StatusBarController::observeGatewayStatus() {
    // Creating the manager starts its poll now; the first status reaches the menu just after
    // construction, so the status line reads "checking" until then.
    auto& status = GatewayManager::shared().status;
    // If the controller is destroyed before the queued call runs, Qt drops the call, because this
    // is its context object.
    QMetaObject::invokeMethod(
        this,
        [this, &status] {
            statusToken_ = status.subscribe(
                [this](const GatewayStatus& value) {
                    // Alpha has no tray equivalent: a stopped gateway greys the icon instead.
                    setTrayIcon(value == GatewayStatus::stopped
                                    ? QIcon(trayIcon().pixmap(18, 18, QIcon::Disabled))
                                    : trayIcon());
                    updateStatusLine(value);
                },
                this);
            // The port number passed in is ignored: the line depends on both status and held port,
            // so updateStatusLine gets the current status and reads the port itself. Either
            // observable can change alone and still produce a complete line.
            heldPortToken_ = GatewayManager::shared().heldPort.subscribe(
                [this, &status](int) { updateStatusLine(status.get()); }, this);
        },
        Qt::QueuedConnection);
}

void StatusBarController::observeCredentials() {
    // The user name and the key are observed as one pair: the current pair is applied once,
    // just after construction, then every change of either.
    auto& auth = AuthManager::shared();
    // Calls that arrive while the two subscriptions are being made are ignored. Otherwise the
    // credentials could be applied once for each observable, possibly with only one of them looked
    // at.
    subscribing_ = true;
    auto changed = [this](const auto&) {
        if (!subscribing_)
            applyCredentials();
    };
    auth.username.subscribe(changed, this);
    auth.apiKey.subscribe(changed, this);
    subscribing_ = false;
    QPointer<StatusBarController> self(this);
    // A real change may arrive before this posted call. credentialsApplied_ is then already set,
    // and the first application is not repeated.
    dispatch::onMain([self] {
        if (self && !self->credentialsApplied_)
            self->applyCredentials();
    });
}

void StatusBarController::observeModels() {
    auto& models = ModelManager::shared();
    models.models.subscribe([this](const auto&) { updateModelItem(); }, this);
    models.selectedModel.subscribe([this](const auto&) { updateModelItem(); }, this);
}

// Raising the request number here invalidates old answers even when no new request follows, as
// after a sign-out. Say request 4 is on its way: the number becomes 5, a new fetch sends 6, and
// the answer to 4 no longer matches.
void StatusBarController::applyCredentials() {
    credentialsApplied_ = true;
    ++balanceRequest_; // an answer still on its way was for the previous credentials
    // A new key, or the same one again, is trusted until the service answers for it.
    keyRefused_ = false;
    updateLoginState();
    if (statusItem_)
        statusItem_->setToolTip(" Quorvane");
    if (AuthManager::shared().isLoggedIn()) {
        // Fetched directly as well, because the repeating timer first fires after a full interval.
        fetchBalance();
        startBalanceTimer();
    } else {
        // Destroying the timer ends the periodic requests; the next sign-in creates a new one.
        balanceTimer_.reset();
    }
}

void StatusBarController::updateStatusLine(GatewayStatus status) {
    // Another user's process on a gateway's port is said plainly, whatever the probe found:
    // it may answer in the gateway's place.
    const int held = GatewayManager::shared().heldPort.get();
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
        // A held port of 0 means that none is held. Any other value replaces both the glyph and
        // the status text, even when the status is running.
        line->setText(held != 0 ? "⚠ Gateway：" + PortOwner::heldByOtherUser(held)
                                : glyph + " Gateway：" + L10n::tr(key));
    }
    // Opening is offered only while the gateway runs and the main port is not in foreign hands. A
    // different held port changes the status line but leaves this item to the status alone.
    if (QAction* dashboard = itemWithTag(tagDashboard))
        dashboard->setEnabled(status == GatewayStatus::running && held != Paths::mainPort);
}

// Shows or hides the account items for the current sign-in and can be repeated at will, since it
// works from the current values. It requests nothing itself: the balance line gets its loading
// text and keeps it until a balance answer arrives.
void StatusBarController::updateLoginState() {
    auto& auth = AuthManager::shared();
    const bool signedIn = auth.isLoggedIn();
    updateLoginItem();
    if (QAction* user = itemWithTag(tagUsername)) {
        user->setVisible(signedIn);
        const auto name = auth.username.get();
        // The name can be absent although a key is stored; the item's text is then left as it was.
        if (signedIn && name)
            user->setText("👤 " + menuText(maskedUsername(*name)));
    }
    if (QAction* balance = itemWithTag(tagBalance)) {
        balance->setVisible(signedIn);
        if (signedIn)
            balance->setText(L10n::tr("menu.balance_loading"));
    }
    for (const int tag : {tagRecharge, tagInvite}) {
        if (QAction* item = itemWithTag(tag))
            item->setVisible(signedIn);
    }
    if (QAction* model = itemWithTag(tagModel)) {
        model->setVisible(signedIn);
        if (signedIn)
            updateModelItem();
    }
}

// Offered when signed out, and also when signed in with a key the service has refused. Signed in
// with an accepted key, the item is hidden. It is separate from updateLoginState so that a change
// in refusal does not reset the balance line to its loading text.
void StatusBarController::updateLoginItem() {
    if (QAction* login = itemWithTag(tagLogin))
        login->setVisible(!AuthManager::shared().isLoggedIn() || keyRefused_);
}

void StatusBarController::updateModelItem() {
    QAction* model = itemWithTag(tagModel);
    if (model == nullptr)
        return;
    model->setText(
        L10n::format("menu.model", menuText(ModelManager::shared().selectedModel.get())));
    // Refills the submenu in place, so both a new model list and a new selection end in a full set
    // of entries with fresh check marks.
    if (QMenu* submenu = model->menu())
        fillModelSubmenu(submenu);
}

void StatusBarController::startBalanceTimer() {
    // Assigning the new timer destroys any earlier one, so a changed key restarts the interval and
    // two timers never run together.
    balanceTimer_ = std::make_unique<QTimer>();
    balanceTimer_->setInterval(Clock::shared().timerMilliseconds(balanceInterval));
    connect(balanceTimer_.get(), &QTimer::timeout, this, [this] { fetchBalance(); });
    balanceTimer_->start();
}

// Started by a credential change, the timer or a click on the balance line. Several requests may
// be under way at once; only the answer to the latest is used.
void StatusBarController::fetchBalance() {
    const auto authorization = bearer();
    if (!authorization)
        return;
    const QUrl url(service_.apiBaseURL + "/v1/user/balance");
    // A base address without a scheme still makes a valid relative QUrl, so the scheme is checked
    // separately.
    if (!url.isValid() || url.scheme().isEmpty() || !service_.httpGet)
        return;
    QPointer<StatusBarController> self(this);
    // The number is taken before sending and captured by the reply handler. If a click sends
    // request 8 while 7 is pending, the answer to 7 is dropped even if it arrives last.
    const quint64 request = ++balanceRequest_;
    service_.httpGet(url, {{"Authorization", *authorization}}, kRequestTimeoutSeconds,
                     [self, request, sent = *authorization](const HttpReply& reply) {
                         if (self && request == self->balanceRequest_)
                             self->handleBalanceResponse(reply, sent);
                     });
}

void StatusBarController::refreshBalance() {
    track("refresh_balance");
    // The placeholder goes in before the request, so that the answer, however quickly it comes, is
    // what remains on the line.
    if (QAction* balance = itemWithTag(tagBalance))
        balance->setText(L10n::tr("menu.balance_refreshing"));
    fetchBalance();
}

// Sorts a reply by how far it can be read: no transport, no readable JSON object, both display
// strings, or anything else as an error from the service. A 401 is carried along even when the
// body is missing or unreadable, because the status alone shows that the key was refused.
StatusBarController::BalanceAnswer StatusBarController::parseBalanceReply(const HttpReply& reply) {
    if (!reply.transportOk)
        return {BalanceAnswer::Kind::network, {}, {}, {}};
    if (!reply.body)
        return {BalanceAnswer::Kind::unreadable, {}, {}, {}, reply.status == 401};
    // A value of another type under a key counts as missing.
    const auto document = JsonFields::parseObject(*reply.body, kTag, "/v1/user/balance");
    if (!document)
        return {BalanceAnswer::Kind::unreadable, {}, {}, {}, reply.status == 401};
    const JsonFields fields(*document, kTag, "/v1/user/balance");
    const auto balance = fields.string("balanceDisplay");
    const auto today = fields.string("todayUsedDisplay");
    // The two strings decide success, not the HTTP status. With only one of them present the reply
    // counts as a service error.
    if (balance && today)
        return {BalanceAnswer::Kind::success, *balance, *today, {}};
    return {BalanceAnswer::Kind::serviceError,
            {},
            {},
            fields.string("error").value_or(QString()),
            reply.status == 401};
}

QString StatusBarController::balanceTitle(const BalanceAnswer& answer) {
    switch (answer.kind) {
    case BalanceAnswer::Kind::network:
        return L10n::tr("menu.balance_network");
    case BalanceAnswer::Kind::unreadable:
        return L10n::tr("menu.balance_error");
    case BalanceAnswer::Kind::success:
        // With a balance of "500" and "20" used today, the text placed in the menu's balance
        // format is "500 Token  （今日已用 20）". The service supplies both values as display text, so
        // nothing is computed or rounded here.
        return L10n::format("menu.balance", menuText(answer.balance + " Token  （今日已用 " +
                                                     answer.todayUsed + "）"));
    case BalanceAnswer::Kind::serviceError:
        // The error text carries the line's prefix already; it is not nested in it again.
        if (answer.errorText.isEmpty())
            return L10n::tr("menu.balance_error");
        return L10n::format("menu.balance", menuText(answer.errorText));
    }
    // Every enumerator returns inside the switch; this line only gives a result for a value
    // outside them.
    return {};
}

// Takes one current answer through the line's text, the refusal state, the user store and the
// invite code, in that order. The line changes for every outcome, while the later steps have
// conditions of their own.
void StatusBarController::handleBalanceResponse(const HttpReply& reply,
                                                const QByteArray& sentAuthorization) {
    const BalanceAnswer answer = parseBalanceReply(reply);
    if (QAction* line = itemWithTag(tagBalance))
        line->setText(balanceTitle(answer));
    // Only an answer about the key stored now says whether that key is refused; a transport
    // failure says nothing about it.
    if (reply.transportOk && bearer() == sentAuthorization && answer.keyRefused != keyRefused_) {
        // Reached only when the state changes, so repeated 401 answers write one log line, and a
        // later accepted answer hides the sign-in item again.
        keyRefused_ = answer.keyRefused;
        if (keyRefused_)
            logLine(kTag, "the service refuses the stored API key; the menu offers the sign-in");
        updateLoginItem();
    }
    // After a failure the store keeps the last good balance, and only the menu line tells of the
    // error.
    if (answer.kind != BalanceAnswer::Kind::success)
        return;
    auto& store = UserInfoStore::shared();
    store.balance.set(answer.balance);
    store.todayUsed.set(answer.todayUsed);
    store.isLoggedIn.set(true);
    // Asked for after each successful balance until a link is known, so a failed invite request is
    // tried again with the next balance answer, without a timer of its own.
    if (inviteUrl_.isEmpty())
        requestInviteCode();
}

// The HTTP status is not looked at: an error body simply has no inviteCode string and gives none,
// the same as a transport failure or unreadable JSON.
std::optional<QString> StatusBarController::parseInviteCode(const HttpReply& reply) {
    if (!reply.transportOk || !reply.body)
        return std::nullopt;
    const auto document = JsonFields::parseObject(*reply.body, kTag, "/v1/user/me");
    if (!document)
        return std::nullopt;
    return JsonFields(*document, kTag, "/v1/user/me").string("inviteCode");
}

void StatusBarController::requestInviteCode() {
    const auto authorization = bearer();
    // A second balance answer may come while the first invite request is still open; the flag
    // keeps that from sending another.
    if (!authorization || inviteRequestInFlight_ || !service_.httpGet)
        return;
    const QUrl url(service_.apiBaseURL + "/v1/user/me");
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    // Set only after all the early returns above, because nothing but the reply handler clears it.
    inviteRequestInFlight_ = true;
    QPointer<StatusBarController> self(this);
    service_.httpGet(url, {{"Authorization", *authorization}}, kRequestTimeoutSeconds,
                     [self](const HttpReply& reply) {
                         if (!self)
                             return;
                         // Cleared before the reply is judged, so an answer without a code does
                         // not block later attempts.
                         self->inviteRequestInFlight_ = false;
                         const auto code = parseInviteCode(reply);
                         if (!code || !self->inviteUrl_.isEmpty())
                             return;
                         // Appended unchanged: the service hands out codes it can read back.
                         self->inviteUrl_ =
                             self->service_.webBaseURL + "/login.html?inviteCode=" + *code;
                         UserInfoStore::shared().inviteUrl.set(self->inviteUrl_);
                     });
}

void StatusBarController::copyInviteText() {
    track("copy_invite");
    // Until the invite code has arrived, the plain site address is shared, so the item works right
    // after sign-in.
    const QString link = inviteUrl_.isEmpty() ? service_.webBaseURL : inviteUrl_;
    const QString text = kInviteShareText + link;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
    // The alert shows the same text that was copied. The copy is made first, so it is already on
    // the clipboard while the alert is open.
    Alerts::run({L10n::tr("invite.title"), text, {L10n::tr("invite.share_button")}});
}

// Chooses between two actions: without a key the plain page goes to openURL, and with one the
// address that carries the key goes to openSecretPage. The two must stay apart, since the second
// address contains a credential.
void StatusBarController::openRechargePage() {
    track("open_recharge");
    QUrl url(service_.webBaseURL + "/plan.html");
    if (!url.isValid())
        return;
    const std::optional<QString> key = AuthManager::shared().apiKey.get();
    if (!key || key->isEmpty()) {
        if (actions_.openURL)
            actions_.openURL(url);
        return;
    }
    // Encoding keeps the key a single query value: "a+b&c" is sent as "a%2Bb%26c", where a bare
    // ampersand would start another parameter. Strict mode takes the text as already encoded.
    url.setQuery("apiKey=" + QString::fromLatin1(QUrl::toPercentEncoding(*key)), QUrl::StrictMode);
    if (actions_.openSecretPage)
        actions_.openSecretPage(url);
}

void StatusBarController::showUpdateItem(const QString& version, int kind) {
    // "bundle" is the runtime; any other kind is the application.
    const QString title = QString::fromUtf8("\u2B06\uFE0E ") +
                          (kind == 0 ? QStringLiteral("Vantorix ") : QStringLiteral("Quorvane ")) +
                          version + QStringLiteral(" 可更新");
    // A repeated notification only changes the title, so there is at most one update item and one
    // separator added with it.
    if (QAction* item = itemWithTag(tagUpdate)) {
        item->setText(title);
        return;
    }
    // In a freshly built menu entry 0 is the status line and entry 1 its separator. Inserting the
    // item and then a separator before entry 1 gives status, update, new separator, old separator.
    // With fewer than two entries the null position makes Qt append instead.
    const QList<QAction*> actions = menu_->actions();
    QAction* before = actions.size() > 1 ? actions[1] : nullptr;
    auto* item = new QAction(title, menu_.get());
    item->setProperty(kTagProperty, tagUpdate);
    connect(item, &QAction::triggered, this, [this] { onUpdateMenuItemClicked(); });
    menu_->insertAction(before, item);
    menu_->insertSeparator(before);
}

void StatusBarController::removeUpdateItem() {
    QAction* item = itemWithTag(tagUpdate);
    if (item == nullptr)
        return;
    // The list is copied before the removal, so position + 1 still names the item's old neighbour.
    // With the update item at 1, the separator added with it is at 2; a neighbour that is not a
    // separator stays.
    const QList<QAction*> actions = menu_->actions();
    const qsizetype position = actions.indexOf(item);
    menu_->removeAction(item);
    item->deleteLater();
    if (position + 1 < actions.size() && actions[position + 1]->isSeparator()) {
        menu_->removeAction(actions[position + 1]);
        actions[position + 1]->deleteLater();
    }
}

void StatusBarController::onUpdateMenuItemClicked() {
    track("update_badge_click");
    if (bringOpenUpdateAlertForward())
        return;
    if (actions_.openDashboard)
        actions_.openDashboard();
    // The deadline is an absolute time in milliseconds, fixed when the wait begins. The
    // continuation may capture this directly, because it runs either at once or from a timer that
    // is a child of this controller.
    waitForDashboardThenRun(QDateTime::currentMSecsSinceEpoch() +
                                Clock::shared().timerMilliseconds(dashboardWaitSeconds),
                            [this] {
                                if (actions_.showAvailableUpdate)
                                    actions_.showAvailableUpdate();
                            });
}

void StatusBarController::checkForUpdates() {
    track("check_for_updates");
    // The open alert is modal: raising the dashboard over it would only hide what blocks it.
    if (bringOpenUpdateAlertForward())
        return;
    // The item stays disabled while a check runs, so it cannot start a second one.
    // finishManualUpdateCheck enables it again, so every way out after this point has to lead
    // there.
    if (QAction* item = itemWithTag(tagCheckUpdate)) {
        item->setText(L10n::tr("menu.check_update_checking"));
        item->setEnabled(false);
    }
    if (actions_.openDashboard)
        actions_.openDashboard();
    waitForDashboardThenRun(QDateTime::currentMSecsSinceEpoch() +
                                Clock::shared().timerMilliseconds(dashboardWaitSeconds),
                            [self = QPointer(this)] {
                                if (!self)
                                    return;
                                if (!self->actions_.checkForUpdatesManually) {
                                    self->finishManualUpdateCheck(false, {});
                                    return;
                                }
                                // The checker may answer after the controller is gone or away from
                                // the main thread. The result is therefore copied, posted to the
                                // main thread, and the pointer is tested there once more.
                                self->actions_.checkForUpdatesManually(
                                    [self](bool found, const QString& failure) {
                                        dispatch::onMain([self, found, failure] {
                                            if (self)
                                                self->finishManualUpdateCheck(found, failure);
                                        });
                                    });
                            });
}

bool StatusBarController::bringOpenUpdateAlertForward() const {
    // The controller's own result alerts are tested first, and only then the update alert behind
    // the action. True tells the caller that an alert is open and that it should go no further; a
    // missing action counts as no alert.
    if (!openCheckResultAlerts_.isEmpty()) {
        Alerts::bringOpenAlertForward();
        return true;
    }
    return actions_.bringOpenUpdateAlertForward && actions_.bringOpenUpdateAlertForward();
}

// Runs the alert and returns the index of the chosen button, or none when an alert of this kind
// was already open. The kind is an internal key, not shown text; different kinds do not block each
// other here.
std::optional<int> StatusBarController::runCheckResultAlert(const QString& kind,
                                                            const AlertSpec& spec) {
    // A second check (quorvane://update, or one that was under way) ending the same way while
    // the alert is open says nothing new: the open one comes forward, none is stacked on it.
    if (openCheckResultAlerts_.contains(kind)) {
        Alerts::bringOpenAlertForward();
        return std::nullopt;
    }
    openCheckResultAlerts_.append(kind);
    // The alert returns only when it is answered, and the controller may be destroyed in the
    // meantime. The list is touched afterwards only if it still exists; the answer is a local
    // value and can be returned either way.
    const QPointer self(this);
    const int answer = Alerts::run(spec);
    if (self)
        openCheckResultAlerts_.removeOne(kind);
    return answer;
}

// Ends a manual check. A failure text takes precedence over found, and a found update shows
// nothing here. The item is restored before any alert opens, since the alert holds this method up
// until it is answered. Looking it up by tag also reaches the right item if the menu was rebuilt
// during the check.
void StatusBarController::finishManualUpdateCheck(bool found, const QString& failure) {
    if (QAction* item = itemWithTag(tagCheckUpdate)) {
        item->setText(L10n::tr("menu.check_update"));
        item->setEnabled(true);
    }
    if (!failure.isEmpty()) {
        // A manifest that could not be read says nothing about being up to date.
        const std::optional<int> answer =
            runCheckResultAlert(QStringLiteral("check failed"),
                                {L10n::tr("update.check_failed_title"),
                                 L10n::format("update.check_failed_msg", failure),
                                 {L10n::tr("update.check_retry"), L10n::tr("common.ok")},
                                 AlertStyle::Warning});
        // Index 0 is the first button, the retry. When the alert was suppressed there is no
        // answer, which does not equal 0, so no retry follows.
        if (answer == 0)
            dispatch::onMain([self = QPointer(this)] {
                if (self)
                    self->checkForUpdates();
            });
        return;
    }
    if (!found) {
        runCheckResultAlert(QStringLiteral("up to date"), {L10n::tr("update.already_latest_title"),
                                                           L10n::tr("update.already_latest_msg"),
                                                           {L10n::tr("common.ok")},
                                                           AlertStyle::Informational});
    }
}

// Calls the continuation exactly once as long as this controller lives: immediately if the
// dashboard is visible or the deadline has passed, otherwise from the event loop. Reaching the
// deadline counts as success too, so the continuation must not assume that the window is showing.
void StatusBarController::waitForDashboardThenRun(qint64 deadlineMs, std::function<void()> then) {
    const auto due = [deadlineMs] {
        return Dashboard::isWindowVisible() || QDateTime::currentMSecsSinceEpoch() >= deadlineMs;
    };
    if (due()) {
        then();
        return;
    }
    // The dashboard's window lives in its own process: the mirror of it says at once when it
    // shows; the passes every 0.1 s find the application's own windows and the deadline.
    auto* wait = new QTimer(this);
    // The pass is copied into the timer connection and the window observer. Sharing the pointer
    // lets both copies see that the continuation has been taken.
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    const auto pass = [wait, pending, due] {
        if (!*pending || !due())
            return;
        // Emptied before the call, because a pass already queued by the observer may still arrive;
        // it finds nothing pending and returns. The timer is stopped explicitly since deleteLater
        // takes effect only later, and the continuation may keep an alert open meanwhile.
        const auto run = std::exchange(*pending, {});
        wait->stop();
        wait->deleteLater();
        run();
    };
    connect(wait, &QTimer::timeout, wait, pass);
    wait->start(Clock::shared().timerMilliseconds(0.1));
    Dashboard::observeWindowState(wait, [wait, pass] {
        // Not inside the link's handler: the continuation may open an alert.
        QMetaObject::invokeMethod(wait, pass, Qt::QueuedConnection);
    });
}

// Masks a phone-like name by its digits alone: "+1 234 567 8901" yields 12345678901 and shows as
// "123****8901". Other characters are dropped from a masked name, while a name with few digits,
// such as "user42", is returned whole.
QString StatusBarController::maskedUsername(const QString& username) {
    QString digits;
    for (const QChar c : username) {
        if (c.isNumber())
            digits += c;
    }
    // Three leading and four trailing digits stay visible, so seven would hide nothing. From eight
    // on at least one is hidden: 12345678 becomes "123****5678". The four stars are fixed and do
    // not tell how many digits were left out.
    if (digits.size() < 8)
        return username;
    return digits.left(3) + "****" + digits.right(4);
}

} // namespace qv
