/*
 * Pairs a WhatsApp account through the local gateway. A press either writes the configuration and
 * restarts the gateway or clears stale credentials; both paths then start a login thread, which
 * fetches a QR code over a WebSocket, waits for the scan and, if that is inconclusive, restarts
 * the gateway and polls its status. Each login has its own cancel token, and the thread reaches
 * panels through main-thread calls that test it. Once linked, the user is asked for a phone number
 * and the access rules are saved. A login that times out may restart the whole sequence as long as
 * retriesRemaining_ allows.
 */
#include "channels/WhatsAppBinding.h"

#include "platform/CancelToken.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Redactor.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <nlohmann/json.hpp>

namespace qv {

// One object per login attempt, replaced and not reused. The token is shared because the sockets
// opened for the attempt receive it too, so one cancel reaches both the thread's pauses and its
// network waits.
struct WhatsAppBinding::LoginFlow {
    // wsLoginFlowTask: ends the flow at its next step, pause or wait.
    std::shared_ptr<CancelToken> task = std::make_shared<CancelToken>();
};

namespace {

constexpr const char* kQrDataUrlPrefix = "data:image/png;base64,";
// Longer than the 60 s the gateway itself is given for web.login.start, so its own timeout answer
// can arrive before this side gives up.
constexpr int kStartReplyMs = 70000;
constexpr int kLoginStartTimeoutMs = 60000;
constexpr int kWaitMarginMs = 2000;
constexpr int kWaitCapMs = 115000;
constexpr int kWaitExtraMs = 10000;
constexpr int kLeastLeftMs = 5000;
constexpr int kStatusReplyMs = 8000;
constexpr double kRestartReadySeconds = 35;
constexpr double kPhaseTwoReadySeconds = 20;
constexpr int kCredentialLogPieces = 50;

const QString kListeningMarker = QStringLiteral("[whatsapp] Listening for personal WhatsApp");
const QString kAutoRestartMarker = QStringLiteral("[whatsapp] [default] auto-restart attempt");

void logWhatsApp(const QString& message) {
    logLine("WhatsApp", message);
}

// Texts that come from the gateway or the command line may carry a phone number or an
// account id; they reach the log only through this.
QString forLog(const QString& text) {
    // Built on first use and shared afterwards. If redaction yields nothing, an empty text is
    // logged, not the original.
    static const Redactor redactor;
    return redactor.redact(text).value_or(QString());
}

QDeadlineTimer deadlineAfter(double seconds) {
    return QDeadlineTimer(Clock::shared().timerMilliseconds(seconds));
}

int scaled(int milliseconds) {
    return WhatsAppGatewayClient::scaled(milliseconds);
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Gives null for a missing key and also for a parent that is not an object, so nested lookups need
// a null test and no try block. The pointer leads into the given object and is valid only while
// that lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> textMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

// Only a real JSON true counts; a missing key, the text "true" and the number 1 all read as false.
bool boolMember(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Recognises the gateway's wording, whatever its case, for a provider that is not loaded yet.
// "Provider unavailable" needs both words, so that "unavailable" by itself does not match.
bool isProviderNotReady(const QString& message) {
    const QString lower = message.toLower();
    return lower.contains("not available") ||
           (lower.contains("provider") && lower.contains("unavailable")) ||
           lower.contains("web login provider");
}

// Used to decide on another web.login.start over the same connection; the text is lowered first,
// so "Timed out" matches as well.
bool isTimeoutLike(const QString& message) {
    const QString lower = message.toLower();
    return lower.contains("timed out") || lower.contains("timeout") ||
           lower.contains("whatsapp qr") || lower.contains("waiting for");
}

// The last `pieces` pieces of the file split at "\n", read from its end so a long log
// costs no more than its tail; none when the file cannot be read or is not UTF-8.
std::optional<QString> logTail(const QString& path, int pieces) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    QByteArray tail;
    qint64 position = size;
    constexpr qint64 chunk = 64 * 1024;
    // Reads backwards in 64 KB steps until enough line breaks are in hand or the start of the file
    // is reached, so lines longer than a step are still gathered whole.
    while (position > 0 && tail.count('\n') < pieces) {
        const qint64 from = std::max<qint64>(0, position - chunk);
        if (!file.seek(from))
            return std::nullopt;
        const QByteArray bytes = file.read(position - from);
        // A short read, for instance because the log was truncated meanwhile, gives no result
        // instead of a tail with a hole in it.
        if (bytes.size() != position - from)
            return std::nullopt;
        tail.prepend(bytes);
        position = from;
    }
    // Keep what follows the pieces-th line break from the end; a "\n" byte never sits
    // inside a multi-byte character, so the cut keeps the text valid.
    qsizetype cut = 0;
    // A closing line break counts too: of "a\nb\nc\n" two pieces are "c" and the empty text after
    // it, so the result is "c\n". With fewer breaks than pieces the cut stays at 0 and the whole
    // file is kept.
    int seen = 0;
    for (qsizetype i = tail.size() - 1; i >= 0; --i) {
        if (tail[i] == '\n' && ++seen == pieces) {
            cut = i + 1;
            break;
        }
    }
    const QByteArray kept = tail.mid(cut);
    // Decoding replaces invalid bytes instead of failing, so encoding the text again and comparing
    // is what reveals them.
    QString text = QString::fromUtf8(kept);
    if (text.toUtf8() != kept)
        return std::nullopt;
    return text;
}

} // namespace

// Objects have to be owned by a shared_ptr, since the methods take shared and weak pointers to
// themselves for their background work.
std::shared_ptr<WhatsAppBinding> WhatsAppBinding::create(WhatsAppBindingHost host) {
    return std::shared_ptr<WhatsAppBinding>(new WhatsAppBinding(std::move(host)));
}

WhatsAppBinding::WhatsAppBinding(WhatsAppBindingHost host) : host_(std::move(host)) {}

// A login thread holds a shared_ptr to this object, so none is still inside runWhatsAppLogin here;
// the cancel reaches whatever else holds the token.
WhatsAppBinding::~WhatsAppBinding() {
    if (loginFlow_)
        loginFlow_->task->cancel();
}

// A count and not a flag, because a stopped login may still be winding down while its successor
// already runs.
bool WhatsAppBinding::loginFlowRunning() const {
    return runningFlows_.load() > 0;
}

// Reads the file afresh at each call. A missing or malformed file counts as not enabled, which
// sends a press down the path that writes the configuration.
bool WhatsAppBinding::isWhatsAppEnabled() const {
    QFile file(host_.gatewayConfigPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const nlohmann::json config =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return false;
    const nlohmann::json* channels = member(config, "channels");
    const nlohmann::json* whatsapp = channels ? member(*channels, "whatsapp") : nullptr;
    return whatsapp != nullptr && boolMember(*whatsapp, "enabled");
}

// ---------------- the frame: press, configuration, restart ----------------

void WhatsAppBinding::connectWhatsApp() {
    const bool enabled = isWhatsAppEnabled();
    host_.track(EventTracker::Event::connect_channel,
                {{"channel", "whatsapp"}, {"action", enabled ? "reconnect" : "connect"}});
    host_.closePopover();
    host_.showProgressPanel(QStringLiteral("正在准备 WhatsApp 连接，预计 5-10 秒..."));
    qrShown_ = false;
    // Granted per press and deliberately absent from startWhatsAppLoginFlow: an automatic retry
    // passes through there too, and resetting it would let the retries go on for ever.
    retriesRemaining_ = 1;
    if (!isWhatsAppEnabled()) {
        logWhatsApp("not enabled, write config then restart gateway");
        writeWhatsAppConfig();
        return;
    }
    logWhatsApp("already enabled, checking credential state...");
    // Done before the login is queued, so the new pairing does not start beside credentials that
    // are about to be deleted.
    clearBrokenWhatsAppCredentials();
    const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
    dispatch::onMain([weak] {
        if (const auto self = weak.lock())
            self->startWhatsAppLoginFlow();
    });
}

// Looks for the command on the main thread, then writes in the background. A failed key is logged
// and the others are still tried, and the restart follows in either case.
void WhatsAppBinding::writeWhatsAppConfig() {
    if (!QFileInfo::exists(host_.cliPath)) {
        host_.closePanel(false);
        host_.showChannelError("找不到 vantorix 命令：" + host_.cliPath);
        return;
    }
    const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        // Written in this order, so the channel is enabled after its other settings are in place.
        const ConfigPairs entries = {
            {"channels.whatsapp.groupPolicy", "open"},
            {"channels.whatsapp.debounceMs", 0},
            {"channels.whatsapp.mediaMaxMb", 50},
            {"channels.whatsapp.enabled", true},
        };
        for (const auto& [key, value] : entries) {
            const auto [ok, output] = self->host_.setConfigValue(key, value);
            if (!ok)
                logWhatsApp(QStringLiteral("config set failed: %1 = %2, output: %3")
                                .arg(key, QString::fromStdString(value.dump()), forLog(output)));
        }
        dispatch::onMain([weak] {
            if (const auto binding = weak.lock())
                binding->restartGatewayForWhatsApp();
        });
    });
}

// Used after a configuration write and for automatic retries. The waiting is done in the
// background, and a new login is started at the end if the gateway came up.
void WhatsAppBinding::restartGatewayForWhatsApp() {
    host_.setPanelLabel(QStringLiteral("正在写入配置并重启服务，预计 15 秒..."));
    const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [weak] {
        // This strong pointer lasts for the whole job and keeps the host reference below valid.
        // The functions posted to the main thread take weak pointers, so a queued label change
        // does not extend the object's life.
        const auto self = weak.lock();
        if (!self)
            return;
        const WhatsAppBindingHost& host = self->host_;
        host.restoreGatewayToken();
        host.runLaunchctlSync({"unload", host.launchAgentPlistPath});
        Clock::shared().sleep(1.0);
        // The -w option also clears a disabled mark on the launch agent, which would otherwise
        // keep it from loading.
        host.runLaunchctlSync({"load", "-w", host.launchAgentPlistPath});
        dispatch::onMain([weak] {
            if (const auto binding = weak.lock())
                binding->host_.setRestartingMessage();
        });
        const QDeadlineTimer deadline = deadlineAfter(kRestartReadySeconds);
        bool ready = false;
        while (!deadline.hasExpired()) {
            // Sleeping comes before the probe, so the gateway has a second to start before it is
            // first asked, and is then asked about once a second until the 35 s are over.
            Clock::shared().sleep(1.0);
            if (host.isGatewayUp()) {
                ready = true;
                break;
            }
        }
        if (!ready) {
            dispatch::onMain([weak] {
                if (const auto binding = weak.lock()) {
                    binding->host_.closePanel(false);
                    binding->host_.showChannelError(QStringLiteral("Gateway 重启超时，请稍后重试"));
                }
            });
            return;
        }
        dispatch::onMain([weak] {
            if (const auto binding = weak.lock())
                binding->host_.setPanelLabel(QStringLiteral("服务已就绪，正在初始化 WhatsApp..."));
        });
        // A gateway that answers may not have its WhatsApp provider loaded yet. Without this pause
        // the login is more likely to begin with a provider-not-ready error and spend its attempts
        // on that.
        Clock::shared().sleep(12.0);
        dispatch::onMain([weak] {
            if (const auto binding = weak.lock()) {
                binding->host_.refreshGatewayStatus();
                binding->startWhatsAppLoginFlow();
            }
        });
    });
}

