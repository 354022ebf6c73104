/*
 * Connects a Feishu/Lark bot in one of two ways and writes its credentials into the configuration.
 * The scan path asks the registration service for a device code, shows it as a QR code and polls
 * until the user has authorized, refused or run out of time; the form path takes an App ID and
 * secret and checks them against the open API. Both end in writeLarkConfig, which saves the
 * entries one by one and then restarts the gateway. Dialogs and panels run on the main thread
 * while requests and configuration writes run on workers, so control hops between them through
 * inBackground and onMainThread. An active flag and a generation number, guarded by larkPollLock,
 * decide which polling task may still act.
 */
#include "channels/LarkBinding.h"

#include "channels/ChannelPanelController.h"
#include "channels/ChannelPrompt.h"
#include "channels/QrCodeImage.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

using nlohmann::json;

namespace {

constexpr const char* kTag = "Lark";
constexpr double kRequestTimeoutSeconds = 15;
constexpr const char* kRegistrationPath = "/oauth/v1/app/registration";
constexpr const char* kWritingConfig = "正在写入飞书配置，预计 3-5 秒...";
// Why the QR registration ended in the existing-bot form.
constexpr const char* kUnusableReply = "扫码创建飞书机器人失败：飞书注册服务的回复无法使用。";
constexpr const char* kRegistrationRefused =
    "扫码创建飞书机器人失败：授权被拒绝，或飞书注册服务拒绝了注册。";

// An empty base has to give an invalid URL, because postLarkRegistration tests for that. Joined
// with nothing, the path alone would still parse as a valid relative URL and the test would let it
// through.
QUrl registrationURL(const QString& accountsURL) {
    return accountsURL.isEmpty() ? QUrl() : QUrl(accountsURL + kRegistrationPath);
}

std::optional<json> jsonObject(const QByteArray& body) {
    if (body.isEmpty()) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which is not an
    // object either. The one test below therefore covers broken JSON as well as arrays, strings
    // and numbers.
    json value = json::parse(body.toStdString(), nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// The body is sent as it is, so callers must pass text that is already form-encoded.
HttpRequest formPost(const QUrl& url, const QByteArray& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = body;
    request.timeoutSeconds = kRequestTimeoutSeconds;
    return request;
}

// Only whether a body came back counts; status codes are the service's business.
std::optional<QByteArray> bodyOf(const HttpResponse& response) {
    if (response.transportFailed() || response.body.isEmpty()) {
        return std::nullopt;
    }
    return response.body;
}

} // namespace

// ---- Method choice ----

void LarkBinding::connectLark() {
    // A stored appId is what makes this a reconnect. The event is sent before the choice is
    // offered, so a user who then cancels is counted too.
    c_.track(EventTracker::Event::connect_channel,
             {{"channel", "lark"},
              {"action", c_.readChannelConfig("feishu", "appId") ? "reconnect" : "connect"}});
    c_.closePopover();
    // Only indexes 0 and 1 start something; the cancel button, index 2, falls through both
    // branches and leaves the configuration untouched.
    const int choice = Alerts::run({"接入飞书 Lark",
                                    "请选择接入方式",
                                    {"新建机器人（扫码）", "使用已有机器人", "取消"},
                                    AlertStyle::Informational});
    if (choice == 0) {
        c_.track(EventTracker::Event::lark_method_chosen, {{"method", "scan_qr"}});
        startLarkQRFlow();
    } else if (choice == 1) {
        c_.track(EventTracker::Event::lark_method_chosen, {{"method", "existing_bot"}});
        showLarkExistingBotForm();
    }
}

// ---- QR registration ----

void LarkBinding::startLarkQRFlow() {
    c_.showPanel(c_.makeLarkProgressPanel("正在初始化飞书连接..."));
    c_.inBackground([](ChannelPanelController& c) { c.lark().larkBeginDeviceAuthorization(); });
}

// Blocks until the reply arrives, so it belongs on a worker. An invalid URL, an empty body and a
// body that is not a JSON object all come back as nullopt, and the status code is not looked at.
std::optional<json> LarkBinding::postLarkRegistration(const QByteArray& body) {
    const QUrl url = registrationURL(c_.environment().feishuAccountsURL);
    if (!url.isValid()) {
        return std::nullopt;
    }
    return jsonObject(HttpClient::send(formPost(url, body)).body);
}

// Runs on a worker and sends two requests in order, init and then begin. If either gives no usable
// reply, the flow moves to the existing-bot form with the reason on it, so the user still has a
// way to connect.
void LarkBinding::larkBeginDeviceAuthorization() {
    const auto toForm = [](ChannelPanelController& c) {
        c.closeQRPanel();
        c.lark().showLarkExistingBotForm(kUnusableReply);
    };
    // The begin request further down asks for client_secret as its method, so a service that does
    // not offer it here is treated like one that did not answer.
    const auto init = postLarkRegistration("action=init");
    if (!init || !lark::offersClientSecret(*init)) {
        logLine(kTag, "init: no usable reply, the existing-bot form is offered");
        c_.onMainThread(toForm);
        return;
    }
    c_.setPanelMessage("正在获取飞书授权二维码，预计 5-10 秒...");
    const auto reply = postLarkRegistration("action=begin&archetype=PersonalAgent"
                                            "&auth_method=client_secret&request_user_info=open_id");
    const auto begin = reply ? lark::readBeginReply(*reply) : std::nullopt;
    if (!begin) {
        logLine(kTag, "begin: no usable reply, the existing-bot form is offered");
        c_.onMainThread(toForm);
        return;
    }
    // The device code is left out of this line, since polling presents it to obtain the app's
    // credentials.
    logLine(kTag, QString("begin: verifyUri=%1, expireIn=%2, interval=%3")
                      .arg(begin->verificationURI)
                      .arg(begin->expiresIn)
                      .arg(begin->interval));
    // The reply is copied into the step because this function may have returned, and its local
    // value gone, by the time the main thread runs it.
    c_.onMainThread([begin = *begin](ChannelPanelController& c) {
        c.lark().showLarkQRAndPoll(begin.verificationURI, begin.expiresIn, begin.deviceCode,
                                   begin.interval);
    });
}

void LarkBinding::showLarkQRAndPoll(const QString& verificationURI, int expiresIn,
                                    const QString& deviceCode, int interval) {
    c_.closeQRPanel();
    const QImage image = QrCodeImage::make(verificationURI, qrScale);
    // Without an image there is nothing to scan, so the flow ends here and no polling task is
    // started.
    if (image.isNull()) {
        c_.showError("生成二维码失败");
        return;
    }
    showLarkQRPanel(image);
    larkStartPolling(deviceCode, interval, expiresIn);
}

void LarkBinding::showLarkQRPanel(const QImage& image) {
    c_.track(EventTracker::Event::lark_qr_shown);
    auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowTitleHint |
                                                        Qt::WindowCloseButtonHint |
                                                        Qt::WindowStaysOnTopHint);
    panel->setObjectName("larkQRPanel");
    // The panel stays on top but does not take the keyboard focus when it appears, so typing in
    // another window goes on undisturbed.
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setWindowTitle("飞书 Lark 扫码");
    auto* stack = new QVBoxLayout(panel.get());
    stack->setSpacing(10);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    // The panel takes the height of its content (the wrapped texts at a set width), so the
    // code never runs under its caption, whatever the font.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    constexpr int textWidth = 268;

    auto* imageView = new QLabel;
    imageView->setObjectName("qrPanelImageView");
    imageView->setFixedSize(200, 200);
    // The label has a fixed size of 200 by 200 and the image is stretched to it, so a longer
    // address, which needs more modules, does not enlarge the panel.
    imageView->setScaledContents(true);
    imageView->setPixmap(QPixmap::fromImage(image));
    stack->addWidget(imageView, 0, Qt::AlignHCenter);

    auto* hint = new QLabel("使用飞书 App 扫码，扫后自动创建并绑定机器人");
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignCenter);
    hint->setFixedWidth(textWidth);
    QFont hintFont = hint->font();
    hintFont.setPointSizeF(13);
    hint->setFont(hintFont);
    stack->addWidget(hint);

