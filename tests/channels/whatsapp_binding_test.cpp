// The WhatsApp binding end to end against the runtime stand-in: the test plays the phone
// through the runtime's test switch, the launch agent's unload and load stop and start
// the stand-in, and fixed pauses and windows run 10 times faster through the clock seam.
#include "channels/ChannelPanelController.h"
#include "channels/ChannelPrompt.h"
#include "channels/WhatsAppBinding.h"
#include "channels/WhatsAppQRPanel.h"
#include "gateway_fixture.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "support/other_user_listener.h"
#include "whatsapp_fixture.h"

#include <QFile>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <mutex>

using namespace qvtest;

namespace {

class WhatsAppBindingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fast enough, with room for a loaded machine in the shortened reply waits.
        qv::Clock::shared().setScale(0.1);
        qv::setLogObserver([this](const QString& line) {
            const std::lock_guard lock(logMutex_);
            log_ << line;
        });
        ASSERT_TRUE(gateway.start());
    }
    void TearDown() override {
        // A flow still running would outlive the recorder and the gateway it talks to.
        if (binding)
            EXPECT_TRUE(waitUntil([this] { return !binding->loginFlowRunning(); }, 20000));
        waitUntil([] { return false; }, 200);
        binding.reset();
        qv::setLogObserver({});
        qv::Clock::shared().setScale(1.0);
    }

    void enableWhatsApp(bool enabled = true) {
        nlohmann::json config = gateway.config();
        config["channels"]["whatsapp"]["enabled"] = enabled;
        gateway.writeConfig(config);
        // the running gateway takes the channel at its next start
        ASSERT_TRUE(gateway.start());
    }

    void press() {
        binding = qv::WhatsAppBinding::create(recorder.host());
        binding->connectWhatsApp();
    }

    bool waitForUi(const QString& prefix, int timeoutMs = 60000) {
        return waitUntil([&] { return recorder.countUi(prefix) > 0; }, timeoutMs);
    }

    QString logText() {
        const std::lock_guard lock(logMutex_);
        return log_.join('\n');
    }

    WhatsAppGateway gateway;
    RecordingHost recorder{gateway};
    std::shared_ptr<qv::WhatsAppBinding> binding;

private:
    std::mutex logMutex_;
    QStringList log_;
};

TEST_F(WhatsAppBindingTest, NewBindingEnablesTheChannelShowsTheCodeAndWritesTheTypedNumber) {
    recorder.phoneAnswer = {0, "  +1 555 000 1111\t"};
    recorder.whenQRShown = [this] {
        EXPECT_EQ(gateway.phone("scan", {{"phone", "+15550001111"}}), 200);
    };
    press();
    ASSERT_TRUE(waitForUi("success")) << recorder.ui.join('\n').toStdString();

    const nlohmann::json whatsapp = gateway.config()["channels"]["whatsapp"];
    EXPECT_EQ(whatsapp["enabled"], true);
    EXPECT_EQ(whatsapp["groupPolicy"], "open");
    EXPECT_EQ(whatsapp["debounceMs"], 0);
    EXPECT_EQ(whatsapp["mediaMaxMb"], 50);
    EXPECT_EQ(whatsapp["allowFrom"], nlohmann::json::array({"+1 555 000 1111"}));
    EXPECT_EQ(whatsapp["dmPolicy"], "allowlist");
    EXPECT_FALSE(recorder.lastQR.isNull());
    EXPECT_GE(recorder.lastQR.width(), 21);

    // the enabling restart, then straight to the code: the scan linked in the first phase
    EXPECT_EQ(recorder.launchctlCalls(), (QStringList{"unload", "load"}));
    EXPECT_EQ(recorder.events,
              (QStringList{"connect_channel action=connect channel=whatsapp", "whatsapp_qr_shown",
                           "whatsapp_scan_confirmed", "whatsapp_bind_success"}));
    EXPECT_EQ(recorder.countUi("error"), 0);
    EXPECT_EQ(recorder.countUi("qr status: ✅ 连接成功！"), 0);
    EXPECT_FALSE(binding->qrShown());
    const QString log = logText();
    EXPECT_TRUE(log.contains("✅ 阶段一成功：WhatsApp 已连接！"));
    EXPECT_FALSE(log.contains("000 1111") || log.contains("0001111"))
        << "the number stays out of the log";
    EXPECT_FALSE(log.contains(gateway.token())) << "the token stays out of the log";
}

