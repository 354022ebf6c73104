/*
 * Checks the Weixin binding from its pure naming and URL rules up to the full QR login, with a
 * local bot service standing in for the remote one. WeixinTest points the channel environment at
 * that service. A test then starts the flow through the panel controller, plays the phone on the
 * service (scan, confirm, expire) and waits for the events, label texts or alerts that result. The
 * flow runs asynchronously, so a step on the phone's side has to follow the wait that shows the
 * code is there. The last two tests skip the QR part and call the account writer directly.
 */
#include "channel_fixture.h"
#include "channels/WeixinBinding.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "qvservice/ServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QRegularExpression>
#include <chrono>
#include <sys/stat.h>

using qv::WeixinBinding;
using qvtest::ChannelTest;
using qvtest::readFile;
using qvtest::writeFile;
using namespace std::chrono_literals;

namespace {

// Gives -1 when the path can't be examined, which equals no real mode, so a missing file fails the
// comparison instead of passing by accident.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits and keeps setuid, setgid and sticky: a regular file's
    // 0100600 becomes 0600, a directory's 040700 becomes 0700.
    return static_cast<int>(st.st_mode & 07777);
}

} // namespace

TEST(WeixinRules, AccountIdsAndServiceRoots) {
    struct IdCase {
        const char* id;
        const char* safe; // nullptr: refused
    };
    // Dots and @ turn into dashes, while letters of both cases, digits, underscore and dash stay.
    // A slash, a space, a non-ASCII letter or an empty id refuses the whole id instead of being
    // replaced, so "a/b" does not become "a-b".
    const IdCase ids[] = {
        {"bot.1@im.bot", "bot-1-im-bot"},
        {"abc_DEF-9", "abc_DEF-9"},
        {"../../etc/passwd", nullptr},
        {"a/b", nullptr},
        {"", nullptr},
        {"名字", nullptr},
        {"a b", nullptr},
    };
    for (const IdCase& c : ids) {
        SCOPED_TRACE(c.id);
        const auto safe = WeixinBinding::safeAccountId(QString::fromUtf8(c.id));
        // The "?" stands in for a refused id, so a wrong refusal shows up as a plain mismatch and
        // the loop goes on to the next case.
        if (c.safe == nullptr)
            EXPECT_FALSE(safe.has_value());
        else
            EXPECT_EQ(safe.value_or("?"), c.safe);
    }
    // The length limit is inclusive: 128 characters pass unchanged, 129 are refused, not cut.
    EXPECT_EQ(WeixinBinding::safeAccountId(QString(128, 'a')).value_or(""), QString(128, 'a'));
    EXPECT_FALSE(WeixinBinding::safeAccountId(QString(129, 'a')).has_value());

    struct RootCase {
        const char* url;
        bool accepted;
    };
    // Plain http passes for the loopback hosts and is refused for a remote one; https passes with
    // or without a path, but not with a user name in front of the host.
    const RootCase roots[] = {
        {"https://ilink.example.com", true},
        {"https://ilink.example.com/api", true},
        {"http://ilink.example.com", false},
        {"http://127.0.0.1:9000", true},
        {"http://localhost:9000", true},
        {"ftp://ilink.example.com", false},
        {"https://user@ilink.example.com", false},
        {"javascript:alert(1)", false},
        {"not a url", false},
    };
    for (const RootCase& c : roots) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(WeixinBinding::isAcceptableBaseURL(c.url), c.accepted);
    }
}

// Fixture that joins the channel environment to a bot service. env and service() are public
// because the case tables reach them through a WeixinTest&, and a derived test class has no
// protected access through a reference to its base.
class WeixinTest : public ChannelTest {
public:
    using ChannelTest::env;

protected:
    // The base goes first, as it prepares the environment whose bot address is replaced here; a
    // test may still change env before it starts the flow.
    void SetUp() override {
        ChannelTest::SetUp();
        env.weixinBotBaseURL = QString::fromStdString(bot.service().baseURL());
        bot.service().setWeixinStatusHold(50ms);
    }

public:
    qvservice::Service& service() { return bot.service(); }

protected:
    // The newest code the service has issued, or an empty string before the first. The answer
    // changes after a refresh, so a test that needs the old code must keep a copy.
    std::string shownCode() {
        const auto codes = service().weixinCodes();
        return codes.empty() ? std::string() : codes.back();
    }
    // Compares with "at least", so an event that arrives more often than asked for between two
    // looks still ends the wait.
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 30000) {
        return waitUntil([&] { return eventNames().count(name) >= count; }, timeoutMs);
    }
    // Built with the test object, not in SetUp, so it outlives a TearDown and SetUp pair inside a
    // test, along with the replies scripted on it.
    qvservice::TestService bot;
};