    auto* status = new QLabel("等待扫码（二维码有效期约 5 分钟）...");
    status->setObjectName("qrPanelLabel");
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    status->setAlignment(Qt::AlignCenter);
    status->setFixedWidth(textWidth);
    QFont statusFont = status->font();
    statusFont.setPointSizeF(11);
    status->setFont(statusFont);
    status->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(status);

    auto* cancel = new QPushButton("取消");
    cancel->setObjectName("larkCancelButton");
    // The button holds the controller weakly, so an open panel does not keep it alive and a click
    // after it is gone does nothing.
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    QObject::connect(cancel, &QPushButton::clicked, cancel, [weak] {
        if (const auto c = weak.lock()) {
            c->lark().larkCancelQR();
        }
    });
    stack->addWidget(cancel, 0, Qt::AlignHCenter);
    // Sized before it is shown, so it is centred at its real size.
    stack->activate();

    c_.showPanel(std::move(panel));
    // Set after showPanel, which closes the panel shown before, so that the shared pointers end on
    // this panel's labels. They are QPointers and turn null when the labels are destroyed.
    c_.qrPanelLabel = status;
    c_.qrPanelImageView = imageView;
}

// Makes this display the owner of polling and starts its task. If the first display got generation
// 1 and the user scans again, the new one gets 2: the flag is true once more, but the task holding
// 1 fails its check because both values must match.
void LarkBinding::larkStartPolling(const QString& deviceCode, int interval, int expiresIn) {
    quint64 generation = 0;
    {
        const std::lock_guard lock(larkPollLock);
        larkPollActive_ = true;
        // A new display owns the flag from now on: an older task, even one that was
        // cancelled and is still asleep, ends at its next check instead of coming back.
        generation = ++larkPollGeneration_;
    }
    logLine(kTag, "🟡 larkStartPolling ENTRY");
    const auto& env = c_.environment();
    // The state receives both the Feishu and the Lark address, and the loop asks it for the
    // current one before each request rather than keeping one address of its own.
    lark::PollState poll(registrationURL(env.feishuAccountsURL).toString(),
                         registrationURL(env.larkAccountsURL).toString(), interval);
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    // The task gets copies and a weak pointer, never this binding itself. The controller owns the
    // binding, and both may be destroyed while the task sleeps or waits for a reply.
    dispatch::onGlobal(dispatch::Qos::Default, [weak, generation, poll, deviceCode, expiresIn] {
        larkPollLoop(weak, generation, poll, deviceCode, expiresIn);
    });
}