// Runs before a reconnect. Credentials stay only if the recent log shows the provider listening
// and no automatic restart; an unreadable log counts against them. Without creds.json nothing is
// touched.
void WhatsAppBinding::clearBrokenWhatsAppCredentials() const {
    const QDir dir(host_.whatsAppCredentialsDir);
    if (!QFileInfo::exists(dir.filePath("creds.json"))) {
        logWhatsApp("no creds.json, skip clear");
        return;
    }
    if (const std::optional<QString> tail = logTail(host_.gatewayLogPath, kCredentialLogPieces)) {
        // The order of the two markers within the tail does not matter: a listening line followed
        // or preceded by a restart attempt still leads to clearing.
        const bool listening = tail->contains(kListeningMarker);
        const bool restarting = tail->contains(kAutoRestartMarker);
        if (listening && !restarting) {
            logWhatsApp("provider is healthy, keep creds");
            return;
        }
    }
    logWhatsApp("clearing broken creds at " + host_.whatsAppCredentialsDir);
    // Hidden names have to be asked for, and on Unix the System filter is what lists broken
    // symbolic links; without these flags such entries would stay behind.
    const QStringList entries =
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        const QString path = host_.whatsAppCredentialsDir + "/" + name;
        const QFileInfo info(path);
        // A link to a folder also reports isDir, so it is singled out and removed as a link;
        // recursing into it would delete the contents of its target.
        if (info.isDir() && !info.isSymLink())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
    logWhatsApp("creds cleared, ready for fresh pairing");
}

