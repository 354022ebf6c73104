/*
 * Takes a QR login from button press to a running channel, hopping between threads on the way.
 * connectWeixin starts a blocking poll loop off the main thread; the loop posts each panel change
 * and each failure back to the main thread, and a confirmed login goes there too before the files
 * are written in the background. The controller's linkedHandled flag ties the two sides together:
 * it is cleared at the start, and a cancel or the first confirmation sets it, which ends the
 * polling. The account file is written before its index entry, the channel is enabled after both,
 * and the gateway restart comes last.
 */
#include "channels/WeixinBinding.h"

#include "channels/ChannelPanelController.h"
#include "platform/Alerts.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace qv {

namespace {

constexpr const char* kTag = "Weixin";
// Used for the first code and again after a refresh, when the label still carries the message
// about the expired code.
const QString kScanText = "使用手机微信扫码，扫后请在微信中确认授权";

// Reads a field of a server reply without throwing: an absent name and a value of another type,
// such as a number or null, both give nullopt.
std::optional<QString> textMember(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

std::optional<QString> WeixinBinding::safeAccountId(const QString& id) {
    QString safe = id;
    safe.replace('@', '-').replace('.', '-');
    // \A and \z anchor the whole text; "$" would also accept an id that ends in a line break.
    static const QRegularExpression allowed("\\A[A-Za-z0-9_-]{1,128}\\z");
    if (!allowed.match(safe).hasMatch())
        return std::nullopt;
    return safe;
}

bool WeixinBinding::isAcceptableBaseURL(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    if (url.scheme() == "https")
        return true;
    const QString host = url.host();
    return url.scheme() == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1");
}

void WeixinBinding::connectWeixin() {
    c_.track(EventTracker::Event::connect_channel,
             {{"channel", "weixin"}, {"action", c_.hasWeixinAccounts() ? "reconnect" : "connect"}});
    c_.closePopover();
    // Must be cleared before the flow starts: left set by an earlier cancel or success, it would
    // end the new poll loop on its first pass.
    c_.linkedHandled = false;
    c_.showPanel(c_.makeWeixinProgressPanel("正在获取微信二维码，预计 3-5 秒..."));
    // The queued job holds a weak pointer, so waiting in the queue does not keep the controller
    // alive. Once it runs, the locked pointer keeps the controller, and with it c_, valid for the
    // whole blocking flow.
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    dispatch::onGlobal(dispatch::Qos::Default, [weak] {
        if (const auto c = weak.lock())
            c->weixin().runWeixinQRFlow();
    });
}

// Ends the flow's panel with an error, from whatever thread the flow runs on. A timeout is dropped
// if the login was cancelled or confirmed by the time the main thread gets to it; other failures
// are shown regardless.
void WeixinBinding::fail(const QString& message, bool isTimeout) {
    c_.onMainThread([message, isTimeout](ChannelPanelController& c) {
        if (isTimeout && c.linkedHandled)
            return;
        c.closeQRPanel();
        c.showError(message);
    });
}

// Blocks for the request. No connection, a body that is not a JSON object and a missing field all
// come back as nullopt; the HTTP status is not looked at, the body decides.
std::optional<WeixinBinding::QRCodePair>
WeixinBinding::fetchWeixinQRCode(const QString& root) const {
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(root + "/ilink/bot/get_bot_qrcode?bot_type=3");
    request.timeoutSeconds = 15;
    const HttpResponse response = HttpClient::send(request);
    if (response.transportFailed())
        return std::nullopt;
    // With the last argument false a malformed body gives a discarded value instead of an
    // exception, and the is_object test below turns that away.
    const nlohmann::json reply = nlohmann::json::parse(response.body.toStdString(), nullptr, false);
    if (!reply.is_object())
        return std::nullopt;
    const auto qrcode = textMember(reply, "qrcode");
    const auto content = textMember(reply, "qrcode_img_content");
    if (!qrcode || !content)
        return std::nullopt;
    return QRCodePair{*qrcode, *content};
}

// Has no failure result: a bad address, a lost connection or an unreadable body reads as "wait",
// so one failed request does not end the login. A lasting failure is ended by the time limit of
// the caller's loop.
nlohmann::json WeixinBinding::fetchWeixinQRStatus(const QString& root, const QString& code) const {
    HttpRequest request;
    request.method = "GET";
    // The code goes into a query string, so reserved characters are escaped first: "a+b=" is sent
    // as "a%2Bb%3D".
    request.url = QUrl(root + "/ilink/bot/get_qrcode_status?qrcode=" +
                           QString::fromLatin1(QUrl::toPercentEncoding(code)),
                       QUrl::StrictMode);
    request.headers = {{"iLink-App-ClientVersion", "1"}};
    request.timeoutSeconds = 40;
    const nlohmann::json wait = {{"status", "wait"}};
    if (!request.url.isValid())
        return wait;
    const HttpResponse response = HttpClient::send(request);
    if (response.transportFailed())
        return wait;
    nlohmann::json reply = nlohmann::json::parse(response.body.toStdString(), nullptr, false);
    return reply.is_object() ? reply : wait;
}

// Runs the login up to the confirmation and returns after posting the outcome. Until then it
// occupies its thread, sleeping or waiting for replies, and touches panels only through functions
// posted to the main thread.
void WeixinBinding::runWeixinQRFlow() {
    const QString root = c_.environment().weixinBotBaseURL;
    QElapsedTimer flow;
    // Started before the first fetch, so the time spent getting the code counts against the limit
    // as well.
    flow.start();
    const qint64 flowMs = Clock::shared().timerMilliseconds(flowSeconds);

    const auto pair = fetchWeixinQRCode(root);
    if (!pair) {
        fail("获取微信二维码失败，请检查网络后重试");
        return;
    }
    const QImage image = ChannelPanelController::makeQRImage(pair->imageContent, 8);
    if (image.isNull()) {
        fail("生成二维码图片失败，请重试");
        return;
    }
    // The progress panel is closed and the code's panel opened in one step on the main thread.
    c_.onMainThread([image](ChannelPanelController& c) {
        c.closeQRPanel();
        c.weixin().showWeixinQRPanel(image);
    });

    QString code = pair->qrcode;
    int refreshes = 0;
    QElapsedTimer sinceRequest;
    bool requested = false;
    // The gap is measured from the start of the previous request. If that began 300 ms ago and the
    // gap is 1000 ms, the sleep is 1 * (1 - 0.3) = 0.7 s; a request that itself took longer than
    // the gap is followed at once.
    const qint64 gapMs = Clock::shared().timerMilliseconds(minSecondsBetweenStatusRequests);
    for (;;) {
        // Tested between requests, not during one: with a limit of 300 s, a request begun at 299 s
        // may still run for its own 40 s.
        if (flow.elapsed() >= flowMs) {
            fail("扫码超时，请重新点击连接", true);
            return;
        }
        if (c_.linkedHandled)
            return;
        // A service that fails at once must not be hammered: a second at least between
        // status requests.
        if (requested && sinceRequest.elapsed() < gapMs)
            Clock::shared().sleep(minSecondsBetweenStatusRequests *
                                  (1.0 - double(sinceRequest.elapsed()) / double(gapMs)));
        sinceRequest.start();
        requested = true;
        const nlohmann::json reply = fetchWeixinQRStatus(root, code);
        // A reply without a status counts as "wait", which matches no branch below and leads
        // straight to the next pass.
        const QString status = textMember(reply, "status").value_or("wait");

        // The spelling is the one the service's reply is compared with. A scan is not the end: the
        // token comes with "confirmed", so the loop goes on.
        if (status == "scaned") {
            c_.track(EventTracker::Event::weixin_scanned);
            c_.onMainThread([](ChannelPanelController& c) {
                c.showQRPanelStatus("已扫码，请在微信中点击确认授权...");
            });
        } else if (status == "confirmed") {
            const auto token = textMember(reply, "bot_token");
            const auto id = textMember(reply, "ilink_bot_id");
            QString base = textMember(reply, "baseurl").value_or(QString());
            // The id is tested here, before the panel moves on to writing, because an id that
            // cannot become a file name could not be stored later.
            if (!token || token->isEmpty() || !id || !safeAccountId(*id)) {
                fail("绑定失败：服务器未返回有效凭据");
                return;
            }
            // A refused address does not fail the binding; the account falls back to the root that
            // served the login, as it does when none was named.
            if (!base.isEmpty() && !isAcceptableBaseURL(base)) {
                logLine(kTag, "baseurl refused (not https), the service root is kept");
                base.clear();
            }
            if (base.isEmpty())
                base = root;
            // The values are copied into the function, since the reply they come from is gone once
            // this thread returns.
            c_.onMainThread([token = *token, id = *id, base](ChannelPanelController& c) {
                c.weixin().onWeixinConfirmed(token, id, base);
            });
            return;
        } else if (status == "expired") {
            // With maxRefreshes at 3 the label counts 1/3, 2/3 and 3/3, and the fourth expiry ends
            // the flow. A refresh is used up even if fetching the new code fails.
            const int n = refreshes + 1;
            if (n > maxRefreshes) {
                fail("二维码多次过期，请重新点击连接");
                return;
            }
            refreshes = n;
            const QString text = "二维码已过期，正在刷新...(" + QString::number(n) + "/" +
                                 QString::number(maxRefreshes) + ")";
            c_.onMainThread([text](ChannelPanelController& c) { c.showQRPanelStatus(text); });
            if (const auto fresh = fetchWeixinQRCode(root)) {
                const QImage freshImage =
                    ChannelPanelController::makeQRImage(fresh->imageContent, 8);
                if (!freshImage.isNull()) {
                    c_.onMainThread([freshImage](ChannelPanelController& c) {
                        c.weixin().showWeixinQRImage(freshImage);
                    });
                    // Switched only once the new image exists, so the code being polled is the one
                    // on the panel. After a failed refresh the old code is asked about again.
                    code = fresh->qrcode;
                }
            }
        }
    }
}

// Builds the panel on the main thread. The layout takes the panel as its parent, so the widgets
// added to it are deleted together with the panel.
void WeixinBinding::showWeixinQRPanel(const QImage& image) {
    c_.track(EventTracker::Event::weixin_qr_shown);
    auto panel = std::make_unique<QWidget>(
        nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                     Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);
    panel->setObjectName("weixinQRPanel");
    // The title bar's close button ends the panel but not the polling (only "取消" does).
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The panel appears on top without taking the keyboard focus from the window in use.
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setWindowTitle("扫码绑定微信");
    auto* stack = new QVBoxLayout(panel.get());
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(12);
    stack->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // 320 wide, as tall as what it shows: the waiting state after a scan, much lower than the
    // code, does not leave the code's height empty under it.
    stack->setSizeConstraint(QLayout::SetFixedSize);
    // The panel's 320 less the 16 margin on both sides leaves 288 for the text. The fixed width
    // makes the wrapped labels grow downwards, not sideways.
    constexpr int textWidth = 320 - 2 * 16;
    auto* imageView = new QLabel;
    imageView->setObjectName("qrImage");
    imageView->setFixedSize(260, 260);
    imageView->setAlignment(Qt::AlignCenter);
    imageView->setPixmap(
        QPixmap::fromImage(image).scaled(260, 260, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    stack->addWidget(imageView, 0, Qt::AlignHCenter);
    auto* label = new QLabel(kScanText);
    label->setObjectName("qrPanelLabel");
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFixedWidth(textWidth);
    QFont large = label->font();
    large.setPointSizeF(13);
    label->setFont(large);
    stack->addWidget(label);
    auto* note = new QLabel("二维码有效期约 5 分钟，过期自动刷新（最多 3 次）");
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignCenter);
    note->setFixedWidth(textWidth);
    QFont small = note->font();
    small.setPointSizeF(10.5);
    note->setFont(small);
    note->setForegroundRole(QPalette::PlaceholderText);
    stack->addWidget(note);
    auto* cancel = new QPushButton("取消");
    cancel->setObjectName("cancel");
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    // The button is the connection's context, so the connection ends with it, and the weak pointer
    // covers a panel that outlives the controller.
    QObject::connect(cancel, &QPushButton::clicked, cancel, [weak] {
        if (const auto c = weak.lock())
            c->weixin().weixinCancelQR();
    });
    stack->addWidget(cancel, 0, Qt::AlignHCenter);
    c_.showPanel(std::move(panel));
    // Moving the unique_ptr hands over ownership without relocating the widget, so the pointer
    // taken while building still names the same view.
    c_.qrPanelImageView = imageView;
}

// Swaps the code in the open panel after a refresh and puts back the label's colour and text,
// which the expiry message had replaced.
void WeixinBinding::showWeixinQRImage(const QImage& image) {
    c_.showQRPanelImage(
        QPixmap::fromImage(image).scaled(260, 260, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    if (c_.qrPanelLabel) {
        c_.qrPanelLabel->setForegroundRole(QPalette::WindowText);
        c_.qrPanelLabel->setText(kScanText);
    }
}

// Does not interrupt a status request that is under way: the loop sees the flag on its next pass.
// Should that request still bring a confirmation, onWeixinConfirmed finds the flag set and drops
// it.
void WeixinBinding::weixinCancelQR() {
    c_.linkedHandled = true;
    c_.closeQRPanel();
}

void WeixinBinding::onWeixinConfirmed(const QString& token, const QString& id,
                                      const QString& base) {
    // Test and set in one step, so a confirmation goes on only if no cancel or earlier
    // confirmation came first.
    if (c_.linkedHandled.exchange(true))
        return;
    c_.closeQRPanel();
    c_.track(EventTracker::Event::weixin_confirmed);
    c_.showPanel(c_.makeWeixinProgressPanel("正在写入微信配置，预计 3-5 秒..."));
    c_.inBackground([id, token, base](ChannelPanelController& c) {
        c.weixin().writeWeixinAccount(id, token, base);
    });
}

// Runs in the background, as it writes files and waits for the command line. Each failure ends the
// sequence there, so the channel is not enabled without an account file.
void WeixinBinding::writeWeixinAccount(const QString& id, const QString& token,
                                       const QString& base) {
    const ChannelEnvironment& env = c_.environment();
    const auto failed = [](const QString& why) {
        logLine(kTag, "failed to write account files: " + why);
    };
    // The lambda lets each file step leave with its own log line while the failure panel is raised
    // in one place below.
    const bool written = [&] {
        const std::optional<QString> safeId = safeAccountId(id);
        if (!safeId) {
            failed("account id not usable as a file name");
            return false;
        }
        // Both folders hold a credential: owner only.
        const QString weixinDir = QFileInfo(env.weixinAccountsDir).path();
        // The parent is made first: for accounts in "/a/weixin/accounts" that is "/a/weixin".
        if (!makePrivateFolder(weixinDir) || !makePrivateFolder(env.weixinAccountsDir)) {
            failed("cannot create " + env.weixinAccountsDir);
            return false;
        }
        // The time is converted to UTC before the literal Z is appended: 08:30 at UTC+8 is saved
        // as 00:30:00Z.
        const nlohmann::json account = {
            {"token", token.toStdString()},
            {"baseUrl", base.toStdString()},
            {"savedAt",
             Clock::shared().now().toUTC().toString("yyyy-MM-ddTHH:mm:ssZ").toStdString()},
        };
        const QString file = env.weixinAccountsDir + "/" + *safeId + ".json";
        // Binding the same account again replaces its file, and with it the token.
        if (!writeFileAtomically(file, QByteArray::fromStdString(account.dump(2) + "\n"),
                                 kOwnerOnlyFileMode)) {
            failed("cannot write " + file);
            return false;
        }
        logLine(kTag, "account file written: " + file);

        std::vector<std::string> ids;
        QFile indexFile(env.weixinAccountsIndexPath);
        // A missing, unreadable or malformed index counts as empty, and the write below then
        // leaves the new id as its single entry.
        if (indexFile.open(QIODevice::ReadOnly)) {
            const nlohmann::json index =
                nlohmann::json::parse(indexFile.readAll().toStdString(), nullptr, false);
            if (index.is_array() && std::all_of(index.begin(), index.end(),
                                                [](const auto& v) { return v.is_string(); }))
                ids = index.get<std::vector<std::string>>();
        }
        // The index holds the file-name form of the id. One already listed keeps its place, so
        // repeated bindings do not lengthen the list.
        if (std::find(ids.begin(), ids.end(), safeId->toStdString()) == ids.end())
            ids.push_back(safeId->toStdString());
        if (!writeFileAtomically(env.weixinAccountsIndexPath,
                                 QByteArray::fromStdString(nlohmann::json(ids).dump(2) + "\n"),
                                 kOwnerOnlyFileMode)) {
            failed("cannot write " + env.weixinAccountsIndexPath);
            return false;
        }
        QStringList joined;
        for (const std::string& each : ids)
            joined << QString::fromStdString(each);
        logLine(kTag, "accounts index updated: " + joined.join(", "));
        return true;
    }();
    // Without its account file the plug-in has nothing to connect with: a restart followed by
    // the success alert would report a binding that does not exist.
    if (!written) {
        c_.onMainThread([](ChannelPanelController& c) {
            c.closeQRPanel();
            c.showError("写入微信账号文件失败，请重试");
        });
        return;
    }
    // Tested after the files are written, so the account is already on disk when the missing
    // command is reported.
    if (!c_.hasCLI()) {
        c_.onMainThread([](ChannelPanelController& c) { c.showCLINotFound(); });
        return;
    }
    const CLIResult result = c_.setConfigValueSync("channels.weixin.enabled", true);
    if (!result.success) {
        logLine(kTag, "config set failed: " + result.output);
        c_.onMainThread([](ChannelPanelController& c) {
            c.showConfigWriteFailed("channels.weixin.enabled");
            c.closeQRPanel();
        });
        return;
    }
    c_.onMainThread([](ChannelPanelController& c) { c.weixin().restartGatewayForWeixin(); });
}

// The success event and alert sit in the callback given to the restart, so this method returns
// without claiming success itself.
void WeixinBinding::restartGatewayForWeixin() {
    c_.restartChannelGateway("正在重启服务以加载微信，预计 10-15 秒...", [this] {
        c_.track(EventTracker::Event::weixin_bind_success);
        Alerts::run({"🎉 微信绑定成功",
                     "现在可以在微信中给机器人发消息，开始聊天！",
                     {"好的"},
                     AlertStyle::Informational});
    });
}

} // namespace qv
