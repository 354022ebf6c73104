/*
 * Tests the channel panel and the steps its connect flows share, through one controller built from
 * the fixture's `env`. Channel state is read from files under a temporary home, so a test writes
 * those files and then builds the panel or opens the popover to see the rows. Command-line and
 * restart tests swap the real programs for shell scripts or recorders, and must do so before the
 * first `controller()` call. Asynchronous results arrive only while `waitUntil` spins the event
 * loop. The remaining tests measure real widgets, so they bring layouts and posted events up to
 * date before reading any geometry.
 */
#include "channel_fixture.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVBoxLayout>
#include <mutex>
#include <set>

using qv::GatewayStatus;
using qvtest::ChannelTest;
using qvtest::writeFile;

namespace {

// One state of the disk and what the four rows must make of it; `name` only labels a failure.
struct RowCase {
    const char* name;
    const char* config;      // vantorix.json, or nullptr for no file
    const char* weixinIndex; // accounts.json, or nullptr
    // Expected status text per row (whatsapp, telegram, lark, weixin); "" = not bound.
    const char* expected[4];
};

// Most cases are near misses that must read as not bound. For example `["+1",7]` starts with a
// usable number, yet the one entry that is not text voids the whole list. In "invalid json" the
// broken config leaves three rows unbound while Weixin, read from its own index file, still shows
// as connected.
const RowCase kRowCases[] = {
    {"no files", nullptr, nullptr, {"", "", "", ""}},
    {"allowFrom asterisk",
     R"({"channels":{"whatsapp":{"allowFrom":["*","+1555"]}}})",
     nullptr,
     {"已连接 *", "", "", ""}},
    {"allowFrom empty array",
     R"({"channels":{"whatsapp":{"allowFrom":[]}}})",
     nullptr,
     {"", "", "", ""}},
    {"allowFrom empty first",
     R"({"channels":{"whatsapp":{"allowFrom":["","+1"]}}})",
     nullptr,
     {"", "", "", ""}},
    {"allowFrom not all text",
     R"({"channels":{"whatsapp":{"allowFrom":["+1",7]}}})",
     nullptr,
     {"", "", "", ""}},
    {"telegram and feishu enabled",
     R"({"channels":{"telegram":{"enabled":true,"botToken":"1:a"},"feishu":{"enabled":true,"appId":"cli_1"}}})",
     nullptr,
     {"", "已连接", "已连接", ""}},
    {"telegram disabled",
     R"({"channels":{"telegram":{"enabled":false,"botToken":"1:a"}}})",
     nullptr,
     {"", "", "", ""}},
    {"telegram enabled missing",
     R"({"channels":{"telegram":{"botToken":"1:a"}}})",
     nullptr,
     {"", "", "", ""}},
    {"telegram enabled as text",
     R"({"channels":{"telegram":{"enabled":"true","botToken":"1:a"}}})",
     nullptr,
     {"", "", "", ""}},
    {"telegram empty token",
     R"({"channels":{"telegram":{"enabled":true,"botToken":""}}})",
     nullptr,
     {"", "", "", ""}},
    {"invalid json", "{\"channels\":", R"(["a"])", {"", "", "", "已连接"}},
    {"config is an array", "[]", nullptr, {"", "", "", ""}},
    {"weixin index with an id, channel off",
     R"({"channels":{"weixin":{"enabled":false}}})",
     R"(["bot-1"])",
     {"", "", "", "已连接"}},
    {"weixin index empty", nullptr, "[]", {"", "", "", ""}},
    {"weixin index not texts", nullptr, R"([1])", {"", "", "", ""}},
    {"weixin index object", nullptr, R"({"ids":["a"]})", {"", "", "", ""}},
};

} // namespace