// The whole road: QR code from the bot service, the phone scans and confirms, the account
// files, the channel switch through the runtime's command line, the reload of the agent and
// the success alert.
TEST_F(WeixinTest, BindsEndToEnd) {
    // A quarter of real time: a pause of 1 s on this clock takes 250 ms.
    qv::Clock::shared().setScale(0.25);
    service().setWeixinStatusHold(200ms);
    ASSERT_TRUE(startGatewayAgent());
    QStringList logLines;
    std::mutex logMutex;
    // Log lines may come from other threads, hence the lock around the list.
    qv::setLogObserver([&](const QString& line) {
        const std::lock_guard lock(logMutex);
        logLines << line;
    });
    const QString token = "wx-bot-token-0123456789";

    controller().connectWeixin();
    ASSERT_TRUE(waitForEvent("weixin_qr_shown"));
    ASSERT_NE(controller().qrPanel, nullptr);
    EXPECT_EQ(controller().qrPanel->windowTitle(), "扫码绑定微信");
    ASSERT_NE(controller().qrPanelImageView, nullptr);
    EXPECT_FALSE(controller().qrPanelImageView->pixmap().isNull());
    // Taken before the scan, as the measure for the shrunken panel further down.
    const QSize withCode = controller().qrPanel->size();
    EXPECT_EQ(withCode.width(), 320);
    // The status line reads above the small print under it, as in the other QR panels.
    const QLabel* note = nullptr;
    // The controller has no pointer to the small print, so it is found by the start of its text.
    for (const QLabel* label : controller().qrPanel->findChildren<QLabel*>())
        if (label->text().startsWith("二维码有效期约"))
            note = label;
    ASSERT_NE(note, nullptr);
    EXPECT_GT(controller().qrPanelLabel->font().pointSizeF(), note->font().pointSizeF());
    EXPECT_GE(withCode.height(), controller().qrPanel->layout()->minimumSize().height());

    ASSERT_TRUE(service().weixinScan(shownCode()));
    ASSERT_TRUE(waitForEvent("weixin_scanned"));
    waitUntil([&] {
        return controller().qrPanelLabel &&
               controller().qrPanelLabel->text() == "已扫码，请在微信中点击确认授权...";
    });
    EXPECT_TRUE(controller().qrPanelImageView->isHidden());
    // The waiting state takes the code's place, and the panel gives up the code's height.
    EXPECT_TRUE(waitUntil([&] {
        // Both bounds matter: the panel must lose more than 150 pixels, yet stay tall enough for
        // its layout. A panel 480 high with the code has to end below 330.
        return controller().qrPanel->height() < withCode.height() - 150 &&
               controller().qrPanel->height() >=
                   controller().qrPanel->layout()->minimumSize().height();
    })) << controller().qrPanel->height()
        << " high, " << withCode.height() << " with the code";
    EXPECT_EQ(controller().qrPanel->width(), 320);

    // The id holds characters that are replaced in file names, so the paths checked below also
    // prove that the safe form is what gets stored.
    ASSERT_TRUE(service().weixinConfirm(shownCode(), "bot.1@im.bot", token.toStdString(),
                                        "https://wx.example.com"));
    ASSERT_TRUE(waitForEvent("weixin_bind_success", 1, 60000))
        << eventNames().join(",").toStdString();
    // Detached before the check at the end, which reads logLines without the lock.
    qv::setLogObserver({});

    const QString file = env.weixinAccountsDir + "/bot-1-im-bot.json";
    const nlohmann::json account =
        nlohmann::json::parse(readFile(file).toStdString(), nullptr, false);
    EXPECT_EQ(account["token"], token.toStdString());
    EXPECT_EQ(account["baseUrl"], "https://wx.example.com");
    // Whole seconds in UTC with a closing Z; fractions, an offset such as +08:00 or a trailing
    // newline would not match.
    EXPECT_TRUE(QRegularExpression("\\A\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\z")
                    .match(QString::fromStdString(account.value("savedAt", "")))
                    .hasMatch());
    // The file holds the bot token, so it and both folders above it must be closed to other users.
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(env.weixinAccountsDir), 0700);
    EXPECT_EQ(modeOf(stateDir() + "/weixin"), 0700);
    // The index lists the safe ids, which are also the file names without their extension, not the
    // ids the service sent.
    EXPECT_EQ(nlohmann::json::parse(readFile(env.weixinAccountsIndexPath).toStdString()),
              nlohmann::json::array({"bot-1-im-bot"}));
    EXPECT_EQ(readConfig()["channels"]["weixin"]["enabled"], true);

    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts().back().messageText, "🎉 微信绑定成功");
    EXPECT_EQ(alerts().back().informativeText, "现在可以在微信中给机器人发消息，开始聊天！");
    const QStringList names = eventNames();
    EXPECT_EQ(names.first(), "connect_channel");
    EXPECT_EQ(names.filter("weixin_confirmed").size(), 1);
    EXPECT_LT(names.indexOf("weixin_qr_shown"), names.indexOf("weixin_scanned"));
    // The scanned event may be recorded more than once, so the last one is compared: none may
    // follow the confirmation.
    EXPECT_LT(names.lastIndexOf("weixin_scanned"), names.indexOf("weixin_confirmed"));
    EXPECT_EQ(names.last(), "weixin_bind_success");
    EXPECT_EQ(events()[0].second,
              (qv::EventTracker::Params{{"channel", "weixin"}, {"action", "connect"}}));
    EXPECT_EQ(statuses(), std::vector<qv::GatewayStatus>{qv::GatewayStatus::starting});
    EXPECT_EQ(controller().qrPanel, nullptr);
    for (const QString& line : logLines)
        EXPECT_FALSE(line.contains(token)) << line.toStdString();
    // Every status request carried the client version header.
    for (const auto& request : service().requests("/ilink/bot/get_qrcode_status"))
        EXPECT_EQ(request.header("iLink-App-ClientVersion"), "1");
    EXPECT_TRUE(controller().hasWeixinAccounts());
}

