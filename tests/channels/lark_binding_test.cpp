#include "channel_fixture.h"
#include "channels/LarkBinding.h"
#include "channels/QrCodeImage.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "qvservice/ServiceFixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QUrlQuery>
#include <httplib.h>
#include <thread>

using nlohmann::json;
using qvservice::LarkBrand;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

const std::string kRegistration = "/feishu-accounts/oauth/v1/app/registration";
const std::string kLarkRegistration = "/lark-accounts/oauth/v1/app/registration";

// The Feishu/Lark flows against the service stand-in; the runtime's command line and the
// launch agent as each test needs them.
class LarkBindingTest : public qvtest::ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        service_ = std::make_unique<qvservice::TestService>();
        env.feishuAccountsURL = QString::fromStdString(service().feishuAccountsURL());
        env.larkAccountsURL = QString::fromStdString(service().larkAccountsURL());
        env.feishuOpenAPIURL = QString::fromStdString(service().feishuOpenAPIURL());
        qv::setLogObserver([this](const QString& line) {
            const std::lock_guard lock(logMutex_);
            log_ << line;
        });
    }
    void TearDown() override {
        qv::setLogObserver({});
        ChannelTest::TearDown();
        service_.reset();
    }

    qvservice::Service& service() { return service_->service(); }
    qv::LarkBinding& lark() { return controller().lark(); }
    QString logText() const {
        const std::lock_guard lock(logMutex_);
        return log_.join('\n');
    }
    std::vector<qvservice::RecordedRequest> polls(const std::string& path = kRegistration) {
        std::vector<qvservice::RecordedRequest> found;
        for (const auto& r : service().requests(path)) {
            if (r.body.starts_with("action=poll")) {
                found.push_back(r);
            }
        }
        return found;
    }
    QString alertTexts() const {
        QStringList texts;
        for (const auto& a : alerts()) {
            texts << a.messageText + "/" + a.informativeText;
        }
        return texts.join(" | ");
    }
    bool hasAlert(const QString& message) const {
        for (const auto& a : alerts()) {
            if (a.messageText == message) {
                return true;
            }
        }
        return false;
    }

    // Starts the QR path and waits for the QR panel.
    bool showQR() {
        answerAlert(0); // "新建机器人（扫码）"
        controller().connectLark();
        return waitUntil([&] {
            return controller().qrPanelImageView != nullptr &&
                   !controller().qrPanelImageView->pixmap().isNull();
        });
    }

    // What a phone reads from the QR panel: the image decoded by a real reader.
    QString scanQR() {
        const QString png = home() + "/qr.png";
        if (!controller().qrPanelImageView->pixmap().save(png, "PNG")) {
            return {};
        }
        QProcess reader;
        reader.start(QV_ZBARIMG, {"--quiet", "--raw", png});
        reader.waitForFinished(30000);
        return QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
    }

    // The phone's browser confirming on the page the QR leads to.
    int confirmOnPhone(const QString& pageURL, const std::string& decision,
                       const std::string& brand, const std::string& openId) {
        const QUrl url(pageURL);
        httplib::Client client("127.0.0.1", url.port());
        const std::string userCode = QUrlQuery(url).queryItemValue("user_code").toStdString();
        const auto res = client.Post(url.path().toStdString(),
                                     "user_code=" + userCode + "&decision=" + decision +
                                         "&brand=" + brand + "&open_id=" + openId,
                                     "application/x-www-form-urlencoded");
        return res ? res->status : 0;
    }

    // A gateway port that answers any request, so the restart's readiness wait succeeds.
    void serveGatewayPort() {
        gateway_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("ok", "text/plain");
        });
        ASSERT_TRUE(gateway_.bind_to_port("127.0.0.1", env.gatewayPort));
        gatewayThread_ = std::thread([this] { gateway_.listen_after_bind(); });
        while (!gateway_.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // A runtime command line that records its arguments and standard input, echoes what it
    // read, and fails for `failingKey`.
    void useFakeRuntime(const QString& failingKey = {}) {
        QDir().mkpath(stateDir() + "/bin");
        writeFile(env.cliPath, "#!/bin/sh\n");
        env.nodePath = home() + "/fake-node";
        writeFile(env.nodePath, ("#!/bin/sh\n"
                                 "echo \"$*\" >> \"" +
                                 home() +
                                 "/runtime.args\"\n"
                                 "input=$(cat)\n"
                                 "printf '%s\\n' \"$input\" >> \"" +
                                 home() +
                                 "/runtime.stdin\"\n"
                                 "echo \"read $input\"\n"
                                 "case \"$*\" in *' " +
                                 failingKey + " '*) [ -n '" + failingKey +
                                 "' ] && exit 3;; esac\n"
                                 "exit 0\n")
                                    .toUtf8());
        QFile::setPermissions(env.nodePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList runtimeArgs() const {
        return QString::fromUtf8(readFile(home() + "/runtime.args"))
            .split('\n', Qt::SkipEmptyParts);
    }

    ~LarkBindingTest() override {
        gateway_.stop();
        if (gatewayThread_.joinable()) {
            gatewayThread_.join();
        }
    }

private:
    std::unique_ptr<qvservice::TestService> service_;
    mutable std::mutex logMutex_;
    QStringList log_;
    httplib::Server gateway_;
    std::thread gatewayThread_;
};

// The whole QR road against the runtime stand-in under the launch-agent tool: the QR is read
// back by a real reader, the scan confirmed on the page it leads to, the eleven keys written
// through the runtime's command line, the gateway restarted, the success alert shown.
TEST_F(LarkBindingTest, QRRegistrationBindsEndToEnd) {
    // The real gateway needs real time to come back: its 20-s readiness window runs at half.
    qv::Clock::shared().setScale(0.5);
    ASSERT_TRUE(startGatewayAgent());
    ASSERT_TRUE(showQR()) << alertTexts();
    EXPECT_EQ(controller().qrPanel->windowTitle(), "飞书 Lark 扫码");
    EXPECT_EQ(controller().qrPanelLabel->text(), "等待扫码（二维码有效期约 5 分钟）...");

    const QString scanned = scanQR();
    const auto registration = service().lark().registration();
    ASSERT_TRUE(registration);
    EXPECT_EQ(scanned, QString::fromStdString(service().feishuAccountsURL()) +
                           "/verify?user_code=" + QString::fromStdString(registration->userCode));
    EXPECT_EQ(confirmOnPhone(scanned, "authorize", "feishu", "ou_4f1e2d"), 200);

    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("lark_linked"); }, 90000))
        << alertTexts() << "\n"
        << logText();
    const auto app = service().lark().app(service().lark().registration()->appId);
    ASSERT_TRUE(app);

    const json config = readConfig();
    EXPECT_EQ(config["plugins"]["entries"]["feishu"]["enabled"], false);
    EXPECT_EQ(config["channels"]["feishu"], (json{{"appId", app->appId},
                                                  {"appSecret", app->appSecret},
                                                  {"domain", "feishu"},
                                                  {"connectionMode", "websocket"},
                                                  {"requireMention", true},
                                                  {"dmPolicy", "allowlist"},
                                                  {"allowFrom", {"ou_4f1e2d"}},
                                                  {"groupPolicy", "open"},
                                                  {"groupAllowFrom", json::array()},
                                                  {"enabled", true}}));

    // Init, begin, then polls that carry the device code as a form value.
    const auto requests = service().requests(kRegistration);
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, "action=init");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(polls().back().body, "action=poll&device_code=" + registration->deviceCode);

    EXPECT_EQ(eventNames(), (QStringList{"connect_channel", "lark_method_chosen", "lark_qr_shown",
                                         "lark_linked"}));
    EXPECT_EQ(events()[0].second,
              (qv::EventTracker::Params{{"channel", "lark"}, {"action", "connect"}}));
    EXPECT_EQ(events()[1].second, (qv::EventTracker::Params{{"method", "scan_qr"}}));
    ASSERT_TRUE(hasAlert("飞书机器人已连接 🎉")) << alertTexts();
    EXPECT_EQ(alerts().back().informativeText,
              "现在可以在飞书中找到你的机器人，直接发消息开始聊天！");
    EXPECT_EQ(statuses(), (std::vector<qv::GatewayStatus>{qv::GatewayStatus::starting}));
    EXPECT_FALSE(lark().larkPollActive());
    EXPECT_FALSE(logText().contains(QString::fromStdString(app->appSecret)));

    // Bound now: the row says so and a second connect is a reconnect.
    EXPECT_TRUE(controller().readChannelConfig("feishu", "appId"));
    answerAlert(2);
    controller().connectLark();
    EXPECT_EQ(events().back().second.at("action"), "reconnect");
}