// Flag and generation are read under one lock, so the answer cannot mix the flag of one display
// with the number of another.
bool LarkBinding::larkPollIsCurrent(quint64 generation) const {
    const std::lock_guard lock(larkPollLock);
    return larkPollActive_ && larkPollGeneration_ == generation;
}

bool LarkBinding::larkPollActive() const {
    const std::lock_guard lock(larkPollLock);
    return larkPollActive_;
}

// Clearing the flag is enough to retire the running task. The generation stays as it is, because
// the next start raises it before a new task exists.
void LarkBinding::stopPolling() {
    const std::lock_guard lock(larkPollLock);
    larkPollActive_ = false;
}

// Runs on a worker until an outcome, the deadline or a loss of ownership ends it. Each round
// checks the deadline and the ownership, sleeps, checks ownership again, sends one request and
// acts on the reply. The poll state is passed by value, so this task alone changes its copy.
void LarkBinding::larkPollLoop(std::weak_ptr<ChannelPanelController> controller, quint64 generation,
                               lark::PollState poll, QString deviceCode, int expiresIn) {
    if (controller.expired()) {
        return;
    }
    QElapsedTimer started;
    started.start();
    const qint64 validityMs = Clock::shared().timerMilliseconds(expiresIn);
    const auto beforeDeadline = [&] { return started.elapsed() < validityMs; };
    // The strong reference lasts only for the check. Kept across the sleep or the request, it
    // would hold the controller alive until the task ended.
    const auto current = [&] {
        const auto c = controller.lock();
        return c && c->lark().larkPollIsCurrent(generation);
    };
    // Interface steps run only while this task still owns the flag, so a reply that comes
    // back after a cancel (or after a newer display started) changes nothing.
    const auto onMain = [&](std::function<void(LarkBinding&)> step) {
        if (const auto c = controller.lock()) {
            // Ownership is tested inside the queued step, on the main thread, because the user may
            // press cancel between the moment it is queued and the moment it runs.
            c->onMainThread([generation, step = std::move(step)](ChannelPanelController& c) {
                if (c.lark().larkPollIsCurrent(generation)) {
                    step(c.lark());
                }
            });
        }
    };

    // The first request also waits for one interval: when poll.interval() is 5, nothing is sent in
    // the first five seconds after the code appears.
    int wait = poll.interval();
    for (;;) {
        // The deadline may be tested before ownership because onMain drops the step of a task that
        // is no longer current, so a cancelled display does not raise a timeout alert.
        if (!beforeDeadline()) {
            onMain([](LarkBinding& l) { l.showLarkQRTimedOut(); });
            return;
        }
        if (!current()) {
            return;
        }
        if (wait > 0) {
            Clock::shared().sleep(wait);
        }
        // A cancel during the sleep ends the task here, before another request goes out.
        if (!current()) {
            return;
        }
        const HttpResponse response =
            HttpClient::send(formPost(QUrl(poll.address()), lark::pollBody(deviceCode)));
        // A lost connection does not end the registration. The task tries again after the usual
        // interval, until the code is authorized or its validity runs out.
        if (response.transportFailed()) {
            wait = poll.interval();
            continue;
        }
        // The deadline is evaluated again because the request itself takes time: one sent two
        // seconds before the end may come back after it.
        const lark::PollOutcome outcome = poll.handle(jsonObject(response.body), beforeDeadline());
        if (!current()) {
            return;
        }
        using Kind = lark::PollOutcome::Kind;
        switch (outcome.kind) {
        // This continue belongs to the for loop, so the next round starts with the wait that the
        // outcome asked for.
        case Kind::continuePolling:
            wait = outcome.waitSeconds;
            continue;
        case Kind::expired:
            onMain([](LarkBinding& l) { l.showLarkQRExpired(); });
            return;
        case Kind::timedOut:
            onMain([](LarkBinding& l) { l.showLarkQRTimedOut(); });
            return;
        case Kind::denied:
            onMain([](LarkBinding& l) {
                l.larkCancelQR();
                l.showLarkExistingBotForm(kRegistrationRefused);
            });
            return;
        // The only case that leaves the switch without leaving the loop body; the code after the
        // switch therefore deals with an authorized reply and nothing else.
        case Kind::authorized:
            break;
        }
        const lark::Authorized& a = outcome.authorized;
        // These become configuration: an id or secret of another shape is refused like a
        // failed registration.
        if (!lark::isAppId(a.clientId) || !lark::isAppSecret(a.clientSecret) ||
            (a.openId && !a.openId->isEmpty() && !lark::isOpenId(*a.openId))) {
            logLine(kTag, "❌ the registration answered an id or secret of an unexpected shape");
            onMain([](LarkBinding& l) {
                l.larkCancelQR();
                l.showLarkExistingBotForm(kUnusableReply);
            });
            return;
        }
        // The ids are logged, the client secret is not.
        logLine(kTag,
                "poll success: clientId=" + a.clientId + ", openId=" + a.openId.value_or("nil"));
        // Capturing the reference by value copies the whole Authorized object, so the step stays
        // valid after the outcome is gone.
        onMain([a](LarkBinding& l) {
            l.onLarkAuthorized(a.clientId, a.clientSecret, a.openId, a.isLark);
        });
        return;
    }
}