TEST_F(WeixinTest, ThreeRefreshesThenTheFourthExpiryEndsTheFlow) {
    useRecordingLaunchctl();
    controller().connectWeixin();
    ASSERT_TRUE(waitForEvent("weixin_qr_shown"));
    // Expiries 1 to 3 each bring a new code, so after the n-th the service has issued n + 1. The
    // fourth brings none, and the total stays at 1 + 3 = 4.
    for (int n = 1; n <= 4; ++n) {
        const std::string code = shownCode();
        ASSERT_TRUE(service().weixinExpire(code));
        if (n <= 3) {
            // The refresh text shows, then the new code's image and the scan text again.
            ASSERT_TRUE(waitUntil([&] { return service().weixinCodes().size() == size_t(n + 1); }));
            ASSERT_TRUE(waitUntil([&] {
                return controller().qrPanelLabel && controller().qrPanelLabel->text() ==
                                                        "使用手机微信扫码，扫后请在微信中确认授权";
            }));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }));
    EXPECT_EQ(alerts()[0].informativeText, "二维码多次过期，请重新点击连接");
    EXPECT_EQ(service().weixinCodes().size(), 4u);
    EXPECT_EQ(controller().qrPanel, nullptr);
    EXPECT_TRUE(launchctlCalls().isEmpty());
}

