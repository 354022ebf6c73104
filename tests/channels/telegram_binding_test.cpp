#include "channel_fixture.h"
#include "channels/TelegramBinding.h"
#include "platform/Clock.h"
#include "platform/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>

using qv::GatewayStatus;
using qv::TelegramBinding;
using qvtest::ChannelTest;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

const QString kToken = "123456789:AAH_test-token0123456789";

// The agent's process id as the launch-agent tool reports it; 0 when none runs.
int gatewayPid(const QString& launchctl) {
    qv::ProcessRequest request;
    request.program = launchctl;
    request.arguments = {"list", "ai.quorvane.gateway"};
    request.timeoutSeconds = 10;
    const QString out = QString::fromUtf8(qv::ProcessRunner::run(request).standardOutput);
    const QRegularExpressionMatch m = QRegularExpression("\"PID\" = (\\d+);").match(out);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

} // namespace

TEST(TelegramShapes, TokensAndCodes) {
    struct Case {
        const char* text;
        bool token;
        bool code;
    };
    const Case cases[] = {
        {"123456:ABC-DEF_ghi", true, false},
        {"12345-ABCDE", false, true},
        {"12345-abcde", false, true},
        {"-123:abc", false, false}, // would read as an option
        {"--json", false, false},
        {"123456:ABC\n", false, false}, // a pasted line break is not trimmed
        {"123456:", false, false},
        {"123456:ab cd", false, false},
        {"12345-", false, false},
        {"12345-ABC1", false, false},
        {"１２３-ABC", false, false}, // full-width digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TelegramBinding::isBotTokenShape(QString::fromUtf8(c.text)), c.token);
        EXPECT_EQ(TelegramBinding::isApproveCodeShape(QString::fromUtf8(c.text)), c.code);
    }
    EXPECT_EQ(TelegramBinding::trimmedInput(" \t12:ab \t"), "12:ab");
    EXPECT_EQ(TelegramBinding::trimmedInput("12:ab\n"), "12:ab\n");
}

// The whole road against the runtime stand-in under the launch-agent tool: token, restart,
// a Telegram user writing to the bot, the pairing code, approval and the second restart.
TEST_F(ChannelTest, TelegramBindsEndToEnd) {
    // The readiness window has to cover a real start of the runtime: 5 s of it.
    qv::Clock::shared().setScale(0.25);
    ASSERT_TRUE(startGatewayAgent());
    const int firstPid = gatewayPid(env.launchctlPath);
    ASSERT_NE(firstPid, 0);
    answerPrompt(0, {"  " + kToken + "\t"});
    answerAlert(0); // "已发送消息"
    QString pairingCode;
    answerPromptWith([&](const qv::PromptSpec& spec) {
        EXPECT_EQ(spec.messageText, "输入 Approve Code");
        const nlohmann::json reply =
            postToGateway("/__test__/telegram/message",
                          {{"userId", "42"}, {"username", "u"}, {"text", "/start"}});
        pairingCode = QString::fromStdString(reply.value("pairingCode", ""));
        return qv::PromptAnswer{0, {" " + pairingCode + " "}};
    });

    controller().connectTelegram();
    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("telegram_linked"); }, 90000))
        << eventNames().join(",").toStdString();
    EXPECT_FALSE(pairingCode.isEmpty());

    const nlohmann::json config = readConfig();
    EXPECT_EQ(config["channels"]["telegram"],
              (nlohmann::json{{"botToken", kToken.toStdString()}, {"enabled", true}}));
    const nlohmann::json allow = nlohmann::json::parse(
        readFile(stateDir() + "/credentials/telegram-allowFrom.json").toStdString(), nullptr,
        false);
    EXPECT_EQ(allow["allowFrom"], nlohmann::json::array({"42"}));

    ASSERT_NE(controller().qrPanelLabel, nullptr);
    EXPECT_EQ(controller().qrPanelLabel->text(), "✅ Telegram 已连接！");
    EXPECT_EQ(controller().qrPanel->windowTitle(), "Telegram 连接");
    EXPECT_TRUE(waitUntil([&] { return controller().qrPanel == nullptr; }, 5000));

    EXPECT_EQ(eventNames(), (QStringList{"connect_channel", "telegram_token_submitted",
                                         "telegram_approve_submitted", "telegram_linked"}));
    EXPECT_EQ(events()[0].second,
              (qv::EventTracker::Params{{"channel", "telegram"}, {"action", "connect"}}));
    EXPECT_EQ(statuses(),
              (std::vector<GatewayStatus>{GatewayStatus::starting, GatewayStatus::starting}));
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].messageText, "给你的 Bot 发一条消息");
    // The gateway was reloaded by the agent (twice) and comes back as another process.
    EXPECT_TRUE(waitUntil(
        [&] {
            return gatewayPid(env.launchctlPath) != firstPid && gatewayPid(env.launchctlPath) != 0;
        },
        20000));

    // The next time the panel opens the row is bound and a reconnect offers the stored token,
    // masked.
    EXPECT_TRUE(controller().rowStates()[1].bound);
    controller().connectTelegram(); // the prompt is cancelled
    ASSERT_EQ(prompts().size(), 3u);
    EXPECT_EQ(prompts()[2].fields.at(0).initialText, kToken);
    EXPECT_TRUE(prompts()[2].fields.at(0).masked);
    EXPECT_EQ(events().back().second.at("action"), "reconnect");
}