// Stopping comes first, so that steps already queued by the polling task find themselves outdated
// and do not touch the interface after the panel has closed.
void LarkBinding::larkCancelQR() {
    stopPolling();
    c_.closeQRPanel();
}

void LarkBinding::showLarkQRExpired() {
    offerLarkQRAgain("二维码已过期", "二维码超时，是否重新生成？");
}

void LarkBinding::showLarkQRTimedOut() {
    offerLarkQRAgain("二维码已超时", "用户未在有效期内扫码，是否重新生成？");
}

// Polling and panel are ended before the alert blocks, so no late reply can act behind it. Index 0
// starts the registration from init again with a new device code; every other answer opens the
// form.
void LarkBinding::offerLarkQRAgain(const QString& title, const QString& message) {
    larkCancelQR();
    const int choice = Alerts::run({title, message, {"重新扫码", "手动输入"}, AlertStyle::Warning});
    if (choice == 0) {
        startLarkQRFlow();
    } else {
        showLarkExistingBotForm();
    }
}

// Runs on the main thread as the last step of a successful scan. The flag is cleared here because
// the polling task returns without doing so itself, and larkPollActive would otherwise go on
// answering true.
void LarkBinding::onLarkAuthorized(const QString& clientId, const QString& clientSecret,
                                   const std::optional<QString>& openId, bool isLark) {
    stopPolling();
    c_.closeQRPanel();
    c_.showPanel(c_.makeLarkProgressPanel(kWritingConfig));
    if (c_.hasCLI()) {
        writeLarkConfig(openId, clientId, clientSecret, isLark ? "lark" : "feishu");
    } else {
        c_.onMainThread([](ChannelPanelController& c) { c.showCLINotFound(); });
    }
}