// The QR panel gives the code, its caption, the status and the button each their own space:
// none overlaps another, none is cut short, and the panel holds them all.
TEST_F(LarkBindingTest, QRPanelLaysOutItsPartsApartInsideThePanel) {
    lark().showLarkQRPanel(qv::QrCodeImage::make(
        "https://accounts.example.test/verify?user_code=ABCD-EFGH", qv::LarkBinding::qrScale));
    QWidget* panel = controller().qrPanel;
    ASSERT_NE(panel, nullptr);
    panel->layout()->activate();

    QLabel* image = controller().qrPanelImageView;
    ASSERT_NE(image, nullptr);
    QLabel* caption = nullptr;
    for (auto* label : panel->findChildren<QLabel*>()) {
        if (label->text() == "使用飞书 App 扫码，扫后自动创建并绑定机器人") {
            caption = label;
        }
    }
    ASSERT_NE(caption, nullptr);
    EXPECT_GT(caption->geometry().top(), image->geometry().bottom());
    EXPECT_GE(image->width(), 200);

    const auto parts = panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(parts.size(), 4); // image, caption, status, cancel
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QWidget* part = parts[i];
        const QString name = part->objectName() + " " + part->metaObject()->className();
        EXPECT_TRUE(panel->rect().contains(part->geometry())) << name.toStdString();
        if (part->hasHeightForWidth()) {
            EXPECT_GE(part->height(), part->heightForWidth(part->width())) << name.toStdString();
        }
        for (qsizetype j = i + 1; j < parts.size(); ++j) {
            EXPECT_FALSE(part->geometry().intersects(parts[j]->geometry()))
                << name.toStdString() << " / " << parts[j]->objectName().toStdString();
        }
    }
}