TEST_F(WhatsAppBindingTest, LinkThatNeedsARestartIsVerifiedAfterIt) {
    enableWhatsApp();
    // the provider is still starting for the first two requests
    ASSERT_EQ(gateway.phone("provider", {{"unavailableStarts", 2}}), 200);
    recorder.phoneAnswer = {1, "+15550009999"}; // skipped: everyone may write
    recorder.whenQRShown = [this] {
        EXPECT_EQ(gateway.phone("scan", {{"phone", "+15550009999"}, {"restart", true}}), 200);
    };
    press();
    ASSERT_TRUE(waitForUi("success")) << recorder.ui.join('\n').toStdString();

    const nlohmann::json whatsapp = gateway.config()["channels"]["whatsapp"];
    EXPECT_EQ(whatsapp["allowFrom"], nlohmann::json::array({"*"}));
    EXPECT_EQ(whatsapp["dmPolicy"], "open");
    // already enabled: no configuration restart, one restart after the scan
    EXPECT_EQ(recorder.launchctlCalls(), (QStringList{"unload", "load"}));
    EXPECT_EQ(recorder.events.value(0), "connect_channel action=reconnect channel=whatsapp");
    for (const QString& text :
         {"qr status: 已扫码，正在建立连接...", "qr status: 已扫码！正在重启服务（约 15 秒）...",
          "qr status: 正在重启服务（约 10 秒）...", "qr status: ✅ 连接成功！"})
        EXPECT_EQ(recorder.countUi(text), 1) << text.toStdString();
    const QString log = logText();
    EXPECT_TRUE(log.contains("第 3/12 次")) << "two refusals retried inside the run";
    EXPECT_TRUE(log.contains("✅ 阶段二成功！"));
    EXPECT_TRUE(log.contains("[WhatsApp] no creds.json, skip clear"));
    EXPECT_TRUE(gateway.running());
}

TEST_F(WhatsAppBindingTest, RefusedLinkRetriesTheWholeFlowOnceThenEndsWithTheScanAlert) {
    enableWhatsApp();
    int shown = 0;
    recorder.whenQRShown = [this, &shown] {
        ++shown;
        // first the phone declines, on the retry the code runs out
        EXPECT_EQ(gateway.phone(shown == 1 ? "refuse" : "expire"), 200);
    };
    press();
    ASSERT_TRUE(waitForUi("error", 120000)) << recorder.ui.join('\n').toStdString();

    EXPECT_EQ(shown, 2);
    EXPECT_EQ(recorder.countUi("progress: 连接超时，正在重启服务并重新获取二维码…"), 1);
    EXPECT_EQ(recorder.ui.filter("error: ").value(0), "error: 扫码超时，请重新点击「连接」");
    EXPECT_EQ(recorder.countUi("error"), 1);
    EXPECT_EQ(recorder.countUi("success"), 0);
    // each phase two restarts, and so does the retry
    EXPECT_EQ(recorder.launchctlCalls(),
              (QStringList{"unload", "load", "unload", "load", "unload", "load"}));
    EXPECT_EQ(binding->fullFlowRetriesRemaining(), 0);
    EXPECT_FALSE(gateway.config()["channels"]["whatsapp"].contains("allowFrom"));
    EXPECT_TRUE(gateway.running());

    // a new press allows one retry again
    recorder.ui.clear();
    recorder.whenQRShown = [this] { EXPECT_EQ(gateway.phone("scan"), 200); };
    binding->connectWhatsApp();
    EXPECT_EQ(binding->fullFlowRetriesRemaining(), 1);
    ASSERT_TRUE(waitForUi("success")) << recorder.ui.join('\n').toStdString();
}