// ---- Existing bot ----

void LarkBinding::showLarkExistingBotForm(const QString& whyNotByScan) {
    // Reached from the method choice, from a failed registration and from an expired code. Only a
    // failed registration passes a reason, which is put in front of the usual instruction.
    PromptSpec spec;
    spec.messageText = "使用已有飞书机器人";
    spec.informativeText = "请输入机器人的 App ID 和 App Secret";
    // Sent here by a failed registration, the user learns why, and that this is the other way.
    if (!whyNotByScan.isEmpty())
        spec.informativeText =
            whyNotByScan + "\n\n也可以改用已有机器人接入：" + spec.informativeText;
    spec.buttons = {"确认", "取消"};
    // The order matters, since the answers are read back by position: 0 is the App ID, 1 the
    // secret. The stored App ID is filled in, while the secret starts empty and has to be typed
    // each time.
    spec.fields = {
        {"cli_xxxxxxxxxx",
         c_.readChannelConfig("feishu", "appId").value_or(QString()),
         false,
         {300, 24},
         "App ID"},
        {"xxxxxxxxxxxxxx", {}, true, {300, 24}, "App Secret"},
    };
    const PromptAnswer answer = ChannelPrompt::run(spec);
    // Closing the dialog answers with its last button, here index 1, so it counts as a cancel. The
    // size test protects the two reads below from a responder that returns fewer values.
    if (answer.button != 0 || answer.values.size() < 2) {
        return;
    }
    // The checks below see the trimmed texts, and the same texts are later verified and stored.
    const QString appId = lark::trimmedInput(answer.values[0]);
    const QString appSecret = lark::trimmedInput(answer.values[1]);
    if (appId.isEmpty() || appSecret.isEmpty()) {
        c_.showError("请填写 App ID 和 App Secret");
        return;
    }
    if (!lark::isAppId(appId) || !lark::isAppSecret(appSecret)) {
        c_.showError("App ID 或 App Secret 格式不正确");
        return;
    }
    c_.showPanel(c_.makeLarkProgressPanel("正在验证机器人凭据，预计 5 秒..."));
    c_.inBackground([appId, appSecret](ChannelPanelController& c) {
        c.lark().verifyLarkBotCredentials(appId, appSecret);
    });
}

// An invalid URL, a failed transport and an empty reply all give nullopt; an HTTP error that
// carries a body gives that body, so the caller can read the service's own code and message.
std::optional<QByteArray> LarkBinding::postJSON(const QUrl& url, const json& object) {
    if (!url.isValid()) {
        return std::nullopt;
    }
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(object.dump());
    request.timeoutSeconds = kRequestTimeoutSeconds;
    return bodyOf(HttpClient::send(request));
}

std::optional<QByteArray> LarkBinding::getWithBearer(const QUrl& url, const QString& token) {
    if (!url.isValid()) {
        return std::nullopt;
    }
    HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token.toUtf8()}};
    request.timeoutSeconds = kRequestTimeoutSeconds;
    return bodyOf(HttpClient::send(request));
}

// Runs on a worker. The tenant token proves that the id and secret belong together and is then
// used once, to fetch the bot's name. Only a missing token stops the flow; a failed name request
// still leads to onLarkBotVerified.
void LarkBinding::verifyLarkBotCredentials(const QString& appId, const QString& appSecret) {
    const QString openAPI = c_.environment().feishuOpenAPIURL;
    const auto body =
        postJSON(QUrl(openAPI + "/open-apis/auth/v3/tenant_access_token/internal"),
                 {{"app_id", appId.toStdString()}, {"app_secret", appSecret.toStdString()}});
    const lark::TokenReply reply = lark::readTokenReply(body);
    // Only the presence of the token is logged. Message and token state go into one arg call,
    // which fills both places in a single pass, so a %3 inside the service's message is not
    // replaced.
    logLine(kTag, QString("tenant_access_token resp: code=%1 msg=%2 token=%3")
                      .arg(reply.code)
                      .arg(reply.message, reply.token ? "OK" : "nil"));
    if (!reply.token) {
        const QString message = lark::verifyFailureMessage(body.has_value(), reply);
        c_.onMainThread(
            [message](ChannelPanelController& c) { c.lark().showLarkVerifyError(message); });
        return;
    }
    const QString name =
        lark::botName(getWithBearer(QUrl(openAPI + "/open-apis/bot/v3/info"), *reply.token));
    c_.onMainThread([name, appId, appSecret](ChannelPanelController& c) {
        c.lark().onLarkBotVerified(name, appId, appSecret);
    });
}