// A Lark tenant: the poll moves to the Lark service at once, ignoring the credentials that
// came with the move, and the configuration names the "lark" domain.
TEST_F(LarkBindingTest, ALarkTenantBindsThroughTheLarkService) {
    useFakeRuntime();
    useRecordingLaunchctl();
    serveGatewayPort();
    ASSERT_TRUE(showQR());
    ASSERT_TRUE(service().lark().authorize({}, LarkBrand::lark, "ou_lark1"));
    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("lark_linked"); })) << alertTexts();
    EXPECT_EQ(polls(kLarkRegistration).size(), 1u);
    const QStringList args = runtimeArgs();
    ASSERT_EQ(args.size(), 11);
    EXPECT_TRUE(args[3].contains("config set channels.feishu.domain - --json")) << args[3];
    const QStringList values =
        QString::fromUtf8(readFile(home() + "/runtime.stdin")).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(values.size(), 11);
    EXPECT_EQ(values[3], "\"lark\"");
    EXPECT_EQ(values[7], "[\"ou_lark1\"]");
    EXPECT_EQ(launchctlCalls(), (QStringList{"unload " + env.launchAgentPlistPath,
                                             "load -w " + env.launchAgentPlistPath}));
}

// How a scan that does not end in credentials ends: each path with its dialog or form, and
// nothing written.
TEST_F(LarkBindingTest, RefusalsExpiryAndTimeOutEndWithTheirDialogs) {
    useFakeRuntime();
    struct Case {
        const char* name;
        std::function<void(qvservice::Service&)> before; // before the QR flow starts
        std::function<void(qvservice::Service&)> phone;  // once the QR shows
        QString alert;                                   // "" : none
        bool formOpens;
        // What the form says of the failed registration; "" : the user chose the form.
        QString why = "";
    };
    const std::vector<Case> cases = {
        {"denied", {}, [](auto& s) { s.lark().deny(); }, "", true, "授权被拒绝"},
        {"expired", {}, [](auto& s) { s.lark().expire(); }, "二维码已过期", true},
        {"unknown error code",
         {},
         [](auto& s) {
             s.script(kRegistration, {.body = R"({"error":"server_error"})", .times = 1});
         },
         "",
         true,
         "拒绝了注册"},
        {"an open id of another shape is refused, never configured",
         {},
         [](auto& s) {
             s.script(kRegistration, {.body = R"({"client_id":"cli_ok","client_secret":"s",)"
                                              R"("user_info":{"open_id":"ou_1\",\"*"}})",
                                      .times = 1});
         },
         "",
         true,
         "回复无法使用"},
        {"validity of zero times out before any poll",
         [](auto& s) { s.lark().setOptions({.expiresIn = 0}); },
         {},
         "二维码已超时",
         true},
        {"init without client_secret opens the form",
         [](auto& s) { s.lark().setOptions({.offersClientSecret = false}); },
         {},
         "",
         true,
         "回复无法使用"},
        {"an unreadable registration opens the form",
         [](auto& s) { s.script(kRegistration, {.body = R"({"action":"init"...)", .times = 99}); },
         {},
         "",
         true,
         "回复无法使用"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().lark().setOptions({});
        service().clearScripts();
        service().clearRequests();
        const std::size_t promptsBefore = prompts().size();
        const std::size_t alertsBefore = alerts().size();
        if (c.before) {
            c.before(service());
        }
        answerAlert(0); // the method dialog: scan
        if (!c.alert.isEmpty()) {
            answerAlert(1); // the expiry or time-out dialog: "手动输入"
        }
        controller().connectLark();
        if (c.phone) {
            ASSERT_TRUE(waitUntil([&] { return controller().qrPanelImageView != nullptr; }));
            c.phone(service());
        }
        ASSERT_TRUE(waitUntil([&] { return prompts().size() > promptsBefore; }, 20000))
            << alertTexts();
        EXPECT_EQ(prompts().back().messageText, "使用已有飞书机器人");
        const QString formText = prompts().back().informativeText;
        if (c.why.isEmpty()) {
            EXPECT_EQ(formText, "请输入机器人的 App ID 和 App Secret");
        } else {
            // The failure and that the form is the other way, not the form alone.
            EXPECT_TRUE(formText.startsWith("扫码创建飞书机器人失败")) << formText;
            EXPECT_TRUE(formText.contains(c.why)) << formText;
            EXPECT_TRUE(formText.contains("改用已有机器人")) << formText;
        }
        const auto shown = alerts();
        ASSERT_EQ(shown.size(), alertsBefore + (c.alert.isEmpty() ? 1u : 2u)) << alertTexts();
        if (!c.alert.isEmpty()) {
            EXPECT_EQ(shown.back().messageText, c.alert);
            EXPECT_EQ(shown.back().buttons, (QStringList{"重新扫码", "手动输入"}));
        }
        EXPECT_EQ(controller().qrPanel, nullptr);
        EXPECT_FALSE(lark().larkPollActive());
        EXPECT_FALSE(QFile::exists(home() + "/runtime.args"));
        if (std::string(c.name) == "validity of zero times out before any poll") {
            EXPECT_TRUE(polls().empty());
        }
    }
}