TEST_F(ChannelTest, RowsReadTheirBoundStateFromDisk) {
    const char* ids[] = {"whatsapp", "telegram", "lark", "weixin"};
    for (const RowCase& c : kRowCases) {
        SCOPED_TRACE(c.name);
        // Both files go first, so that a case with nullptr really runs without the file and not
        // with the one the previous case wrote.
        QFile::remove(env.gatewayConfigPath);
        QFile::remove(env.weixinAccountsIndexPath);
        QDir().mkpath(stateDir() + "/weixin");
        if (c.config != nullptr)
            writeFile(env.gatewayConfigPath, c.config);
        if (c.weixinIndex != nullptr)
            writeFile(env.weixinAccountsIndexPath, c.weixinIndex);
        // The same controller serves every case, so the state has to be read from disk each time
        // the content is built.
        const auto content = controller().makePanelContent();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(ids[i]);
            auto* row = content->findChild<QWidget*>(QString("channelRow.") + ids[i]);
            ASSERT_NE(row, nullptr);
            auto* status = row->findChild<QLabel*>("status");
            auto* button = row->findChild<QPushButton*>("connect");
            // Only the button is required in both states. The status label may rightly be null, so
            // it is checked in the branches below.
            ASSERT_NE(button, nullptr);
            const QString expected = QString::fromUtf8(c.expected[i]);
            // Not bound means that there is no status label at all, not one with empty text; the
            // button then offers a first connection instead of a reconnection.
            if (expected.isEmpty()) {
                EXPECT_EQ(status, nullptr);
                EXPECT_EQ(button->text(), "连接");
            } else {
                ASSERT_NE(status, nullptr);
                EXPECT_EQ(status->text(), expected);
                EXPECT_EQ(button->text(), "重新连接");
            }
        }
    }
}

TEST_F(ChannelTest, PanelListsFourChannelsInOrderUnderItsTitle) {
    const auto content = controller().makePanelContent();
    // The content is never shown here, so it is sized by hand before its width is read.
    content->adjustSize();
    EXPECT_EQ(content->width(), 300);
    EXPECT_EQ(content->findChild<QLabel*>("channelPanelTitle")->text(), "连接 Channel");
    QStringList names;
    for (const char* id : {"whatsapp", "telegram", "lark", "weixin"})
        names << content->findChild<QWidget*>(QString("channelRow.") + id)
                     ->findChild<QLabel*>("name")
                     ->text();
    EXPECT_EQ(names, (QStringList{"WhatsApp", "Telegram", "飞书 Lark", "微信"}));
}