// What the phone's camera sees after three refreshes: the panel as shown, read by a real QR
// reader, gives the newest code, and nothing was added to the panel on the way.
TEST_F(WeixinTest, ARefreshReplacesTheCodeInPlace) {
    controller().connectWeixin();
    ASSERT_TRUE(waitForEvent("weixin_qr_shown"));
    // Kept to prove at the end that the refreshes reused this very panel instead of opening
    // another.
    QWidget* panel = controller().qrPanel.data();
    ASSERT_NE(panel, nullptr);
    // The one spinner of the waiting state may stay, hidden; nothing else may be added.
    const auto widgetCount = [&] {
        return panel->findChildren<QWidget*>().size() -
               panel->findChildren<QWidget*>("qrPanelSpinner").size();
    };
    const qsizetype widgetsAtFirst = widgetCount();
    const QRect imageAtFirst = controller().qrPanelImageView->geometry();
    for (int n = 1; n <= 3; ++n) {
        // The new code's image comes after the refresh's waiting state, on the same queue.
        const qint64 shownImage = controller().qrPanelImageView->pixmap().cacheKey();
        ASSERT_TRUE(service().weixinExpire(shownCode()));
        ASSERT_TRUE(waitUntil([&] {
            return service().weixinCodes().size() == size_t(n + 1) &&
                   controller().qrPanelImageView->pixmap().cacheKey() != shownImage;
        }));
    }
    EXPECT_EQ(controller().qrPanelLabel->text(), "使用手机微信扫码，扫后请在微信中确认授权");
    // Widgets given to deleteLater remain children until their deferred delete is delivered, and a
    // plain sendPostedEvents leaves those events alone here; without this call they would still be
    // counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(controller().qrPanel.data(), panel);
    EXPECT_EQ(widgetCount(), widgetsAtFirst);
    const auto spinners = panel->findChildren<QWidget*>("qrPanelSpinner");
    EXPECT_LE(spinners.size(), 1);
    for (const QWidget* spinner : spinners)
        EXPECT_FALSE(spinner->isVisible()) << "a spinner next to the code";
    EXPECT_TRUE(controller().qrPanelImageView->isVisible());
    EXPECT_EQ(controller().qrPanelImageView->geometry().top(), imageAtFirst.top());

    const QString png = home() + "/panel.png";
    // Grabs the panel as it is painted, so scaling, margins and anything drawn over the code count
    // too, not just the source image.
    ASSERT_TRUE(panel->grab().save(png, "PNG"));
    QProcess reader;
    // With --raw the reader prints the bare content without the symbology prefix; the newline
    // after it is trimmed below.
    reader.start(QV_ZBARIMG, {"--quiet", "--raw", png});
    ASSERT_TRUE(reader.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(),
              QString::fromStdString(service().baseURL() + "/ilink/scan?qrcode=" + shownCode()));
    // Ends the polling, which would otherwise still be running when the test finishes.
    controller().weixin().weixinCancelQR();
}

TEST_F(WeixinTest, CancelEndsPollingWithoutAnAlert) {
    controller().connectWeixin();
    ASSERT_TRUE(waitForEvent("weixin_qr_shown"));
    controller().weixin().weixinCancelQR();
    EXPECT_EQ(controller().qrPanel, nullptr);
    // A condition that stays false makes this a fixed wait. The first 300 ms let a request already
    // under way arrive; the second 300 ms must then add none.
    waitUntil([] { return false; }, 300);
    const size_t requests = service().requests("/ilink/bot/get_qrcode_status").size();
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(service().requests("/ilink/bot/get_qrcode_status").size(), requests);
    // A later confirmation of the code reaches nobody.
    service().weixinConfirm(shownCode(), "bot", "tok", std::nullopt);
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(alerts().empty());
    EXPECT_FALSE(eventNames().contains("weixin_confirmed"));
    EXPECT_FALSE(QFile::exists(env.weixinAccountsIndexPath));
}

// Each failure ends with its alert and leaves nothing behind.
TEST_F(WeixinTest, FailuresEndWithTheirAlerts) {
    struct Case {
        const char* name;
        std::function<void(WeixinTest&)> arrange;
        QString alert;
    };
    // The first two cases fail while fetching the code, the last two at the confirmation. There, a
    // missing token and an id that safeAccountId refuses end in the same alert.
    const Case cases[] = {
        {"service unreachable",
         [](WeixinTest& t) { t.env.weixinBotBaseURL = "http://127.0.0.1:1"; },
         "获取微信二维码失败，请检查网络后重试"},
        {"QR reply without its image content",
         [](WeixinTest& t) {
             t.service().script("/ilink/bot/get_bot_qrcode",
                                {.status = 200, .body = R"({"qrcode":"c"})"});
         },
         "获取微信二维码失败，请检查网络后重试"},
        {"confirmed without a token",
         [](WeixinTest& t) {
             t.service().script(
                 "/ilink/bot/get_qrcode_status",
                 {.status = 200, .body = R"({"status":"confirmed","ilink_bot_id":"b"})"});
         },
         "绑定失败：服务器未返回有效凭据"},
        {"confirmed with an id that is no file name",
         [](WeixinTest& t) {
             t.service().script(
                 "/ilink/bot/get_qrcode_status",
                 {.status = 200,
                  .body = R"({"status":"confirmed","ilink_bot_id":"../../x","bot_token":"t"})"});
         },
         "绑定失败：服务器未返回有效凭据"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first round tears down what the framework set up, and the framework tears down the
        // last round, so the calls stay paired.
        TearDown();
        SetUp();
        // The service is shared by the rounds. A leftover reply without an image would stop the
        // confirmation cases at the first step, with the wrong alert.
        service().clearScripts();
        c.arrange(*this);
        controller().connectWeixin();
        ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }));
        EXPECT_EQ(alerts()[0].informativeText, c.alert);
        EXPECT_EQ(alerts()[0].style, qv::AlertStyle::Critical);
        EXPECT_EQ(controller().qrPanel, nullptr);
        // Not even the folder may exist: the credentials are checked before anything is created on
        // disk.
        EXPECT_FALSE(QDir(env.weixinAccountsDir).exists());
    }
}