// "slow_down" lengthens every later wait by 5 s; the first poll waits one interval.
TEST_F(LarkBindingTest, SlowDownLengthensTheWaitsBetweenPolls) {
    useFakeRuntime();
    useRecordingLaunchctl();
    serveGatewayPort();
    std::mutex mutex;
    std::vector<double> pauses;
    qv::Clock::shared().setPauseObserver([&](double seconds) {
        const std::lock_guard lock(mutex);
        pauses.push_back(seconds);
    });
    service().lark().setOptions({.slowDownPolls = 3});
    ASSERT_TRUE(showQR());
    ASSERT_TRUE(waitUntil([&] { return polls().size() >= 4; }));
    service().lark().authorize();
    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("lark_linked"); }));
    qv::Clock::shared().setPauseObserver({});
    std::vector<double> pollWaits;
    for (double p : pauses) {
        if (p >= 5) {
            pollWaits.push_back(p);
        }
    }
    ASSERT_GE(pollWaits.size(), 4u);
    EXPECT_EQ(std::vector<double>(pollWaits.begin(), pollWaits.begin() + 4),
              (std::vector<double>{5, 10, 15, 20}));
}

// Cancel stops polling with no dialog; a reply already on its way when the user cancelled
// changes nothing, and a new QR display never brings the old poll back.
TEST_F(LarkBindingTest, CancelEndsPollingAndLateRepliesAreIgnored) {
    useFakeRuntime();
    qv::Clock::shared().setScale(0.05); // room for a reply held back 0.3 s
    ASSERT_TRUE(showQR());
    const std::string credentials =
        R"({"client_id":"cli_late","client_secret":"late-secret","user_info":{"open_id":"ou_x"}})";
    service().script(kRegistration, {.body = credentials, .delay = std::chrono::milliseconds(300)});
    ASSERT_TRUE(waitUntil([&] { return !polls().empty(); }));
    auto* cancel = controller().qrPanel->findChild<QPushButton*>("larkCancelButton");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    EXPECT_EQ(controller().qrPanel, nullptr);
    waitUntil([] { return false; }, 1500);
    service().clearScripts();
    EXPECT_FALSE(QFile::exists(home() + "/runtime.args"));
    EXPECT_EQ(alerts().size(), 1u) << alertTexts(); // the method dialog only
    EXPECT_EQ(controller().qrPanel, nullptr);
    EXPECT_TRUE(prompts().empty());

    // A first display is cancelled while its task sleeps; a second display starts at once.
    const std::string firstDevice = service().lark().registration()->deviceCode;
    ASSERT_TRUE(showQR());
    const std::string secondDevice = service().lark().registration()->deviceCode;
    ASSERT_NE(firstDevice, secondDevice);
    lark().larkCancelQR();
    service().clearRequests();
    ASSERT_TRUE(showQR());
    const std::string thirdDevice = service().lark().registration()->deviceCode;
    ASSERT_TRUE(waitUntil([&] { return polls().size() >= 3; }));
    for (const auto& poll : polls()) {
        EXPECT_EQ(poll.body, "action=poll&device_code=" + thirdDevice);
    }
    lark().larkCancelQR();
}