// A bound number shows whole, in the panel as it pops up; every row keeps its button at the
// same place on the right.
TEST_F(ChannelTest, ABoundNumberShowsWholeAndTheButtonsLineUp) {
    // The spaced number gives one row a long status, Telegram has a short one and the other two
    // have none, so buttons placed after the text would not line up.
    writeFile(env.gatewayConfigPath, R"({"channels":{"whatsapp":{"allowFrom":["+49 151 1234567"]},)"
                                     R"("telegram":{"enabled":true,"botToken":"1:a"}}})");
    QWidget anchor;
    anchor.resize(40, 24);
    anchor.show();
    controller().togglePopover(&anchor);
    QWidget* panel = controller().popover();
    ASSERT_NE(panel, nullptr);
    // Runs the pending layout now, so that the widths and positions below are final.
    panel->layout()->activate();
    auto* status = panel->findChild<QWidget*>("channelRow.whatsapp")->findChild<QLabel*>("status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(), "已连接 +49 151 1234567");
    // A label narrower than the advance of its text would clip the end of the number.
    EXPECT_GE(status->width(), status->fontMetrics().horizontalAdvance(status->text()))
        << "the number is cut";
    // A set keeps equal values once, so four aligned buttons leave exactly one right edge.
    std::set<int> buttonRights;
    for (const char* id : {"whatsapp", "telegram", "lark", "weixin"}) {
        const auto* button = panel->findChild<QWidget*>(QString("channelRow.") + id)
                                 ->findChild<QPushButton*>("connect");
        // A button's own position is relative to its parent; mapping it to the panel makes the
        // four rows comparable.
        const QRect inPanel(button->mapTo(panel, QPoint()), button->size());
        EXPECT_TRUE(panel->rect().contains(inPanel)) << id;
        buttonRights.insert(inPanel.right());
    }
    EXPECT_EQ(buttonRights.size(), 1u);
    // The popover is closed while the local anchor widget still exists.
    controller().closePopover();
}

TEST_F(ChannelTest, ToggleClosesAnOpenPopoverAndReopensWithFreshState) {
    QWidget anchor;
    anchor.resize(40, 20);
    anchor.show();
    controller().togglePopover(&anchor);
    ASSERT_NE(controller().popover(), nullptr);
    EXPECT_TRUE(controller().popover()->isVisible());
    // No config has been written yet, so no row may carry a status.
    EXPECT_EQ(controller().popover()->findChild<QLabel*>("status"), nullptr);

    controller().togglePopover(&anchor);
    // The popover may need some turns of the event loop to go away; the check that follows decides
    // the result, not the wait.
    waitUntil([&] { return controller().popover() == nullptr; }, 2000);
    EXPECT_EQ(controller().popover(), nullptr);

    // Written while the popover is closed: the status can appear only if reopening builds the rows
    // anew.
    writeConfig({{"channels", {{"telegram", {{"enabled", true}, {"botToken", "1:abc"}}}}}});
    controller().togglePopover(&anchor);
    ASSERT_NE(controller().popover(), nullptr);
    auto* row = controller().popover()->findChild<QWidget*>("channelRow.telegram");
    ASSERT_NE(row->findChild<QLabel*>("status"), nullptr);
    // A connect closes the popover before its flow starts.
    answerAlert(2); // the Feishu/Lark method dialog: "取消"
    // The answer must be queued before this call, because an alert without one gets its first
    // button, which would start the scan flow.
    controller().connectLark();
    waitUntil([&] { return controller().popover() == nullptr; }, 2000);
    EXPECT_EQ(controller().popover(), nullptr);
    ASSERT_FALSE(events().empty());
    // The action is "connect" although Telegram is bound: it depends on the state of Lark itself.
    EXPECT_EQ(events().back().second,
              (qv::EventTracker::Params{{"channel", "lark"}, {"action", "connect"}}));
}

// A stand-in for Node.js: prints its arguments, what came on standard input and a lot of
// output, then exits with the status named by the first argument after the profile.
class CLIRunnerTest : public ChannelTest {
protected:
    // The node path is set before any test calls `controller()`, which takes its paths from `env`.
    void SetUp() override {
        ChannelTest::SetUp();
        env.nodePath = home() + "/node";
        // The script sees the entry as $1, `--profile` as $2 and its value as $3, so $4 is the
        // first argument a test passes. `cat` returns only at end of input, so the runner has to
        // close standard input even when it has nothing to send. The last `exit 0` is needed
        // because a failed `[ ... ] &&` test would otherwise become the exit status.
        writeFile(env.nodePath,
                  "#!/bin/sh\n"
                  "echo \"args:$*\"\n"
                  "echo \"stdin:$(cat)\" >&2\n"
                  "if [ \"$4\" = big ]; then head -c 300000 /dev/zero | tr '\\0' x; echo; fi\n"
                  "[ \"$4\" = bad ] && printf '\\377\\376'\n"
                  "[ \"$4\" = fail ] && exit 3\n"
                  "exit 0\n");
        // Without the execute permission the system would refuse to start the script.
        QFile::setPermissions(env.nodePath, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
    }
    // Makes the asynchronous `runCLI` blocking by spinning the event loop until the callback has
    // stored its result. If 20 seconds pass first, the test fails and gets a default result.
    qv::CLIResult run(const QStringList& args, const QByteArray& input = {},
                      const QString& secret = {}) {
        qv::CLIResult result;
        bool done = false;
        controller().runCLI(
            args,
            [&](const qv::CLIResult& r) {
                result = r;
                done = true;
            },
            input, secret);
        EXPECT_TRUE(waitUntil([&] { return done; }, 20000));
        return result;
    }
};

TEST_F(CLIRunnerTest, RunsNodeWithTheEntryAndProfileAndMergesOutput) {
    const qv::CLIResult ok = run({"ok", "x y"}, "piped");
    EXPECT_TRUE(ok.success);
    EXPECT_TRUE(ok.output.contains("args:" + env.runtimeEntryPath + " --profile quorvane ok x y"));
    EXPECT_TRUE(ok.output.contains("stdin:piped")); // standard error joins the output

    // 300000 bytes are more than a pipe usually holds, so the runner must read while the child is
    // still writing or both would wait forever.
    const qv::CLIResult big = run({"big"});
    EXPECT_TRUE(big.success);
    EXPECT_GE(big.output.count('x'), 300000);

    // Exit status 3 makes the run a failure, but what was printed before it is kept.
    const qv::CLIResult failed = run({"fail"});
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(failed.output.contains("args:"));

    // The bytes FF FE can never occur in UTF-8. They void the whole output, the readable "args:"
    // line included, while success still follows the exit status of 0.
    const qv::CLIResult bad = run({"bad"});
    EXPECT_TRUE(bad.success);
    EXPECT_EQ(bad.output, ""); // not UTF-8: the empty text
}

TEST_F(CLIRunnerTest, SecretIsSentOnStandardInputAndCutFromTheOutput) {
    const QString secret = "123456:AAH-secret_value";
    // The script echoes its standard input, so the secret would come back in the output if the
    // controller did not remove it.
    const qv::CLIResult result =
        controller().setConfigValueSync("channels.telegram.botToken", secret.toStdString(), true);
    EXPECT_TRUE(result.success);
    // Arguments never carry it; standard input carries it as JSON text; the echo is cut.
    EXPECT_TRUE(result.output.contains("config set channels.telegram.botToken - --json"));
    EXPECT_FALSE(result.output.contains(secret));
    // Only the secret itself is replaced; the quotes around it remain and show that it was sent as
    // a JSON string.
    EXPECT_TRUE(result.output.contains("stdin:\"[redacted]\""));
}

TEST_F(CLIRunnerTest, MissingNodeFailsWithTheStartError) {
    env.nodePath = home() + "/nowhere/node";
    const qv::CLIResult result = run({"ok"});
    EXPECT_FALSE(result.success);
    // No process ran, so the text can come only from the failed start.
    EXPECT_FALSE(result.output.isEmpty());
}

// A plain TEST, as the function is static and needs neither a controller nor an environment.
TEST(ChannelNodePath, ArchitectureFolderAndFallback) {
    qvtest::TempHome home;
    const QString bundle = home.file("Quorvane.app");
    QDir().mkpath(bundle + "/Contents/Resources/node/arm64");
    writeFile(bundle + "/Contents/Resources/node/arm64/node", "");
    EXPECT_EQ(qv::ChannelPanelController::defaultNodePath("arm64", bundle),
              bundle + "/Contents/Resources/node/arm64/node");
    // The bundle has no x86_64 folder, so the answer is the path under /Applications and not one
    // inside the given bundle.
    EXPECT_EQ(qv::ChannelPanelController::defaultNodePath("x86_64", bundle),
              "/Applications/Quorvane.app/Contents/Resources/node/x86_64/node");
}

// Restarts run with a launchctl that only records, so no real launch agent is touched.
class RestartTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        useRecordingLaunchctl();
    }
    // Runs the restart with a progress panel showing; returns whether onReady ran.
    bool restart() {
        // The restart reports into the label of the panel being shown, so there has to be one.
        controller().showPanel(controller().makeTelegramProgressPanel("…"));
        bool ready = false;
        bool ended = false;
        controller().restartChannelGateway("正在重启服务以加载 Telegram，预计 10-15 秒...",
                                           [&] { ready = true; });
        // Checked before the event loop spins: the message must be in the label by the time the
        // call returns.
        EXPECT_EQ(controller().qrPanelLabel->text(),
                  "正在重启服务以加载 Telegram，预计 10-15 秒...");
        // A restart ends in one of two ways, `onReady` or an alert; the check after the wait tells
        // both from a restart that never ended. It counts any alert, so a test must not have
        // raised one earlier.
        waitUntil([&] { return ready || !alerts().empty(); }, 30000);
        ended = ready || !alerts().empty();
        EXPECT_TRUE(ended);
        return ready;
    }
};

