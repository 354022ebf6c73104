/*
 * Leads the user from the token prompt to a linked bot, each step starting the next directly or
 * through a callback. Configuration writes, the approval command and the reload run away from the
 * main thread and post their results back to it. Cancelling a prompt or failing a write ends the
 * chain, while a rejected code can return to its prompt. The object holds only the controller
 * reference, so token and code travel as arguments.
 */
#include "channels/TelegramBinding.h"

#include "channels/ChannelPanelController.h"
#include "channels/ChannelPrompt.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

#include <QRegularExpression>

namespace qv {

namespace {

const QColor kTelegramColour = QColor::fromRgbF(0.18f, 0.61f, 0.87f);

} // namespace

QString TelegramBinding::trimmedInput(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar ch) { return ch == u' ' || ch == u'\t'; };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The anchors cover the whole text, so a trailing line break fails. "123456:ABC-DEF" passes, but
// the placeholder "123456:ABC-DEF..." does not, because of its dots.
bool TelegramBinding::isBotTokenShape(const QString& token) {
    static const QRegularExpression shape("\\A[0-9]{1,20}:[A-Za-z0-9_-]{1,200}\\z");
    return shape.match(token).hasMatch();
}

bool TelegramBinding::isApproveCodeShape(const QString& code) {
    static const QRegularExpression shape("\\A[0-9]{1,16}-[A-Za-z]{1,16}\\z");
    return shape.match(code).hasMatch();
}

void TelegramBinding::connectTelegram() {
    // Sent before the prompt opens, so it also counts users who then cancel. A token already
    // stored makes it a "reconnect".
    c_.track(EventTracker::Event::connect_channel,
             {{"channel", "telegram"},
              {"action", c_.readChannelConfig("telegram", "botToken") ? "reconnect" : "connect"}});
    c_.closePopover();
    askForToken();
}

void TelegramBinding::openBotFather() {
    if (c_.environment().openURL)
        c_.environment().openURL(c_.environment().botFatherURL);
}

void TelegramBinding::askForToken() {
    PromptSpec spec;
    spec.messageText = "接入 Telegram Bot";
    spec.instructions = "1. 在 Telegram 搜索 @BotFather\n2. 发送 /newbot，按提示创建 Bot\n"
                        "3. 复制 BotFather 给你的 Token\n    （格式：123456:ABC-DEF...）";
    spec.linkTitle = "打开 Telegram BotFather →";
    spec.onLink = [this] { openBotFather(); };
    spec.tint = kTelegramColour;
    spec.buttons = {"确定", "取消"};
    // The stored token fills the masked field, so a reconnect can keep it without showing it.
    spec.fields = {{"123456:ABC-DEF...",
                    c_.readChannelConfig("telegram", "botToken").value_or(QString()), true,
                    QSize(600, 36), "Bot Token"}};
    const PromptAnswer answer = ChannelPrompt::run(spec);
    // Button 0 is the first in spec.buttons; any other answer leaves the stored configuration
    // untouched.
    if (answer.button != 0)
        return;
    const QString token = trimmedInput(answer.values.value(0));
    if (token.isEmpty()) {
        c_.showError("请输入 Bot Token");
        return;
    }
    if (!isBotTokenShape(token)) {
        c_.showError("Bot Token 格式不正确（格式：123456:ABC-DEF...），请检查后重试");
        return;
    }
    c_.track(EventTracker::Event::telegram_token_submitted);
    submitTelegramToken(token);
}

void TelegramBinding::submitTelegramToken(const QString& token) {
    c_.showPanel(c_.makeTelegramProgressPanel("正在写入 Telegram 配置，预计 3-5 秒..."));
    if (!c_.hasCLI()) {
        c_.onMainThread([](ChannelPanelController& c) { c.showCLINotFound(); });
        return;
    }
    // The token is captured by value because the task outlives this call. The task gets the
    // controller as its argument and does not capture this object.
    c_.inBackground([token](ChannelPanelController& c) {
        struct Entry {
            QString key;
            nlohmann::json value;
            bool secret;
        };
        // The order matters because the loop stops at the first failure: if the token cannot be
        // written, the channel is not enabled. If the second write fails, the token stays stored.
        const Entry entries[] = {
            {"channels.telegram.botToken", token.toStdString(), true},
            {"channels.telegram.enabled", true, false},
        };
        for (const Entry& entry : entries) {
            const CLIResult result = c.setConfigValueSync(entry.key, entry.value, entry.secret);
            if (!result.success) {
                logLine(ChannelPanelController::logTag,
                        "Telegram 配置写入失败: " + entry.key + ": " + result.output);
                // Copied because the entries are gone once this task returns, possibly before the
                // main thread shows the message.
                const QString key = entry.key;
                c.onMainThread([key](ChannelPanelController& c) { c.showConfigWriteFailed(key); });
                return;
            }
        }
        c.onMainThread([](ChannelPanelController& c) { c.telegram().restartGatewayForTelegram(); });
    });
}

void TelegramBinding::restartGatewayForTelegram() {
    c_.restartChannelGateway("正在重启服务以加载 Telegram，预计 10-15 秒...",
                             [this] { askTelegramFirstMessage(); });
}

void TelegramBinding::askTelegramFirstMessage() {
    const int button = Alerts::run({"给你的 Bot 发一条消息",
                                    "请在 Telegram 中找到你的 Bot，给它发任意一条消息（例如：/"
                                    "start），然后点击下方按钮继续。",
                                    {"已发送消息", "取消"},
                                    AlertStyle::Informational});
    // The message has to come first because the bot's answer carries the code asked for next.
    // Cancelling here keeps the token and the restarted gateway.
    if (button == 0)
        promptTelegramApproveCode();
}

// Empty input ends the flow with an error, while a malformed code goes to the failure handler,
// which can call this again. Each such retry runs inside the previous call.
void TelegramBinding::promptTelegramApproveCode() {
    PromptSpec spec;
    spec.messageText = "输入 Approve Code";
    spec.informativeText = "请输入你刚收到的 approve code（格式：数字-字母）";
    spec.buttons = {"确定", "取消"};
    spec.fields = {{"12345-ABCDE", {}, false, QSize(260, 24), "Approve Code"}};
    const PromptAnswer answer = ChannelPrompt::run(spec);
    if (answer.button != 0)
        return;
    const QString code = trimmedInput(answer.values.value(0));
    if (code.isEmpty()) {
        c_.showError("请输入 approve code");
        return;
    }
    if (!isApproveCodeShape(code)) {
        // Never handed to the command line: it could read as an option.
        onTelegramApproveResult(false, "approve code 格式不正确（格式：数字-字母）");
        return;
    }
    c_.track(EventTracker::Event::telegram_approve_submitted);
    submitTelegramApproveCode(code);
}

void TelegramBinding::submitTelegramApproveCode(const QString& code) {
    c_.showPanel(c_.makeTelegramProgressPanel("正在验证 Approve Code..."));
    if (!c_.hasCLI()) {
        c_.onMainThread([](ChannelPanelController& c) { c.showCLINotFound(); });
        return;
    }
    // The command may finish after the controller is gone. A weak pointer lets the result be
    // dropped then, without keeping the controller alive.
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    c_.runCLI({"pairing", "approve", "telegram", code}, [weak](const CLIResult& result) {
        if (const auto c = weak.lock())
            c->onMainThread([result](ChannelPanelController& c) {
                c.telegram().onTelegramApproveResult(result.success, result.output);
            });
    });
}

void TelegramBinding::onTelegramApproveResult(bool success, const QString& output) {
    // Only the exit status counts: an error text that happens to contain "approved" or
    // "unsuccessful" is still an error.
    if (!success) {
        // Closed before the alert so that the progress text does not stay behind it. A retry opens
        // a new panel when the code is submitted.
        c_.closeQRPanel();
        const QString trimmed = output.trimmed();
        const QString reason =
            trimmed.isEmpty() ? "approve 失败，请检查 code 是否正确" : "approve 失败：" + trimmed;
        const int button = Alerts::run({"验证失败",
                                        reason + "\n\n是否重新输入 code？",
                                        {"重试", "取消"},
                                        AlertStyle::Warning});
        if (button == 0)
            promptTelegramApproveCode();
        return;
    }
    // The reload below goes ahead even when there is no label left to report to.
    if (c_.qrPanelLabel)
        c_.qrPanelLabel->setText("正在重启服务使配置生效，预计 10-15 秒...");
    // Both launchctl calls and the pause block, so they stay off the main thread.
    c_.inBackground([](ChannelPanelController& c) {
        const QString plist = c.environment().launchAgentPlistPath;
        // Unloading comes first because launchctl does not restart a job that is already loaded.
        // The "-w" on the load also clears a disabled mark.
        c.runLaunchctlSync({"unload", plist});
        Clock::shared().sleep(0.5);
        c.runLaunchctlSync({"load", "-w", plist});
        c.onMainThread([](ChannelPanelController& c) { c.telegram().onTelegramLinked(); });
    });
}

void TelegramBinding::onTelegramLinked() {
    // Reported as starting, since launchctl load does not wait for the gateway to be ready.
    if (c_.environment().setGatewayStatus)
        c_.environment().setGatewayStatus(GatewayStatus::starting);
    c_.track(EventTracker::Event::telegram_linked);
    if (c_.qrPanelLabel)
        c_.qrPanelLabel->setText("✅ Telegram 已连接！");
    std::weak_ptr<ChannelPanelController> weak = c_.weak_from_this();
    QPointer<QWidget> panel = c_.qrPanel;
    dispatch::onMainAfter(2, [weak, panel] {
        const auto c = weak.lock();
        // Within the two seconds the user may close this panel and another flow may open its own.
        // Comparing with the remembered panel spares the newer one, and the null test keeps two
        // empty pointers from counting as a match.
        if (c && c->qrPanel && c->qrPanel == panel)
            c->closeQRPanel();
    });
}

} // namespace qv