TEST_F(ChannelTest, TelegramTokenRefusalsWriteNothing) {
    useRuntimeCLI();
    useRecordingLaunchctl();
    struct Case {
        QString typed;
        QString alert;
    };
    const Case cases[] = {
        {" \t ", "请输入 Bot Token"},
        {"-123:abc", "Bot Token 格式不正确（格式：123456:ABC-DEF...），请检查后重试"},
        {kToken + "\n", "Bot Token 格式不正确（格式：123456:ABC-DEF...），请检查后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const size_t before = alerts().size();
        answerPrompt(0, {c.typed});
        controller().connectTelegram();
        ASSERT_EQ(alerts().size(), before + 1);
        EXPECT_EQ(alerts().back().informativeText, c.alert);
    }
    controller().connectTelegram(); // "取消"
    EXPECT_FALSE(QFile::exists(env.gatewayConfigPath));
    EXPECT_TRUE(launchctlCalls().isEmpty());
    EXPECT_FALSE(eventNames().contains("telegram_token_submitted"));
}

TEST_F(ChannelTest, TelegramConfigWriteFailureEndsWithItsAlert) {
    useRuntimeCLI();
    useRecordingLaunchctl();
    writeFile(env.gatewayConfigPath, "[]"); // the runtime leaves a non-object alone and fails
    answerPrompt(0, {kToken});
    controller().connectTelegram();
    ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }, 30000));
    EXPECT_EQ(alerts()[0].informativeText, "写入配置失败（channels.telegram.botToken），请重试");
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(alerts().size(), 1u);
    EXPECT_EQ(readFile(env.gatewayConfigPath), "[]");
    EXPECT_TRUE(launchctlCalls().isEmpty()); // no restart after a failed write
}

TEST_F(ChannelTest, TelegramWithoutTheCommandLineSaysSo) {
    useRecordingLaunchctl();
    answerPrompt(0, {kToken});
    controller().connectTelegram();
    ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }, 10000));
    EXPECT_EQ(alerts()[0].informativeText, "找不到 vantorix 命令，请确认已安装");
    EXPECT_FALSE(QFile::exists(env.gatewayConfigPath));
}

TEST_F(ChannelTest, TelegramGatewayThatStaysDownEndsWithTheTimeout) {
    useRuntimeCLI();
    useRecordingLaunchctl();
    answerPrompt(0, {kToken});
    controller().connectTelegram();
    ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }, 60000));
    EXPECT_EQ(alerts()[0].informativeText, "Gateway 重启超时，请稍后重试");
    EXPECT_EQ(readConfig()["channels"]["telegram"]["enabled"], true); // written config stays
    EXPECT_EQ(launchctlCalls().size(), 2);
}

// A rejected code (the runtime exits 1) offers a retry, also when its error text happens to
// contain "approved"; retrying returns to the code dialog; a code of the wrong shape never
// reaches the command line.
TEST_F(ChannelTest, TelegramRejectedCodeOffersRetry) {
    useRuntimeCLI();
    useRecordingLaunchctl();
    answerPrompt(0, {"12345-APPROVED"});
    answerAlert(0); // "重试"
    answerPrompt(0, {"--help"});
    answerAlert(0); // "重试"
    answerPrompt(0, {""});
    controller().telegram().promptTelegramApproveCode();
    ASSERT_TRUE(waitUntil([&] { return alerts().size() >= 3; }, 30000));
    EXPECT_EQ(alerts()[0].messageText, "验证失败");
    EXPECT_EQ(alerts()[0].style, qv::AlertStyle::Warning);
    EXPECT_EQ(alerts()[0].buttons, (QStringList{"重试", "取消"}));
    EXPECT_TRUE(alerts()[0].informativeText.startsWith(
        "approve 失败：No pending pairing request found for code: 12345-APPROVED"));
    EXPECT_TRUE(alerts()[0].informativeText.endsWith("\n\n是否重新输入 code？"));
    EXPECT_EQ(alerts()[1].informativeText,
              "approve 失败：approve code 格式不正确（格式：数字-字母）\n\n是否重新输入 code？");
    EXPECT_EQ(alerts()[2].informativeText, "请输入 approve code");
    EXPECT_EQ(prompts().size(), 3u);
    EXPECT_FALSE(eventNames().contains("telegram_linked"));
    EXPECT_TRUE(launchctlCalls().isEmpty());
}

TEST_F(ChannelTest, TelegramApproveFailingWithoutOutputSaysCheckTheCode) {
    controller().telegram().onTelegramApproveResult(false, "");
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].informativeText,
              "approve 失败，请检查 code 是否正确\n\n是否重新输入 code？");
}