// A step still under way on a worker thread when a test ends (here the gateway's restart,
// with a launch-agent tool that takes its time) keeps the controller, whose environment calls
// into the test: the test ends only once that step has let it go, so nothing of it reaches a
// test that comes after.
TEST_F(LarkBindingTest, ATestEndsOnlyOnceTheStepsOfItsControllerHaveEnded) {
    env.launchctlPath = home() + "/slow-launchctl";
    writeFile(env.launchctlPath, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\nsleep 2\n");
    QFile::setPermissions(env.launchctlPath,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    lark().restartGatewayForLark();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(env.launchctlPath + ".calls"); }))
        << "the restart never ran the launch-agent tool";
    const std::weak_ptr<qv::ChannelPanelController> held = controller().weak_from_this();
    TearDown();
    EXPECT_TRUE(held.expired()) << "the test ended while a step of its controller still ran";
    SetUp();
}

// An existing bot: the typed credentials are checked against the open API and configured
// open to everyone on the Feishu domain; each failure ends with its message.
TEST_F(LarkBindingTest, ExistingBotIsVerifiedThenConfigured) {
    useFakeRuntime();
    useRecordingLaunchctl();
    serveGatewayPort();
    service().lark().addApp({"cli_exist01", "S3cr3t-value", "小助手", ""});
    answerAlert(1); // "使用已有机器人"
    answerPrompt(0, {"  cli_exist01\t", " S3cr3t-value "});
    controller().connectLark();
    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("lark_linked"); })) << alertTexts();
    EXPECT_EQ(eventNames(), (QStringList{"connect_channel", "lark_method_chosen", "lark_linked"}));
    EXPECT_EQ(events()[1].second, (qv::EventTracker::Params{{"method", "existing_bot"}}));
    ASSERT_GE(alerts().size(), 3u);
    EXPECT_EQ(alerts()[1].messageText, "验证成功");
    EXPECT_EQ(alerts()[1].informativeText, "✅ 已连接机器人：小助手");
    const auto token =
        service().requests("/feishu-open/open-apis/auth/v3/tenant_access_token/internal");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].jsonBody(),
              (json{{"app_id", "cli_exist01"}, {"app_secret", "S3cr3t-value"}}));

    // The secret went in on standard input only, and never into a log line.
    const QStringList args = runtimeArgs();
    ASSERT_EQ(args.size(), 11);
    for (const QString& line : args) {
        EXPECT_FALSE(line.contains("S3cr3t-value")) << line;
    }
    const QStringList values =
        QString::fromUtf8(readFile(home() + "/runtime.stdin")).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(values, (QStringList{"false", "\"cli_exist01\"", "\"S3cr3t-value\"", "\"feishu\"",
                                   "\"websocket\"", "true", "\"open\"", "[\"*\"]", "\"open\"", "[]",
                                   "true"}));
    EXPECT_FALSE(logText().contains("S3cr3t-value"));

    struct Failure {
        const char* name;
        QStringList typed;
        std::function<void(qvservice::Service&)> service;
        QString message;
        bool sent;
    };
    const std::vector<Failure> failures = {
        {"blank", {" \t", "x"}, {}, "请填写 App ID 和 App Secret", false},
        {"an id that reads as an option",
         {"--json", "x"},
         {},
         "App ID 或 App Secret 格式不正确",
         false},
        {"wrong secret",
         {"cli_exist01", "nope"},
         {},
         "验证失败：App ID 或 App Secret 不正确",
         true},
        {"service error",
         {"cli_exist01", "nope"},
         [](auto& s) {
             s.script("/feishu-open/open-apis/auth/v3/tenant_access_token/internal",
                      {.body = R"({"code":99991400,"msg":"频率限制"})", .times = 1});
         },
         "验证失败：飞书返回错误（code=99991400）：频率限制",
         true},
        {"no answer",
         {"cli_exist01", "nope"},
         [](auto& s) {
             s.script("/feishu-open/open-apis/auth/v3/tenant_access_token/internal",
                      {.dropConnection = true}); // every try: the client may retry once
         },
         "验证失败：网络请求失败，请检查网络连接",
         true},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        service().clearRequests();
        service().clearScripts();
        const std::size_t before = alerts().size();
        if (f.service) {
            f.service(service());
        }
        answerAlert(1);
        answerPrompt(0, f.typed);
        controller().connectLark();
        ASSERT_TRUE(waitUntil([&] { return alerts().size() >= before + 2; })) << alertTexts();
        EXPECT_EQ(alerts().back().messageText, "错误");
        EXPECT_EQ(alerts().back().informativeText, f.message);
        EXPECT_EQ(service()
                      .requests("/feishu-open/open-apis/auth/v3/tenant_access_token/internal")
                      .empty(),
                  !f.sent);
    }
    // Re-binding shows the configured App ID (from the real file written above is the fake's
    // business; write it as the runtime would) and an empty secret field.
    writeConfig({{"channels", {{"feishu", {{"enabled", true}, {"appId", "cli_exist01"}}}}}});
    answerAlert(1);
    controller().connectLark();
    EXPECT_EQ(prompts().back().fields.at(0).initialText, "cli_exist01");
    EXPECT_TRUE(prompts().back().fields.at(1).initialText.isEmpty());
    EXPECT_TRUE(prompts().back().fields.at(1).masked);
}