// Called on the main thread. It signals the login and lets go of it without waiting, so the thread
// may run a little longer; the token check in onMainForFlow keeps it off the panels from here on.
void WhatsAppBinding::stopLoginFlow() {
    if (!loginFlow_)
        return;
    loginFlow_->task->cancel();
    loginFlow_.reset();
}

// Ends any earlier login first, so one login at a time owns the panels. The flags are reset before
// the thread starts, because the thread reads linkedHandled_ to know whether to stop.
void WhatsAppBinding::startWhatsAppLoginFlow() {
    stopLoginFlow();
    qrShown_ = false;
    linkedHandled_ = false;
    auto flow = std::make_shared<LoginFlow>();
    loginFlow_ = flow;
    // The thread owns a share of this object, so the members it uses stay valid even if everyone
    // else lets go.
    std::shared_ptr<WhatsAppBinding> self = shared_from_this();
    // Raised before the thread starts, so loginFlowRunning is already true when this method
    // returns.
    ++runningFlows_;
    QThread* const thread = QThread::create([self, flow] {
        self->runWhatsAppLogin(flow);
        --self->runningFlows_;
    });
    // Nobody keeps the thread object, so it deletes itself once it has finished.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

// The automatic retry, on the main thread. The configuration is not written again; the gateway
// restart leads to a new login by itself, with the retry count left as it is.
void WhatsAppBinding::restartWhatsAppFullFlow() {
    stopLoginFlow();
    host_.closePanel(false);
    host_.showProgressPanel(QStringLiteral("连接超时，正在重启服务并重新获取二维码…"));
    qrShown_ = false;
    restartGatewayForWhatsApp();
}

// ---------------- the flow's thread ----------------

bool WhatsAppBinding::stopped(const std::shared_ptr<LoginFlow>& flow) const {
    // True for either end: the link was handled or this attempt was cancelled. Both are readable
    // from the login's thread.
    return linkedHandled_.load() || flow->task->isCancelled();
}

// Runs a function on the main thread and waits for it, so it may use the caller's local variables.
// False means the login was cancelled and nothing ran; the caller should then leave. A prompt
// opened inside holds the login's thread until it is answered.
bool WhatsAppBinding::onMainForFlow(const std::shared_ptr<LoginFlow>& flow,
                                    const std::function<void()>& fn) {
    bool ran = false;
    // Checked on the main thread, where flows are stopped: a stale flow touches nothing.
    dispatch::onMainSync([&] {
        if (flow->task->isCancelled())
            return;
        fn();
        ran = true;
    });
    return ran;
}

void WhatsAppBinding::alertFromFlow(const std::shared_ptr<LoginFlow>& flow, const QString& text) {
    onMainForFlow(flow, [this, text] {
        host_.closePanel(false);
        host_.showChannelError(text);
    });
}

// True tells the caller to leave, either because a restart has begun or because the login was
// cancelled anyway. False means no retry is left and the caller shows its own error. Starting from
// 1, the first failure restarts everything and the second gets false.
bool WhatsAppBinding::retryWhatsAppFullFlow(const std::shared_ptr<LoginFlow>& flow,
                                            const QString& reason) {
    bool end = true;
    dispatch::onMainSync([&] {
        if (flow->task->isCancelled())
            return;
        const int left = retriesRemaining_.load();
        if (left < 1) {
            logWhatsApp("🔁 全流程重试次数已用完（原因: " + forLog(reason) + "）");
            end = false;
            return;
        }
        retriesRemaining_ = left - 1;
        logWhatsApp("🔁 全流程重试：剩余自动次数 " + QString::number(left - 1) +
                    "；原因: " + forLog(reason));
        // This cancels the very login that asked for it, which is why the caller has to leave once
        // true comes back.
        restartWhatsAppFullFlow();
    });
    return end;
}

// Connects, authenticates and fetches the code, then hands the open socket on to the wait for the
// scan. Each failure ends in a retry, a full restart or an alert, and cancellation is tested after
// the waits so that a stopped login ends quietly.
void WhatsAppBinding::runWhatsAppLogin(const std::shared_ptr<LoginFlow>& flow) {
    const int port = host_.endpoint.port;
    logWhatsApp("📍 Gateway: ws://127.0.0.1:" + QString::number(port));
    if (!GatewaySocket::url(port).isValid()) {
        logWhatsApp("❌ 无效的 gateway 地址");
        alertFromFlow(flow, QStringLiteral("无效的 gateway 地址"));
        return;
    }
    if (!onMainForFlow(flow, [this] {
            host_.setPanelLabel(
                QStringLiteral("正在获取 WhatsApp 二维码，首次约需1分钟，请耐心等待..."));
        }))
        return;

    logWhatsApp("⏳ Step 1: 建立 WebSocket 连接...");
    // The socket gets the login's token, so a cancel also ends a wait for the network.
    const std::unique_ptr<GatewaySocket> ws =
        WhatsAppGatewayClient::open(host_.endpoint, flow->task);
    if (!ws) {
        logWhatsApp("❌ 无效的 gateway 地址");
        alertFromFlow(flow, QStringLiteral("无效的 gateway 地址"));
        return;
    }
    logWhatsApp("✅ WebSocket 已启动");

    logWhatsApp("⏳ Step 2: 等待 connect.challenge...");
    const WhatsAppGatewayClient::Received challenge =
        WhatsAppGatewayClient::receiveJSONWithTimeout(*ws);
    // Tested before the result, because a wait cut short by a cancel also looks like a failure and
    // would be reported as one.
    if (flow->task->isCancelled())
        return;
    // A missing challenge is logged and not fatal: connect is sent all the same, and its reply
    // decides.
    if (challenge.failed) {
        logWhatsApp("⚠️ 未收到 challenge: " + challenge.error + "，继续...");
    } else if (challenge.value && challenge.value->is_object()) {
        logWhatsApp("✅ challenge: event=" + textMember(*challenge.value, "event").value_or("?"));
    }

    logWhatsApp("⏳ Step 3: 发送 connect 握手...");
    const std::optional<QString> connectId =
        ws->send("connect", WhatsAppGatewayClient::connectParams(host_.endpoint.token));
    if (!connectId) {
        if (flow->task->isCancelled())
            return;
        // Sending the same message again would fail in the same way, so neither a retry nor a
        // restart is tried.
        if (ws->error().kind == GatewaySocketError::Kind::unserialisable) {
            logWhatsApp("❌ connect 消息序列化失败");
            alertFromFlow(flow, QStringLiteral("消息序列化失败"));
            return;
        }
        const QString description = ws->error().description;
        logWhatsApp("❌ 发送 connect 失败: " + description);
        // A restart cannot win the port back from another user's process.
        if (ws->error().kind == GatewaySocketError::Kind::foreignListener) {
            alertFromFlow(flow, "WS 连接失败：" + description);
            return;
        }
        if (retryWhatsAppFullFlow(flow, "发送 connect 失败: " + description))
            return;
        alertFromFlow(flow, "WS 连接失败：" + description);
        return;
    }
    logWhatsApp("📤 connect 已发送 id=" + connectId->left(8));
    logWhatsApp("⏳ Step 3: 等待 connect 响应（10s）...");
    // The reply is matched by the id that send returned, since other messages may arrive on the
    // same socket.
    const std::optional<nlohmann::json> connectReply = WhatsAppGatewayClient::awaitResponse(
        *ws, *connectId, WhatsAppGatewayClient::deadline(WhatsAppGatewayClient::connectReplyMs));
    if (!connectReply) {
        if (flow->task->isCancelled())
            return;
        logWhatsApp("❌ connect 响应超时: " + ws->error().description);
        if (retryWhatsAppFullFlow(flow, QStringLiteral("Gateway 认证握手超时")))
            return;
        alertFromFlow(flow, QStringLiteral("Gateway 认证超时"));
        return;
    }
    const bool accepted = WhatsAppGatewayClient::isOk(*connectReply);
    logWhatsApp("📩 connect 响应: ok=" + boolText(accepted));
    // A refusal is final: the same token would be refused again after a restart, so the user is
    // told at once.
    if (!accepted) {
        const QString message =
            WhatsAppGatewayClient::errorMessage(*connectReply).value_or(QStringLiteral("未知错误"));
        logWhatsApp("❌ 认证失败: " + forLog(message));
        alertFromFlow(flow, "Gateway 认证失败: " + message);
        return;
    }
    logWhatsApp("✅ Gateway 认证成功");
    // The pause returns false if the login is cancelled meanwhile, and so doubles as a stop check.
    if (!flow->task->sleep(2.0))
        return;

    QImage qr;
    // All attempts share one connection. From the second on, the previous login is cancelled on
    // the gateway and given a second to go. The loop is left by break only with a valid image, so
    // what follows can rely on qr.
    for (int attempt = 1; attempt <= qrStartAttempts; ++attempt) {
        const bool last = attempt == qrStartAttempts;
        if (attempt >= 2) {
            WhatsAppGatewayClient::sendWebLoginCancel(*ws);
            if (!flow->task->sleep(1.0))
                return;
        }
        logWhatsApp(QStringLiteral("⏳ Step 4: 调用 web.login.start (第 %1/%2 次)...")
                        .arg(attempt)
                        .arg(qrStartAttempts));
        const std::optional<QString> startId =
            ws->send("web.login.start", {{"force", true}, {"timeoutMs", kLoginStartTimeoutMs}});
        if (!startId) {
            if (flow->task->isCancelled())
                return;
            if (ws->error().kind == GatewaySocketError::Kind::unserialisable) {
                logWhatsApp("❌ web.login.start 序列化失败");
                return;
            }
            const QString description = ws->error().description;
            logWhatsApp("❌ 发送 web.login.start 失败: " + description);
            // Early attempts pause and try again on this connection; the last one turns to a full
            // restart. With the second before a new start, attempts lie about 5 s apart.
            if (!last) {
                if (!flow->task->sleep(4.0))
                    return;
                continue;
            }
            if (retryWhatsAppFullFlow(flow, "发送 web.login.start 失败: " + description))
                return;
            alertFromFlow(flow, "发送登录请求失败：" + description);
            return;
        }
        logWhatsApp("📤 web.login.start 已发送，等待二维码（最多 70s）...");
        const std::optional<nlohmann::json> reply = WhatsAppGatewayClient::awaitResponse(
            *ws, *startId, WhatsAppGatewayClient::deadline(kStartReplyMs));
        if (!reply) {
            if (flow->task->isCancelled())
                return;
            const QString description = ws->error().description;
            logWhatsApp("❌ 等待 web.login.start 响应异常: " + description);
            if (!last) {
                if (!flow->task->sleep(4.0))
                    return;
                continue;
            }
            if (retryWhatsAppFullFlow(flow, description))
                return;
            alertFromFlow(flow, QStringLiteral("获取二维码超时，请重试"));
            return;
        }
        const bool ok = WhatsAppGatewayClient::isOk(*reply);
        logWhatsApp("📩 web.login.start 响应: ok=" + boolText(ok));
        const nlohmann::json* payload = member(*reply, "payload");
        // Three replies are told apart: a payload with a code, a payload with a message only,
        // which often means a timeout, and an error. The last two differ in that an error may be
        // tried again on this connection.
        if (ok && payload != nullptr && payload->is_object()) {
            QStringList keys;
            for (auto it = payload->begin(); it != payload->end(); ++it)
                keys << QString::fromStdString(it.key());
            // The names are logged without their values, because the code in the payload is itself
            // a means to log in.
            logWhatsApp("📦 payload keys: " + keys.join(", "));
            if (const std::optional<QString> dataUrl = textMember(*payload, "qrDataUrl")) {
                logWhatsApp("✅ 获取到二维码（长度=" + QString::number(dataUrl->size()) +
                            "），正在显示...");
                qr = decodeQRDataUrl(*dataUrl);
                if (qr.isNull()) {
                    logWhatsApp("❌ base64 解码失败");
                    alertFromFlow(flow, QStringLiteral("二维码解析失败"));
                    return;
                }
                break;
            }
            const QString message =
                textMember(*payload, "message").value_or(QStringLiteral("未知状态"));
            logWhatsApp("ℹ️ 无二维码: " + forLog(message));
            // The order matters: the retry is asked for only if the message is a timeout, so other
            // messages do not use up the single automatic restart.
            if (isQRTimeoutMessage(message) && retryWhatsAppFullFlow(flow, message))
                return;
            alertFromFlow(flow, message);
            return;
        }
        const QString message =
            WhatsAppGatewayClient::errorMessage(*reply).value_or(QStringLiteral("未知错误"));
        logWhatsApp("❌ web.login.start 失败: " + forLog(message));
        const bool providerNotReady = isProviderNotReady(message);
        // The cheaper remedy comes first. A provider that is not ready or a timeout gets another
        // web.login.start while attempts remain, and a full restart is considered on the last one.
        if ((providerNotReady || isTimeoutLike(message)) && !last) {
            logWhatsApp(
                "⚠️ 将重试 web.login.start（provider/QR 未就绪或超时），4s 后...");
            if (!flow->task->sleep(4.0))
                return;
            continue;
        }
        if ((providerNotReady || isQRTimeoutMessage(message)) &&
            retryWhatsAppFullFlow(flow, message))
            return;
        alertFromFlow(flow, "获取二维码失败: " + message);
        return;
    }

    if (!onMainForFlow(flow, [this, qr] {
            host_.closePanel(true);
            showWhatsAppQRPanel(qr);
        }))
        return;
    waitForWhatsAppLink(flow, *ws);
}

// Phase one: asks the gateway, over the login's own connection, to report the scan. It ends with
// the link, with a stop, or with phase two once the time is up, the connection fails or the answer
// is unclear.
void WhatsAppBinding::waitForWhatsAppLink(const std::shared_ptr<LoginFlow>& flow,
                                          GatewaySocket& ws) {
    const QDeadlineTimer deadline = deadlineAfter(phaseOneWindowSeconds);
    logWhatsApp("⏳ 阶段一：web.login.wait 等待扫码（最多 170 秒）");
    int n = 0;
    while (!deadline.hasExpired()) {
        if (stopped(flow))
            return;
        ++n;
        const qint64 left = deadline.remainingTime();
        // With so little time left another wait is not worth starting, so the loop goes on to
        // phase two.
        if (left <= scaled(kLeastLeftMs))
            break;
        // Before scaling, 170 s left would give min(168, 115) = 115 s, and 60 s left gives 58. The
        // margin makes the gateway's wait end ahead of the window, and the lower limit above keeps
        // the result positive.
        const int t =
            static_cast<int>(std::min<qint64>(left - scaled(kWaitMarginMs), scaled(kWaitCapMs)));
        const std::optional<QString> id = ws.send("web.login.wait", {{"timeoutMs", t}});
        std::optional<nlohmann::json> reply;
        if (id) {
            logWhatsApp(
                QStringLiteral("📤 web.login.wait #%1 已发送（timeoutMs=%2）").arg(n).arg(t));
            reply = WhatsAppGatewayClient::awaitResponse(
                ws, *id, t + WhatsAppGatewayClient::deadline(kWaitExtraMs));
        }
        // A broken connection does not end the login, as the phone may have been linked already;
        // phase two opens a connection of its own to find out.
        if (!reply) {
            if (flow->task->isCancelled())
                return;
            logWhatsApp(QStringLiteral("⚠️ web.login.wait #%1 异常: %2，切换到阶段二")
                            .arg(n)
                            .arg(ws.error().description));
            if (linkedHandled_.load())
                return;
            phaseTwo(flow, ws);
            return;
        }
        const bool ok = WhatsAppGatewayClient::isOk(*reply);
        const nlohmann::json* payload = member(*reply, "payload");
        // Read whether or not the reply is marked ok; a missing payload counts as not connected.
        const bool connected = payload != nullptr && boolMember(*payload, "connected");
        const QString message =
            payload != nullptr ? textMember(*payload, "message").value_or(QString()) : QString();
        logWhatsApp(QStringLiteral("📩 web.login.wait #%1 响应: ok=%2, connected=%3, msg=%4")
                        .arg(n)
                        .arg(boolText(ok), boolText(connected), forLog(message)));
        if (connected) {
            logWhatsApp("✅ 阶段一成功：WhatsApp 已连接！");
            // Returns after the phone prompt is answered, since the whole of onWhatsAppLinked runs
            // inside this call.
            onMainForFlow(flow, [this] { onWhatsAppLinked(); });
            return;
        }
        // The gateway's wait ran out with nobody scanning, which is normal; another one is sent if
        // the window allows. The comparison is case-sensitive, hence both spellings.
        if (message.contains("Still waiting") || message.contains("still waiting")) {
            logWhatsApp("⏳ 仍在等待扫码，继续...");
            continue;
        }
        // Any other answer is taken to mean that the code was scanned but the link is not up yet,
        // so the panel says so and phase two takes over.
        logWhatsApp("⚠️ web.login.wait 结束（msg=" + forLog(message) +
                    "），切换到阶段二 poll channels.status");
        if (!onMainForFlow(flow, [this] {
                host_.showQRPanelStatus(QStringLiteral("已扫码，正在建立连接..."));
            }))
            return;
        if (linkedHandled_.load())
            return;
        phaseTwo(flow, ws);
        return;
    }
    if (linkedHandled_.load() || flow->task->isCancelled())
        return;
    phaseTwo(flow, ws);
}

// Phase two: restarts the gateway so that its provider starts with the new credentials, then asks
// for the channel's status over fresh connections. Returns true only if the channel was seen
// connected; the false results have already been dealt with here.
bool WhatsAppBinding::phaseTwo(const std::shared_ptr<LoginFlow>& flow, GatewaySocket& ws) {
    logWhatsApp("⏳ 阶段二：重启 gateway，等待 WhatsApp provider 连接");
    if (!onMainForFlow(flow, [this] {
            host_.showQRPanelStatus(QStringLiteral("已扫码！正在重启服务（约 15 秒）..."));
        }))
        return false;
    // The restart takes the gateway away from under this connection, so it is closed first.
    ws.close();
    host_.runLaunchctlSync({"unload", host_.launchAgentPlistPath});
    flow->task->sleep(2.0);
    // Once unloaded, the agent is loaded again whatever happens: a flow stopped here must
    // not leave the gateway down.
    host_.runLaunchctlSync({"load", "-w", host_.launchAgentPlistPath});
    if (stopped(flow))
        return false;
    if (!onMainForFlow(flow, [this] {
            host_.showQRPanelStatus(QStringLiteral("正在重启服务（约 10 秒）..."));
        }))
        return false;
    logWhatsApp("⏳ 等待 gateway 就绪...");
    // The limit is tested before each pause and the gateway after it, so the last probe may fall
    // slightly past the limit, at about 21 s with a limit of 20.
    const QDeadlineTimer ready = deadlineAfter(kPhaseTwoReadySeconds);
    while (true) {
        if (ready.hasExpired()) {
            logWhatsApp("❌ Gateway 启动超时");
            onMainForFlow(flow, [this] { showWhatsAppRestartTimeout(); });
            return false;
        }
        flow->task->sleep(1.5);
        if (stopped(flow))
            return false;
        if (host_.isGatewayUp())
            break;
    }
    logWhatsApp("✅ Gateway 已就绪");
    if (!onMainForFlow(flow, [this] {
            host_.showQRPanelStatus(QStringLiteral("正在连接 WhatsApp（约 10 秒）..."));
        }))
        return false;
    flow->task->sleep(2.0);
    if (stopped(flow))
        return false;

    const QDeadlineTimer statusDeadline = deadlineAfter(statusWindowSeconds);
    std::unique_ptr<GatewaySocket> conn;
    int n = 0;
    // One status request about every 2 s, all on one connection for as long as it works. The stop
    // check is repeated after the pause, because a cancel ends the pause early.
    while (true) {
        if (stopped(flow))
            return false;
        flow->task->sleep(2.0);
        if (stopped(flow))
            return false;
        ++n;
        if (!conn) {
            conn = WhatsAppGatewayClient::makeAuthenticatedWS(host_.endpoint, flow->task);
            if (conn)
                logWhatsApp(QStringLiteral("✅ 阶段二：WS 建立成功（poll #%1）").arg(n));
            else if (flow->task->isCancelled())
                return false;
            else
                logWhatsApp(
                    QStringLiteral("⚠️ 阶段二 poll #%1：WS 建立失败，继续等待...")
                        .arg(n));
        }
        if (conn) {
            const std::optional<QString> id =
                conn->send("channels.status", nlohmann::json::object());
            const std::optional<nlohmann::json> reply =
                id ? WhatsAppGatewayClient::awaitResponse(
                         *conn, *id, WhatsAppGatewayClient::deadline(kStatusReplyMs))
                   : std::nullopt;
            if (!reply) {
                if (flow->task->isCancelled())
                    return false;
                logWhatsApp(QStringLiteral("⚠️ 阶段二 poll #%1 WS 异常: %2，重建")
                                .arg(n)
                                .arg(conn->error().description));
                // Dropped so that the next pass opens a new connection; a late reply to this
                // request can then not be met on it.
                conn->cancel();
                conn.reset();
            } else {
                // Follows payload, channels, whatsapp, connected. A missing level anywhere along
                // the path reads as not connected and leads to another poll.
                const nlohmann::json* payload = member(*reply, "payload");
                const nlohmann::json* channels = payload ? member(*payload, "channels") : nullptr;
                const nlohmann::json* whatsapp = channels ? member(*channels, "whatsapp") : nullptr;
                const bool connected = whatsapp != nullptr && boolMember(*whatsapp, "connected");
                logWhatsApp(QStringLiteral("📊 阶段二 poll #%1 whatsapp.connected=%2")
                                .arg(n)
                                .arg(boolText(connected)));
                if (connected) {
                    logWhatsApp("✅ 阶段二成功！");
                    // Closed before the main thread is called, which waits there for the user to
                    // answer the phone prompt.
                    conn->cancel();
                    onMainForFlow(flow, [this] {
                        host_.showQRPanelStatus(QStringLiteral("✅ 连接成功！"));
                        onWhatsAppLinked();
                    });
                    return true;
                }
            }
        }
        // Tested at the end of a pass, so at least one poll is made and a success on the last one
        // still counts.
        if (statusDeadline.hasExpired()) {
            if (conn)
                conn->cancel();
            break;
        }
    }
    // The timeout is shown only once the automatic restart has been used up.
    if (retryWhatsAppFullFlow(flow, QStringLiteral("扫码阶段未在时限内连上")))
        return false;
    onMainForFlow(flow, [this] { showWhatsAppScanTimeout(); });
    return false;
}

// Accepts the image with or without its data URL prefix and gives a null image for any failure,
// which the caller tests for.
QImage WhatsAppBinding::decodeQRDataUrl(const QString& qrDataUrl) {
    QString base64 = qrDataUrl;
    if (base64.startsWith(QLatin1String(kQrDataUrlPrefix)))
        base64.remove(0, static_cast<qsizetype>(qstrlen(kQrDataUrlPrefix)));
    // Decoding stops at the first invalid character instead of skipping it, so damaged text is
    // reported as such and not turned into a damaged image.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        base64.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty())
        return {};
    QImage image;
    if (!image.loadFromData(decoded.decoded, "PNG"))
        return {};
    return image;
}

// ---------------- the QR panel and the link ----------------

void WhatsAppBinding::showWhatsAppQRPanel(const QImage& qr) {
    // The first code of a login wins. The flag also tells qrPanelClosed that the panel being
    // closed is the one with the code.
    if (qrShown_)
        return;
    qrShown_ = true;
    host_.track(EventTracker::Event::whatsapp_qr_shown, {});
    host_.showQRPanel(qr);
}

void WhatsAppBinding::cancelQRPanel() {
    // Cancel ends the whole flow, not only its connection: nothing of it runs on behind a
    // closed panel. A flow that already unloaded the gateway still loads it again.
    stopLoginFlow();
    host_.closePanel(true);
    qrShown_ = false;
}

// Closing the code's panel ends the login. While no code is up the login goes on, so the loss of a
// progress panel does not stop it.
void WhatsAppBinding::qrPanelClosed() {
    if (qrShown_)
        stopLoginFlow();
    qrShown_ = false;
}

void WhatsAppBinding::onWhatsAppLinked() {
    // Test and set in one step: a second report of the same link finds the flag set and does not
    // ask the user again.
    if (linkedHandled_.exchange(true))
        return;
    // The login connection goes with the flow; the phone prompt decides what follows.
    stopLoginFlow();
    host_.track(EventTracker::Event::whatsapp_scan_confirmed, {});
    host_.closePanel(true);
    qrShown_ = false;
    const std::function<void()> closeBrief =
        host_.showSideProgress(QStringLiteral("绑定成功！正在处理中..."));
    closeBrief();
    // Gives the index of the pressed button, where 0 confirms, and the text that was typed.
    const auto [button, typed] = host_.askPhone();
    QString phone = typed;
    // Trims blanks and tabs from both ends and leaves those inside: "  12 34 " becomes "12 34".
    while (!phone.isEmpty() && (phone.front() == ' ' || phone.front() == '\t'))
        phone.remove(0, 1);
    while (!phone.isEmpty() && (phone.back() == ' ' || phone.back() == '\t'))
        phone.chop(1);
    const std::function<void()> closeWriting =
        host_.showSideProgress(QStringLiteral("正在写入配置，预计 3-5 秒..."));
    // The rules are worked out here as plain values, so the background job needs nothing from the
    // prompt.
    const auto pairs = allowlistPairs(button == 0, phone);
    const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
    dispatch::onGlobal(dispatch::Qos::Utility, [weak, pairs, closeWriting] {
        if (const auto self = weak.lock())
            self->writeWhatsAppAllowlist(pairs, closeWriting);
    });
    // Cleared for the next login. The old one stays stopped all the same, because its token was
    // cancelled above.
    linkedHandled_ = false;
}

// Builds the access rules. A confirmed number such as "1234" gives the list ["1234"] with the
// policy "allowlist"; any other button, or confirming an empty field, lets everyone in with ["*"]
// and "open".
WhatsAppBinding::ConfigPairs WhatsAppBinding::allowlistPairs(bool confirmed, const QString& phone) {
    if (confirmed && !phone.isEmpty()) {
        // A JSON value, not pasted text: a quote or backslash in what was typed stays
        // inside the one string instead of changing the list.
        return {{"channels.whatsapp.allowFrom", nlohmann::json::array({phone.toStdString()})},
                {"channels.whatsapp.dmPolicy", "allowlist"}};
    }
    return {{"channels.whatsapp.allowFrom", nlohmann::json::array({"*"})},
            {"channels.whatsapp.dmPolicy", "open"}};
}

// Writes the pairs in order and stops at the first failure, leaving earlier ones in place. The
// list comes before the policy, so "allowlist" is not switched on ahead of the number it should
// admit. The progress window is closed on both outcomes.
void WhatsAppBinding::writeWhatsAppAllowlist(const ConfigPairs& pairs,
                                             const std::function<void()>& closeProgress) {
    QStringList rendered;
    for (const auto& [key, value] : pairs) {
        const auto [ok, output] = host_.setConfigValue(key, value);
        if (!ok) {
            logWhatsApp("config set failed: " + key + ", output: " + forLog(output));
            const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
            dispatch::onMain([weak, key, closeProgress] {
                closeProgress();
                if (const auto self = weak.lock())
                    self->host_.showChannelError("写入配置失败（" + key + "），请重试");
            });
            return;
        }
        // The number is the user's: the log says only whether one was set.
        const bool personal =
            key == "channels.whatsapp.allowFrom" && value != nlohmann::json::array({"*"});
        // A text value is logged bare and any other as JSON, for example dmPolicy=open but
        // allowFrom=["*"].
        rendered << key + "=" +
                        (personal
                             ? QStringLiteral("[\"<phone>\"]")
                             : QString::fromStdString(value.is_string() ? value.get<std::string>()
                                                                        : value.dump()));
    }
    logWhatsApp("allowFrom config saved: " + rendered.join(", "));
    const std::weak_ptr<WhatsAppBinding> weak = weak_from_this();
    dispatch::onMain([weak, closeProgress] {
        // Called outside the weak check, so the progress window goes away even if this object no
        // longer exists by then.
        closeProgress();
        if (const auto self = weak.lock()) {
            self->host_.track(EventTracker::Event::whatsapp_bind_success, {});
            self->host_.showBindSuccess();
        }
    });
}

// Runs on the main thread when the gateway did not come back in phase two; a link handled in the
// meantime suppresses the error.
void WhatsAppBinding::showWhatsAppRestartTimeout() {
    if (linkedHandled_.load())
        return;
    host_.closePanel(true);
    host_.showChannelError(QStringLiteral("服务重启超时，请手动重试"));
}

void WhatsAppBinding::showWhatsAppScanTimeout() {
    if (linkedHandled_.load())
        return;
    host_.closePanel(true);
    host_.showChannelError(QStringLiteral("扫码超时，请重新点击「连接」"));
}

} // namespace qv