TEST_F(WhatsAppBindingTest, CancelEndsTheFlowAndNeverLeavesTheGatewayUnloaded) {
    enableWhatsApp();
    // Cancel while the code shows: the flow ends, nothing more is asked of the gateway.
    recorder.whenQRShown = [this] { qv::dispatch::onMain([this] { binding->cancelQRPanel(); }); };
    press();
    ASSERT_TRUE(waitForUi("qr panel"));
    ASSERT_TRUE(waitUntil([this] { return !binding->loginFlowRunning(); }, 10000));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(recorder.countUi("error"), 0);
    EXPECT_EQ(recorder.countUi("phone prompt"), 0);
    EXPECT_TRUE(recorder.launchctlCalls().isEmpty());
    EXPECT_FALSE(binding->qrShown());

    // Cancel right after the scan's restart unloaded the agent: it is loaded again.
    recorder.ui.clear();
    recorder.whenQRShown = [this] { EXPECT_EQ(gateway.phone("refuse"), 200); };
    recorder.beforeLaunchctl = [this](const QStringList& arguments) {
        if (arguments.value(0) == "unload")
            qv::dispatch::onMain([this] { binding->cancelQRPanel(); });
    };
    binding->connectWhatsApp();
    ASSERT_TRUE(waitUntil([this] { return recorder.launchctlCalls().size() == 2; }, 60000));
    ASSERT_TRUE(waitUntil([this] { return !binding->loginFlowRunning(); }, 10000));
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(recorder.launchctlCalls(), (QStringList{"unload", "load"}));
    EXPECT_TRUE(gateway.running());
    EXPECT_EQ(recorder.countUi("error"), 0);
    EXPECT_EQ(recorder.countUi("qr status: 正在重启服务（约 10 秒）..."), 0);
}

} // namespace

namespace {

// The QR login's endings against a gateway whose answers the test writes.
TEST(WhatsAppLoginEndings, EachEndsAsItsStepSays) {
    qv::Clock::shared().setScale(0.05);
    struct Case {
        const char* name;
        nlohmann::json connectReply;
        nlohmann::json startReply;
        const char* lastUi;
        int starts;
        bool retried;
    };
    const nlohmann::json ok = {{"ok", true}};
    const Case cases[] = {
        {"token refused",
         {{"ok", false}, {"error", {{"message", "unauthorized: bad token"}}}},
         ok,
         "error: Gateway 认证失败: unauthorized: bad token",
         0,
         false},
        {"no code, no message",
         ok,
         {{"ok", true}, {"payload", nlohmann::json::object()}},
         "error: 未知状态",
         1,
         false},
        {"ok without payload", ok, {{"ok", true}}, "error: 获取二维码失败: 未知错误", 1, false},
        {"line break in the code",
         ok,
         {{"ok", true}, {"payload", {{"qrDataUrl", "data:image/png;base64,iVBO\nRw0KGgo="}}}},
         "error: 二维码解析失败",
         1,
         false},
        // "超时" alone is no reason to ask again in the run, but the whole flow is retried
        {"refused with 超时",
         ok,
         {{"ok", false}, {"error", {{"message", "登录超时"}}}},
         "error: Gateway 重启超时，请稍后重试",
         1,
         true},
    };
    for (const Case& c : cases) {
        int starts = 0;
        ScriptedPeer peer(
            [&](QWebSocket& client, const nlohmann::json& frame) {
                const std::string method = frame.value("method", "");
                nlohmann::json reply = method == "connect" ? c.connectReply : c.startReply;
                if (method == "web.login.start")
                    ++starts;
                else if (method != "connect")
                    reply = ok;
                reply["id"] = frame["id"];
                sendJson(client, reply);
            },
            0, true);
        WhatsAppGateway gateway; // not started: only its files are used
        nlohmann::json config = gateway.config();
        config["channels"]["whatsapp"]["enabled"] = true;
        gateway.writeConfig(config);
        RecordingHost recorder(gateway);
        qv::WhatsAppBindingHost host = recorder.host();
        host.endpoint = {peer.port(), gateway.token()};
        host.runLaunchctlSync = [](const QStringList&) {};
        host.isGatewayUp = [] { return false; };
        auto binding = qv::WhatsAppBinding::create(host);
        binding->connectWhatsApp();
        ASSERT_TRUE(waitUntil([&] { return recorder.countUi("error") > 0; }, 20000)) << c.name;
        EXPECT_EQ(recorder.ui.last(), c.lastUi) << c.name;
        EXPECT_EQ(recorder.countUi("error"), 1) << c.name;
        EXPECT_EQ(starts, c.starts) << c.name;
        EXPECT_EQ(recorder.countUi("progress: 连接超时，正在重启服务并重新获取二维码…"),
                  c.retried ? 1 : 0)
            << c.name;
        EXPECT_EQ(recorder.countUi("qr panel"), 0) << c.name;
        EXPECT_TRUE(waitUntil([&] { return !binding->loginFlowRunning(); }, 10000)) << c.name;
    }
    qv::Clock::shared().setScale(1.0);
}

// Another user's process on the gateway's port answers the upgrade and the challenge: the
// token stays here, the flow says why at once, and no restart is tried, which could not win
// the port back.
TEST(WhatsAppLoginEndings, AnotherUsersProcessOnThePortEndsTheFlowWithoutARetry) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv, setsid and node";
    qv::Clock::shared().setScale(0.05);
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    qvtest::OtherUserListener other(port);
    ASSERT_TRUE(other.start());
    WhatsAppGateway gateway; // not started: only its files are used
    nlohmann::json config = gateway.config();
    config["channels"]["whatsapp"]["enabled"] = true;
    gateway.writeConfig(config);
    RecordingHost recorder(gateway);
    qv::WhatsAppBindingHost host = recorder.host();
    host.endpoint = {port, gateway.token()};
    host.runLaunchctlSync = [](const QStringList&) {};
    host.isGatewayUp = [] { return false; };
    auto binding = qv::WhatsAppBinding::create(host);
    binding->connectWhatsApp();
    ASSERT_TRUE(waitUntil([&] { return recorder.countUi("error") > 0; }, 20000));
    EXPECT_EQ(recorder.ui.last(), "error: WS 连接失败：port " + QString::number(port) +
                                      " is held by another user's process");
    EXPECT_EQ(recorder.countUi("progress: 连接超时，正在重启服务并重新获取二维码…"), 0);
    EXPECT_TRUE(waitUntil([&] { return !binding->loginFlowRunning(); }, 10000));
    qv::Clock::shared().setScale(1.0);
    const QByteArray seen = other.settled();
    EXPECT_FALSE(seen.contains(gateway.token().toUtf8())) << seen.toStdString();
}

} // namespace