TEST_F(RestartTest, ReloadsTheAgentAndContinuesOnceTheGatewayAnswers) {
    QTcpServer gateway; // any answer counts; even a bare listener that never speaks HTTP does not
    std::vector<double> pauses;
    std::mutex pausesMutex;
    // The lock lets pauses be reported from another thread than the test's.
    qv::Clock::shared().setPauseObserver([&](double s) {
        const std::lock_guard lock(pausesMutex);
        pauses.push_back(s);
    });
    // The gateway comes up only after the reload.
    bool listening = false;
    // This task runs on the main thread, so the port opens only while `restart()` is spinning the
    // event loop.
    qv::dispatch::onMainAfter(0.5, [&] {
        listening = gateway.listen(QHostAddress::LocalHost, env.gatewayPort);
        QObject::connect(&gateway, &QTcpServer::newConnection, &gateway, [&] {
            // One signal can stand for several waiting connections, so all of them are taken.
            while (QTcpSocket* s = gateway.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->readAll();
                    // An error status is sent on purpose: a 503 proves that something speaks HTTP
                    // on the port, and that is enough to continue.
                    s->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                    s->disconnectFromHost();
                });
            }
        });
    });
    EXPECT_TRUE(restart());
    // The observer refers to local variables, so it is removed before they go out of scope.
    qv::Clock::shared().setPauseObserver({});
    EXPECT_TRUE(listening);
    EXPECT_EQ(launchctlCalls(), (QStringList{"unload " + env.launchAgentPlistPath,
                                             "load -w " + env.launchAgentPlistPath}));
    ASSERT_FALSE(pauses.empty());
    // The observer gets the lengths the code asks for, not the shortened ones the tests really
    // wait.
    EXPECT_EQ(pauses.front(), 0.5);
    EXPECT_EQ(pauses.at(1), 1.0);
    EXPECT_EQ(statuses(), std::vector<GatewayStatus>{GatewayStatus::starting});
    EXPECT_EQ(controller().qrPanel, nullptr);
    EXPECT_TRUE(alerts().empty());
}