// A status request that fails at once is retried, but never more than once a second: over
// the whole 300-s window (run 100 times faster) that is at most about 300 requests.
TEST_F(WeixinTest, FailingStatusRequestsArePacedUntilTheTimeout) {
    service().script("/ilink/bot/get_qrcode_status", {.dropConnection = true});
    controller().connectWeixin();
    ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }, 60000));
    EXPECT_EQ(alerts()[0].informativeText, "扫码超时，请重新点击连接");
    const size_t requests = service().requests("/ilink/bot/get_qrcode_status").size();
    // The lower bound shows that a failure is retried instead of ending the flow; the upper one is
    // 300 s at one request a second plus 10 to spare.
    EXPECT_GE(requests, 10u);
    EXPECT_LE(requests, 310u);
}

TEST_F(WeixinTest, AccountFilesKeepOneIndexEntryAndReplaceABrokenIndex) {
    useRecordingLaunchctl();
    QDir().mkpath(stateDir() + "/weixin");
    // Valid JSON of the wrong type: the writer has to start a new array instead of appending or
    // giving up.
    writeFile(env.weixinAccountsIndexPath, R"({"not":"an array"})");
    auto& weixin = controller().weixin();
    weixin.writeWeixinAccount("bot.1@im.bot", "t1", "https://a.example");
    EXPECT_EQ(nlohmann::json::parse(readFile(env.weixinAccountsIndexPath).toStdString()),
              nlohmann::json::array({"bot-1-im-bot"}));
    weixin.writeWeixinAccount("other", "t2", "https://a.example");
    // Same id as the first write: the index keeps its entry at the old position without a
    // duplicate, while the account file takes the new token and address.
    weixin.writeWeixinAccount("bot.1@im.bot", "t3", "https://b.example");
    EXPECT_EQ(nlohmann::json::parse(readFile(env.weixinAccountsIndexPath).toStdString()),
              nlohmann::json::array({"bot-1-im-bot", "other"}));
    const nlohmann::json account =
        nlohmann::json::parse(readFile(env.weixinAccountsDir + "/bot-1-im-bot.json").toStdString());
    EXPECT_EQ(account["token"], "t3");
    EXPECT_EQ(account["baseUrl"], "https://b.example");
    // Without the command line the files stay and the user is told.
    waitUntil([&] { return alerts().size() >= 3; });
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts()[0].informativeText, "找不到 vantorix 命令，请确认已安装");
    EXPECT_TRUE(launchctlCalls().isEmpty());
}

// A write that fails ends the flow with an error alert: never a restart, never the success
// alert.
TEST_F(WeixinTest, FailedWritesEndWithAnErrorInsteadOfTheRestart) {
    struct Case {
        const char* name;
        std::function<void(WeixinTest&)> arrange;
        QString alert;
    };
    // In the first case "[]" parses but is no object, so the switch can't be set in it. In the
    // second a plain file sits where the account folder belongs, so the folder can't be made.
    const Case cases[] = {
        {"configuration refused by the runtime",
         [](WeixinTest& t) { writeFile(t.env.gatewayConfigPath, "[]"); },
         "写入配置失败（channels.weixin.enabled），请重试"},
        {"account folder taken by a file",
         [](WeixinTest& t) { writeFile(t.env.weixinAccountsDir, "x"); },
         "写入微信账号文件失败，请重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Without the command line the flow would end with the alert about the missing command and
        // not get as far as the refused configuration.
        useRuntimeCLI();
        useRecordingLaunchctl();
        // The second case writes its blocking file into this folder, so the folder must exist
        // before arrange runs.
        QDir().mkpath(stateDir() + "/weixin");
        c.arrange(*this);
        controller().weixin().writeWeixinAccount("bot1", "tok", "https://a.example");
        ASSERT_TRUE(waitUntil([&] { return !alerts().empty(); }, 30000));
        EXPECT_EQ(alerts()[0].informativeText, c.alert);
        // Leaves time for a late second alert or restart, which the two checks below would then
        // catch.
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(alerts().size(), 1u);
        EXPECT_TRUE(launchctlCalls().isEmpty());
    }
}