namespace {

// Through the channel panel: its QR panel widget, the phone prompt and the alerts.
TEST_F(WhatsAppBindingTest, ThroughTheChannelPanelTheCodeShowsAndCancelClosesIt) {
    enableWhatsApp();
    // the panel's command line runs with the app's environment: point it at this gateway
    const QByteArray savedState = qgetenv("VANTORIX_STATE_DIR");
    qputenv("VANTORIX_STATE_DIR", gateway.stateDir().toUtf8());
    qv::ChannelEnvironment env;
    env.gatewayConfigPath = gateway.configPath();
    env.cliPath = qEnvironmentVariable("QV_VANTORIX_PKG_DIR") + "/vantorix.mjs";
    env.runtimeEntryPath = env.cliPath;
    env.nodePath = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources/node/" +
                   qv::MachineInfo::architectureName() + "/node";
    env.launchctlPath = gateway.home() + "/no-launchctl";
    env.launchAgentPlistPath = gateway.home() + "/no.plist";
    env.gatewayPort = static_cast<quint16>(gateway.port());
    env.gatewayToken = gateway.token();
    env.whatsAppCredentialsDir = gateway.credentialsDir();
    env.gatewayLogPath = gateway.logPath();
    QStringList events;
    env.track = [&events](qv::EventTracker::Event e, const qv::EventTracker::Params&) {
        events << qv::EventTracker::wireName(e);
    };
    env.setGatewayStatus = [](qv::GatewayStatus) {};
    env.refreshGatewayStatus = [] {};
    env.restoreGatewayToken = [] {};
    QStringList alerts;
    qv::Alerts::setResponder([&alerts](const qv::AlertSpec& spec) {
        alerts << spec.messageText + " / " + spec.informativeText;
        return 0;
    });
    qv::PromptSpec prompt;
    qv::ChannelPrompt::setResponder([&prompt](const qv::PromptSpec& spec) {
        prompt = spec;
        return qv::PromptAnswer{0, {" +15550003333 "}};
    });
    auto controller = qv::ChannelPanelController::create(env);

    // 1. the code shows in the panel; its cancel button ends the flow and closes it
    controller->connectWhatsApp();
    ASSERT_TRUE(waitUntil(
        [&] { return qobject_cast<qv::WhatsAppQRPanel*>(controller->qrPanel.data()); }, 30000));
    auto* panel = qobject_cast<qv::WhatsAppQRPanel*>(controller->qrPanel.data());
    EXPECT_FALSE(panel->imageView()->pixmap().isNull());
    EXPECT_EQ(controller->qrPanelLabel.data(), panel->hintLabel());
    panel->cancelButton()->click();
    EXPECT_TRUE(controller->qrPanel.isNull());
    EXPECT_TRUE(waitUntil([&] { return !controller->whatsApp().loginFlowRunning(); }, 10000));
    EXPECT_TRUE(alerts.isEmpty());

    // 2. again; the phone scans: the prompt, the number written, the success alert
    controller->connectWhatsApp();
    ASSERT_TRUE(waitUntil(
        [&] { return qobject_cast<qv::WhatsAppQRPanel*>(controller->qrPanel.data()); }, 30000));
    ASSERT_EQ(gateway.phone("scan"), 200);
    ASSERT_TRUE(waitUntil([&] { return !alerts.isEmpty(); }, 30000));
    EXPECT_EQ(
        alerts.value(0),
        "🎉 WhatsApp 绑定成功 / 现在打开手机 WhatsApp，给自己发一条消息，我会帮你转给 AI 回复。");
    EXPECT_EQ(prompt.messageText, "✅ WhatsApp 已连接！");
    EXPECT_EQ(prompt.buttons, (QStringList{"确认", "跳过"}));
    ASSERT_EQ(prompt.fields.size(), 1u);
    EXPECT_EQ(prompt.fields[0].placeholder, "+86 13800138000");
    EXPECT_EQ(gateway.config()["channels"]["whatsapp"]["allowFrom"],
              nlohmann::json::array({"+15550003333"}));
    EXPECT_EQ(controller->readWhatsAppAllowFrom(), "+15550003333");
    EXPECT_EQ(events, (QStringList{"connect_channel", "whatsapp_qr_shown", "connect_channel",
                                   "whatsapp_qr_shown", "whatsapp_scan_confirmed",
                                   "whatsapp_bind_success"}));
    EXPECT_TRUE(controller->qrPanel.isNull());

    qv::Alerts::setResponder({});
    qv::ChannelPrompt::setResponder({});
    if (savedState.isNull())
        qunsetenv("VANTORIX_STATE_DIR");
    else
        qputenv("VANTORIX_STATE_DIR", savedState);
}

} // namespace