// A "config set" that fails ends the flow with the error alert naming its key: the entries
// before it stay written, nothing after it runs, no restart, no success.
TEST_F(LarkBindingTest, AFailedConfigWriteEndsWithTheErrorAlert) {
    useFakeRuntime("channels.feishu.appSecret");
    useRecordingLaunchctl();
    serveGatewayPort();
    service().lark().addApp({"cli_exist01", "S3cr3t-value", "小助手", ""});
    answerAlert(1);
    answerPrompt(0, {"cli_exist01", "S3cr3t-value"});
    controller().connectLark();
    ASSERT_TRUE(waitUntil([&] { return hasAlert("错误"); })) << alertTexts();
    EXPECT_EQ(alerts().back().informativeText, "写入配置失败（channels.feishu.appSecret），请重试");
    EXPECT_EQ(runtimeArgs().size(), 3);
    waitUntil([] { return false; }, 300);
    EXPECT_TRUE(launchctlCalls().isEmpty());
    EXPECT_FALSE(eventNames().contains("lark_linked"));
    EXPECT_FALSE(hasAlert("飞书机器人已连接 🎉"));
    // The runtime echoed the secret; the log has the failure with the secret cut out.
    const QString log = logText();
    EXPECT_TRUE(log.contains("channels.feishu.appSecret")) << log;
    EXPECT_FALSE(log.contains("S3cr3t-value")) << log;
}

} // namespace