// Nothing listens on the gateway port here, so each probe fails until the restart gives up.
TEST_F(RestartTest, GatewayThatNeverAnswersEndsWithTheTimeoutAlert) {
    EXPECT_FALSE(restart());
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].messageText, "错误");
    EXPECT_EQ(alerts()[0].informativeText, "Gateway 重启超时，请稍后重试");
    EXPECT_EQ(alerts()[0].style, qv::AlertStyle::Critical);
    EXPECT_EQ(alerts()[0].buttons, QStringList{"好的"});
    // The timeout adds no further state: the last one reported is still `starting`.
    EXPECT_EQ(statuses(), std::vector<GatewayStatus>{GatewayStatus::starting});
    EXPECT_EQ(controller().qrPanel, nullptr);
}

TEST_F(ChannelTest, QRStatusInsertsOneSpinnerAndNeedsALabel) {
    auto& c = controller();
    c.showQRPanelStatus("ignored"); // no panel: nothing happens
    auto panel = std::make_unique<QWidget>();
    auto* stack = new QVBoxLayout(panel.get());
    auto* image = new QLabel;
    image->setObjectName("image");
    stack->addWidget(image);
    auto* label = new QLabel("使用手机微信扫码");
    // The image view is handed to the controller directly below, but the label is never handed
    // over; this object name marks it.
    label->setObjectName("qrPanelLabel");
    stack->addWidget(label);
    // The panel takes ownership of its children through its layout, so the raw `image` and `label`
    // pointers stay usable after the move.
    c.showPanel(std::move(panel));
    c.qrPanelImageView = image;
    c.showQRPanelStatus("已扫码");
    c.showQRPanelStatus("二维码已过期");
    EXPECT_TRUE(image->isHidden());
    const auto spinners = c.qrPanel->findChildren<QWidget*>("qrPanelSpinner");
    // Two status calls, one spinner: the first puts it in and the second only changes the text.
    ASSERT_EQ(spinners.size(), 1);
    EXPECT_EQ(spinners[0]->size(), QSize(48, 48));
    EXPECT_EQ(label->text(), "二维码已过期");
}