namespace {

// What the gateway says reaches the log through the same masks as a report: a refusal that
// names phone numbers is logged without them (the alert shows the user the text as it came).
TEST(WhatsAppLogText, GatewayTextIsLoggedWithoutPhoneNumbers) {
    qv::Clock::shared().setScale(0.05);
    std::mutex logMutex;
    QStringList log;
    qv::setLogObserver([&](const QString& line) {
        const std::lock_guard lock(logMutex);
        log << line;
    });
    ScriptedPeer peer(
        [](QWebSocket& client, const nlohmann::json& frame) {
            nlohmann::json reply = {
                {"ok", false},
                {"error",
                 {{"message", "unauthorized: linked +4915112345678, allowFrom +1 555 000 1111"}}}};
            reply["id"] = frame["id"];
            sendJson(client, reply);
        },
        0, true);
    WhatsAppGateway gateway; // not started: only its files are used
    nlohmann::json config = gateway.config();
    config["channels"]["whatsapp"]["enabled"] = true;
    gateway.writeConfig(config);
    RecordingHost recorder(gateway);
    qv::WhatsAppBindingHost host = recorder.host();
    host.endpoint = {peer.port(), gateway.token()};
    host.runLaunchctlSync = [](const QStringList&) {};
    host.isGatewayUp = [] { return false; };
    auto binding = qv::WhatsAppBinding::create(host);
    binding->connectWhatsApp();
    ASSERT_TRUE(waitUntil([&] { return recorder.countUi("error") > 0; }, 20000));
    EXPECT_TRUE(waitUntil([&] { return !binding->loginFlowRunning(); }, 10000));
    qv::setLogObserver({});
    qv::Clock::shared().setScale(1.0);

    const QString text = log.join('\n');
    EXPECT_TRUE(text.contains(
        "❌ 认证失败: unauthorized: linked [REDACTED_PHONE], allowFrom [REDACTED_PHONE]"))
        << text;
    EXPECT_FALSE(text.contains("5112345678") || text.contains("000 1111")) << text;
}

} // namespace