void LarkBinding::showLarkVerifyError(const QString& message) {
    c_.closeQRPanel(false);
    c_.showError("验证失败：" + message);
}

// Nothing is written until the user closes the success alert, which blocks here.
void LarkBinding::onLarkBotVerified(const QString& botName, const QString& appId,
                                    const QString& appSecret) {
    c_.closeQRPanel();
    Alerts::run(
        {"验证成功", "✅ 已连接机器人：" + botName, {"继续配置"}, AlertStyle::Informational});
    c_.showPanel(c_.makeLarkProgressPanel(kWritingConfig));
    if (c_.hasCLI()) {
        // This path learns no open id, so the entries are built without one, and the domain is
        // feishu, the same side whose open API checked the credentials.
        writeLarkConfig(std::nullopt, appId, appSecret, "feishu");
    } else {
        c_.onMainThread([](ChannelPanelController& c) { c.showCLINotFound(); });
    }
}

// ---- Configuration ----

void LarkBinding::writeLarkConfig(const std::optional<QString>& openId, const QString& appId,
                                  const QString& appSecret, const QString& domain) {
    std::vector<lark::ConfigEntry> entries = lark::configEntries(openId, appId, appSecret, domain);
    if (openId && !openId->isEmpty()) {
        // Index 7 depends on the order in which configEntries builds its list: with an open id,
        // the allowFrom entry must be the eighth. Reordering that list means changing this line
        // too.
        logLine(kTag, "allowFrom=" + QString::fromStdString(entries[7].value.dump()) +
                          ", dmPolicy=allowlist");
    } else {
        logLine(kTag, "allowFrom=*, dmPolicy=open");
    }
    // The list is moved away only here, after the log line has read from it.
    c_.inBackground([entries = std::move(entries)](ChannelPanelController& c) {
        c.lark().applyLarkConfigEntries(entries);
    });
}

// Runs on a worker, as each write blocks. The first failure ends the sequence: if the third entry
// fails, the first two stay written, the rest are not attempted and the gateway is not restarted.
void LarkBinding::applyLarkConfigEntries(const std::vector<lark::ConfigEntry>& entries) {
    for (const lark::ConfigEntry& entry : entries) {
        const CLIResult result = c_.setConfigValueSync(entry.key, entry.value, entry.secret);
        if (!result.success) {
            // The output comes back with the secret cut out; the value is never logged.
            logLine(ChannelPanelController::logTag,
                    "❌ config set " + entry.key + " failed: " + result.output.trimmed());
            // The key is copied, because the entry belongs to a list that may be gone when the
            // main thread shows the alert.
            c_.onMainThread(
                [key = entry.key](ChannelPanelController& c) { c.showConfigWriteFailed(key); });
            return;
        }
    }
    // The restart waits until the last entry is written, so the gateway does not load a
    // half-written set.
    c_.onMainThread([](ChannelPanelController& c) { c.lark().restartGatewayForLark(); });
}

void LarkBinding::restartGatewayForLark() {
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    // The callback runs only once the gateway answers. If it does not, restartChannelGateway shows
    // its timeout alert and the flow ends without the success message.
    c_.restartChannelGateway("正在重启服务以加载飞书，预计 10-15 秒...", [weak] {
        if (const auto c = weak.lock()) {
            c->lark().onLarkRestartFinished();
        }
    });
}

void LarkBinding::onLarkRestartFinished() {
    // The link is counted here rather than after the scan, so the event means that the
    // configuration was written and the gateway came back. It is sent before the alert blocks.
    c_.track(EventTracker::Event::lark_linked);
    Alerts::run({"飞书机器人已连接 🎉",
                 "现在可以在飞书中找到你的机器人，直接发消息开始聊天！",
                 {"好的"},
                 AlertStyle::Informational});
}

} // namespace qv