// Every text a flow shows in its progress panel, read whole: when the panel is built with it
// and when a later step puts it into the shown panel.
TEST_F(ChannelTest, ProgressPanelsShowTheirWholeText) {
    using Make = std::unique_ptr<QWidget> (qv::ChannelPanelController::*)(const QString&);
    struct Flow {
        const char* name;
        Make make;
        // The first text is also the one the panel is built with before a later text replaces it.
        QStringList texts;
    };
    const QString restarting = "服务重启中，预计 10-15 秒...";
    // Longer than any flow's text: the panel grows rather than cut it.
    const QString fiveLines =
        QStringList(5, "正在重启服务以加载 Telegram，预计 10-15 秒...").join("\n");
    const Flow flows[] = {
        {"WhatsApp",
         &qv::ChannelPanelController::makeWhatsAppProgressPanel,
         {"正在准备 WhatsApp 连接，预计 5-10 秒...",
          "正在获取 WhatsApp 二维码，首次约需1分钟，请耐心等待...",
          "正在写入配置并重启服务，预计 15 秒...", restarting, "服务已就绪，正在初始化 WhatsApp...",
          "连接超时，正在重启服务并重新获取二维码…", "绑定成功！正在处理中...",
          "正在写入配置，预计 3-5 秒..."}},
        {"Telegram",
         &qv::ChannelPanelController::makeTelegramProgressPanel,
         {"正在写入 Telegram 配置，预计 3-5 秒...", "正在重启服务以加载 Telegram，预计 10-15 秒...",
          restarting, "正在验证 Approve Code...", "正在重启服务使配置生效，预计 10-15 秒...",
          "✅ Telegram 已连接！"}},
        {"Feishu/Lark",
         &qv::ChannelPanelController::makeLarkProgressPanel,
         {"正在初始化飞书连接...", "正在获取飞书授权二维码，预计 5-10 秒...",
          "正在写入飞书配置，预计 3-5 秒...", "正在验证机器人凭据，预计 5 秒...",
          "正在重启服务以加载飞书，预计 10-15 秒...", restarting}},
        {"Weixin",
         &qv::ChannelPanelController::makeWeixinProgressPanel,
         {"正在获取微信二维码，预计 3-5 秒...", "正在写入微信配置，预计 3-5 秒...",
          "正在重启服务以加载微信，预计 10-15 秒...", restarting}},
    };
    auto& c = controller();
    // The ASSERT inside leaves only this lambda, so a missing panel fails one text and the loop
    // goes on.
    const auto expectWhole = [&c](const QString& text) {
        // Deferred deletions are sent explicitly, since `processEvents` alone may leave them
        // pending and replaced widgets would linger.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        const QWidget* panel = c.qrPanel.data();
        const QLabel* label = c.qrPanelLabel.data();
        ASSERT_TRUE(panel != nullptr && label != nullptr);
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(panel->width(), 380);
        EXPECT_GE(panel->height(), 160);
        // `heightForWidth` is the height the wrapped text needs at the label's present width;
        // anything less would cut off lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->width() << "x" << label->height();
        EXPECT_TRUE(panel->rect().contains(label->geometry()))
            << "panel " << panel->height() << ", label bottom " << label->geometry().bottom();
    };
    for (const Flow& flow : flows) {
        for (const QString& text : flow.texts + QStringList{fiveLines}) {
            SCOPED_TRACE(std::string(flow.name) + ": " + text.toStdString());
            // Each text is tried both ways: first in a panel built with it, then put into a
            // visible panel built for the flow's first text, which has to grow if the new one
            // needs more lines.
            c.showPanel((c.*flow.make)(text));
            expectWhole(text);
            c.showPanel((c.*flow.make)(flow.texts.first()));
            expectWhole(flow.texts.first());
            c.qrPanelLabel->setText(text);
            expectWhole(text);
        }
    }
    c.closeQRPanel();
}

TEST_F(ChannelTest, SharedAlertsCloseThePanelButKeepTheField) {
    controller().showPanel(controller().makeLarkProgressPanel("…"));
    EXPECT_EQ(controller().qrPanel->windowTitle(), "飞书 Lark 连接");
    controller().showConfigWriteFailed("channels.feishu.appId");
    // The panel is hidden but the field still points to it, unlike the end of a restart, where the
    // field becomes null.
    ASSERT_NE(controller().qrPanel, nullptr);
    EXPECT_FALSE(controller().qrPanel->isVisible());
    // The second alert comes up with the panel already hidden, so closing it must also work then.
    controller().showCLINotFound();
    ASSERT_EQ(alerts().size(), 2u);
    EXPECT_EQ(alerts()[0].informativeText, "写入配置失败（channels.feishu.appId），请重试");
    EXPECT_EQ(alerts()[1].informativeText, "找不到 vantorix 命令，请确认已安装");
}
