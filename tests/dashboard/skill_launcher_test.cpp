/*
 * Tests how a skill's name becomes a guide stored in a gateway session and a welcome text in the
 * chat page's input. Parsing is checked from a table, file lookup against a temporary home, the
 * socket exchange against a scripted peer and then a runtime gateway, and the page script inside a
 * real web view. The last test runs all of these together, starting from a URL. Launches are
 * observed through recording callbacks, an alert responder and a log observer. The responder, the
 * observer and the clock scale belong to the whole process, so fixtures and destructors put them
 * back.
 */
#include "app/AppDelegate.h"
#include "app/Dashboard.h"
#include "app/Paths.h"
#include "app/SkillLauncher.h"
#include "gateway_fixture.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "runtime/GatewaySocket.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>

using qv::SkillLauncher;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

// Sets a one-minute limit for waits on sockets and the web engine. Callers pass their own where
// another suits them, such as 5000 for a single answer from the page.
bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// Creates the missing parent folders first, since writing a file does not. The lookup test plants
// one path twice and relies on the second text replacing the first.
void plant(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    writeFile(path, text);
}

// Log lines of the tag, collected from any thread.
class LogLines {
public:
    // Only lines logged after this point are kept, so the object has to exist before the launch
    // under test begins.
    LogLines() {
        qv::setLogObserver([this](const QString& line) {
            const std::lock_guard guard(mutex_);
            lines_ << line;
        });
    }
    // The body runs before the members are destroyed, so no log line can reach a dead mutex or
    // list.
    ~LogLines() { qv::setLogObserver({}); }
    // Returns a copy made under the lock, so a caller can filter or loop over it while other
    // threads go on logging.
    QStringList all() const {
        const std::lock_guard guard(mutex_);
        return lines_;
    }
    // Counts entries equal to the whole line, not lines containing it, so expected texts must be
    // complete.
    int count(const QString& line) const { return all().count(line); }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

// What a launch asked of the dashboard.
struct DashboardRecord {
    // These fields have no lock, unlike the alerts and the log lines.
    int shown = 0;
    int chatPageRequests = 0;
    QStringList scripts;
};

// Keeps every path under the test's own root and lets the dashboard callbacks answer at once, so a
// launch can finish without a page. The callbacks keep the record pointer, so the record must
// outlive the launcher.
SkillLauncher::Options optionsIn(const QString& root, int port, DashboardRecord* record) {
    SkillLauncher::Options options;
    options.port = port;
    // 48 characters, which the session test checks in the connect frame. The runtime gateway test
    // configures its gateway with the same text, so the two must be changed together.
    options.token = [] {
        return QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");
    };
    options.home = root + "/home";
    options.resourcesDir = root + "/Resources";
    options.skillsDir = root + "/home/.vantorix-quorvane/skills";
    options.dashboard.showDashboard = [record] { ++record->shown; };
    options.dashboard.runOnChatPage = [record](std::function<void()> callback) {
        ++record->chatPageRequests;
        // Calling back immediately stands for a chat page that is already loaded.
        callback();
    };
    options.dashboard.evaluate = [record](const QString& script,
                                          std::function<void(const QVariant&)> done) {
        record->scripts << script;
        // This is what the welcome script returns after filling a textarea, so the first attempt
        // counts as a success and just one script is recorded.
        done(QStringLiteral("textarea"));
    };
    return options;
}

// Whole maps are compared, so a key that should have been left out fails a case just as a missing
// one does.
TEST(SkillFrontMatter, FollowsTheGuideRules) {
    using Map = std::map<QString, QString>;
    const std::pair<const char*, Map> cases[] = {
        {"---\nname: 'Minutes'\ndescription: \"Takes notes\"\n---\nname: later",
         {{"name", "Minutes"}, {"description", "Takes notes"}}},
        {"---\nname:\n---", {}},
        {"---\nname: ''\n---", {{"name", ""}}},
        {"# Title\ntext\n---\nname: Deep\n---\n", {{"name", "Deep"}}},
        {"---\nname: Open\nversion: 2", {{"name", "Open"}, {"version", "2"}}},
        {"---\nurl: http://x:8\n::lead: value\n---", {{"url", "http://x:8"}, {"lead", "value"}}},
        {"---\r\nname: Windows\r\n---\r\n", {}},
        {"  ---\t\nname: a\nname: b\nnot a pair\n---", {{"name", "b"}}},
        {"no markers\nname: x", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(SkillLauncher::parseFrontMatter(QString::fromUtf8(text)), expected) << text;
}

// The test framework builds a new fixture for each test, so the home, the record and the alerts
// start out empty.
class SkillLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        qv::Clock::shared().setScale(0.01);
        // Answers at once with 0, so no test waits for somebody to press a button. The lock pairs
        // with the one in alertsSeen().
        qv::Alerts::setResponder([this](const qv::AlertSpec& alert) {
            const std::lock_guard guard(alertsMutex);
            alerts.push_back(alert);
            return 0;
        });
    }
    void TearDown() override {
        // The responder holds a pointer to this fixture, so it has to go before the fixture does.
        qv::Alerts::setResponder({});
        qv::Clock::shared().setScale(1.0);
    }
    QString root() const { return home.path(); }
    std::vector<qv::AlertSpec> alertsSeen() {
        const std::lock_guard guard(alertsMutex);
        return alerts;
    }

    qvtest::TempHome home;
    DashboardRecord record;
    std::mutex alertsMutex;
    std::vector<qv::AlertSpec> alerts;
};

TEST_F(SkillLauncherTest, NamesThatLeaveTheirFolderAreNotFoundAndOpenNothing) {
    // Each of these would reach a planted guide if it were used as a folder name.
    plant(root() + "/home/.vantorix/workspace/SKILL.md", "---\nname: escaped\n---");
    plant(root() + "/home/.vantorix/workspace/skills/SKILL.md", "---\nname: escaped\n---");
    plant(root() + "/home/.vantorix/workspace/skills/a/b/SKILL.md", "---\nname: escaped\n---");
    const SkillLauncher launcher(optionsIn(root(), qvtest::freePort(), &record));
    const QString names[] = {"", ".", "..", "a/b", "../workspace"};
    // Each name is put to the check and also launched, which shows that the launch itself refuses
    // it and not just the helper.
    for (const QString& name : names) {
        EXPECT_FALSE(SkillLauncher::isUsableName(name)) << name;
        launcher.loadSkillAndInject(name);
    }
    // One alert is due for each name, five in all, and the checks below index into that list.
    ASSERT_TRUE(waitUntil([&] { return alertsSeen().size() == std::size(names); }));
    // Index 2 belongs to "..", provided alerts arrive in the order of the calls. The text must
    // quote the name exactly as it was given.
    const qv::AlertSpec alert = alertsSeen()[2];
    EXPECT_EQ(alert.messageText, "无法打开技能");
    EXPECT_EQ(alert.informativeText, "找不到技能「..」，请确认已正确安装。");
    EXPECT_EQ(alert.buttons, QStringList{"好的"});
    EXPECT_EQ(alert.style, qv::AlertStyle::Warning);
    // Runs work already queued for this thread, since a dashboard request still waiting there
    // would let the zero checks pass too early.
    QCoreApplication::processEvents();
    EXPECT_EQ(record.shown, 0);
    EXPECT_EQ(record.chatPageRequests, 0);
}

TEST_F(SkillLauncherTest, GuideIsTakenFromTheFirstReadableFolder) {
    // Port 0 will do because this test only reads files. The guides are planted from the weakest
    // folder to the strongest, so each new one has to win while the earlier ones are still in
    // place.
    const SkillLauncher launcher(optionsIn(root(), 0, &record));
    const QString workspace = root() + "/home/.vantorix-quorvane/workspace/skills/s/SKILL.md";
    const QString bundled = root() + "/Resources/workspace-templates/skills/s/SKILL.md";
    const QString installed = root() + "/home/.vantorix-quorvane/skills/s/SKILL.md";

    // A guide that is nowhere gives no value, which differs from an empty guide.
    EXPECT_EQ(launcher.loadSkillMarkdown("s"), std::nullopt);
    plant(workspace, "workspace");
    EXPECT_EQ(launcher.loadSkillMarkdown("s"), "workspace");
    plant(bundled, "bundled");
    EXPECT_EQ(launcher.loadSkillMarkdown("s"), "bundled") << "the bundle wins over the workspace";
    // The bytes FF and FE never occur in UTF-8, so the strongest folder now holds a file that
    // cannot be decoded, and the lookup must move on to the bundle.
    plant(installed, "\xff\xfe not UTF-8");
    EXPECT_EQ(launcher.loadSkillMarkdown("s"), "bundled") << "an unreadable guide is passed over";
    // The non-ASCII characters show that a valid guide is decoded properly, besides winning on
    // order.
    plant(installed, "installed 技能");
    EXPECT_EQ(launcher.loadSkillMarkdown("s"), "installed 技能")
        << "what the skills updater installed wins";
}

// A gateway whose "sessions.list" answer the test chooses; it records what the launcher sent.
class ScriptedGateway {
public:
    // Accepts each request except a connect that the test wants refused. Only "sessions.list"
    // carries the chosen payload; other replies carry an empty object.
    ScriptedGateway(nlohmann::json listPayload, bool acceptConnect = true)
        : peer(
              [listPayload, acceptConnect](QWebSocket& client, const nlohmann::json& frame) {
                  const std::string method = frame.value("method", "");
                  const bool ok = method != "connect" || acceptConnect;
                  // The reply repeats the request's id, and so does the event sent ahead of it. A
                  // client that matched on the id alone would take the tick for its answer, so it
                  // has to look at the type too.
                  nlohmann::json reply = {{"type", "res"}, {"id", frame["id"]}, {"ok", ok}};
                  if (method == "sessions.list")
                      reply["payload"] = listPayload;
                  else
                      reply["payload"] = nlohmann::json::object();
                  // An event between request and reply is skipped by the client.
                  qvtest::sendJson(client,
                                   {{"type", "event"}, {"event", "tick"}, {"id", frame["id"]}});
                  qvtest::sendJson(client, reply);
              },
              0, true) {}

    // A frame without a method is listed as an empty name, so an unexpected frame still breaks the
    // comparison of the sequence.
    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto& frame : peer.received)
            names.push_back(frame.value("method", ""));
        return names;
    }
    // Gives the first frame with that method, or null if none was sent. The pointer leads into the
    // peer's own list, so use it once the exchange is over.
    const nlohmann::json* sent(const std::string& method) const {
        for (const auto& frame : peer.received)
            if (frame.value("method", "") == method)
                return &frame;
        return nullptr;
    }

    qvtest::ScriptedPeer peer;
};

TEST_F(SkillLauncherTest, LoadMessageGoesToTheChosenSession) {
    using nlohmann::json;
    // An empty list falls back to "main", and so do a session without a channel, a key that is the
    // number 7, a "sessions" value that is text, and a payload without "sessions". In the fourth
    // case the Telegram entry is passed over for its channel and the first webchat entry for its
    // missing key, which leaves "agent:main:main".
    const std::pair<json, std::string> cases[] = {
        {{{"sessions", json::array()}}, "main"},
        // Only chats of other channels: the guide never goes to one.
        {{{"sessions",
           {{{"sessionKey", "agent:main:telegram:1"}, {"channel", "telegram"}},
            {{"sessionKey", "agent:main:x"}, {"channel", "whatsapp"}}}}},
         "main"},
        {{{"sessions", {{{"sessionKey", "agent:main:telegram:1"}}}}}, "main"},
        {{{"sessions",
           {{{"sessionKey", "agent:main:telegram:1"}, {"channel", "telegram"}},
            {{"channel", "webchat"}},
            {{"sessionKey", "agent:main:main"}, {"channel", "webchat"}}}}},
         "agent:main:main"},
        {{{"sessions", {{{"sessionKey", 7}}}}}, "main"},
        {{{"sessions", "none"}}, "main"},
        {json::object(), "main"},
    };
    // Quotes and line breaks need escaping in JSON, so this guide shows that the message arrives
    // unchanged.
    const QString guide = "---\nname: 'Weekly \"Report\"'\n---\nLine 1\nLine 2";
    for (const auto& [payload, expected] : cases) {
        // A new gateway, record and launcher for each case keep frames and counts from one payload
        // out of the next.
        ScriptedGateway gateway(payload);
        DashboardRecord seen;
        const SkillLauncher launcher(optionsIn(root(), gateway.peer.port(), &seen));
        // The launch waits for replies that the peer sends from the main thread's event loop, so
        // running it on that thread could leave both sides waiting.
        qvtest::runOffMain(
            [&] { launcher.injectSkillViaWS("weekly", "Weekly \"Report\"", guide); });
        // The welcome script marks the end of the launch, after which the recorded frames can be
        // compared.
        ASSERT_TRUE(waitUntil([&] { return seen.scripts.size() == 1; })) << payload.dump();
        // The order matters: the list has to come before the send, because the session key in the
        // send is taken from it.
        EXPECT_EQ(gateway.methods(),
                  (std::vector<std::string>{"connect", "sessions.list", "sessions.send"}));
        const json* connect = gateway.sent("connect");
        EXPECT_EQ((*connect)["params"]["client"]["id"], "vantorix-control-ui");
        EXPECT_EQ((*connect)["params"]["auth"]["token"].get<std::string>().size(), 48u);
        const json* send = gateway.sent("sessions.send");
        // Stops here on null, since the lines below read through the pointer.
        ASSERT_NE(send, nullptr);
        EXPECT_EQ((*send)["params"]["sessionKey"], expected) << payload.dump();
        EXPECT_EQ((*send)["params"]["kind"], "systemEvent");
        EXPECT_EQ(QString::fromStdString((*send)["params"]["message"].get<std::string>()),
                  SkillLauncher::loadMessage("weekly", "Weekly \"Report\"", guide));
        EXPECT_EQ(seen.chatPageRequests, 1);
    }
    // "s" and "D" differ so that the test can tell where the skill's name goes and where its
    // display name goes.
    EXPECT_TRUE(SkillLauncher::loadMessage("s", "D", "G")
                    .startsWith("[SKILL_LOAD] s\n\n你现在已加载技能「D」。以下是该技能的完整指引"));
}

// The runtime stand-in with a bound Telegram chat and a linked WhatsApp account whose
// conversations are newer than the dashboard's own chat: the guide still goes to the latter.
TEST_F(SkillLauncherTest, TheGuideGoesToTheDashboardsChatNotToABoundChannelsChat) {
    const QString token = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef");
    // The gateway, the configuration file below and optionsIn() must all hold the same token, or
    // the handshake is refused.
    qvtest::RuntimeGateway gateway(qvtest::freePort(), token);
    const QString state = gateway.stateDir();
    writeFile(state + "/vantorix.json",
              QByteArray::fromStdString(nlohmann::json{
                  {"gateway",
                   {{"port", gateway.port()},
                    {"auth", {{"mode", "token"}, {"token", token.toStdString()}}}}},
                  {"channels",
                   {{"telegram", {{"enabled", true}, {"botToken", "1:x"}}},
                    {"whatsapp",
                     {{"enabled", true}}}}}}.dump()));
    writeFile(state + "/test-peers", "");
    // The ids here recur in the cases below: 42 is the Telegram sender and +15550001111 the
    // WhatsApp phone. They also end the session keys that are checked for stray guides.
    plant(state + "/credentials/telegram-allowFrom.json", R"({"allowFrom": ["42"]})");
    plant(state + "/credentials/whatsapp/default/creds.json", R"({"me": "+15550001111"})");
    ASSERT_TRUE(gateway.start());

    // Posts a message as if it came from the channel and returns the HTTP status. The request
    // blocks, so it runs off the main thread.
    const auto writeFrom = [&](const QString& route, const nlohmann::json& body) {
        qv::HttpRequest request;
        request.method = "POST";
        request.url =
            QUrl(QString("http://127.0.0.1:%1/__test__/%2/message").arg(gateway.port()).arg(route));
        request.body = QByteArray::fromStdString(body.dump());
        request.timeoutSeconds = 10;
        int status = 0;
        qvtest::runOffMain([&] { status = qv::HttpClient::send(request).status; });
        return status;
    };
    // Counts the guides stored in one session, using a connection of its own for each question.
    const auto history = [&](const std::string& key) {
        std::optional<nlohmann::json> reply;
        qvtest::runOffMain([&] {
            qv::GatewaySocket socket(gateway.port());
            socket.open();
            (void)socket.receiveJSONMessage(4000);
            if (socket.connect(qv::GatewayClientIdentity::appOnMain(), token, 8000).outcome ==
                qv::GatewayHandshake::Outcome::authenticated)
                reply = socket.request("chat.history", {{"sessionKey", key}}, 5000);
            socket.close();
        });
        // A failed connection also gives 0. The check on the dashboard's own chat expects at least
        // 1, so it would expose that.
        int guides = 0;
        if (reply)
            for (const auto& message : (*reply)["payload"]["messages"])
                guides += message.value("kind", "") == "systemEvent" ? 1 : 0;
        return guides;
    };
    struct Case {
        const char* what;
        QString route;
        nlohmann::json body;
    };
    const Case cases[] = {
        {"a Telegram message after the dashboard's chat",
         "telegram",
         {{"userId", "42"}, {"text", "hi"}}},
        {"a WhatsApp message after that", "whatsapp", {{"phone", "+15550001111"}, {"text", "hi"}}},
    };
    // Both cases share one gateway and session, so guides add up: 1 after the Telegram case and 2
    // after the WhatsApp case.
    int loaded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each conversation is newer than the dashboard's chat by at least a tick of the clock.
        QThread::msleep(5);
        // Unless the message is accepted, the channel's chat is not the newest one and the case
        // would prove nothing.
        ASSERT_EQ(writeFrom(c.route, c.body), 200);
        DashboardRecord seen;
        const SkillLauncher launcher(optionsIn(root(), gateway.port(), &seen));
        qvtest::runOffMain([&] { launcher.injectSkillViaWS("minutes", "Minutes", "guide"); });
        ++loaded;
        EXPECT_EQ(history("agent:main:main"), loaded);
        EXPECT_EQ(history("agent:main:telegram:42"), 0);
        EXPECT_EQ(history("agent:main:whatsapp:+15550001111"), 0);
    }
}

TEST_F(SkillLauncherTest, RefusedHandshakeEndsTheLaunchWithoutAWelcome) {
    LogLines log;
    // The false makes the peer answer "connect" with ok set to false.
    ScriptedGateway gateway(nlohmann::json::object(), false);
    const SkillLauncher launcher(optionsIn(root(), gateway.peer.port(), &record));
    qvtest::runOffMain([&] { launcher.injectSkillViaWS("s", "S", "guide"); });
    // Lets queued work run first, so that a welcome still on its way would be caught by the checks
    // below.
    QCoreApplication::processEvents();
    // After the refusal neither the session list nor the guide may be sent.
    EXPECT_EQ(gateway.methods(), std::vector<std::string>{"connect"});
    EXPECT_EQ(log.count("[SkillLauncher] connect failed"), 1);
    EXPECT_EQ(record.chatPageRequests, 0);
    EXPECT_TRUE(record.scripts.isEmpty());
}

// The page script against a real page in the web engine.
class WelcomeScript : public ::testing::Test {
protected:
    void SetUp() override { qv::Clock::shared().setScale(0.01); }
    void TearDown() override { qv::Clock::shared().setScale(1.0); }

    // Tells that loading ended within the limit, not that it succeeded, as the signal's own flag
    // is ignored.
    bool loadHtml(const QString& html) {
        bool done = false;
        QObject::connect(view.page(), &QWebEnginePage::loadFinished, [&](bool) { done = true; });
        // The HTML is handed over directly and the URL only gives the page an address, so no
        // server is needed.
        view.setHtml(html, QUrl("http://127.0.0.1/"));
        return waitUntil([&] { return done; });
    }
    QVariant eval(const QString& script) {
        // Shared, not captured by reference: an answer that comes after the wait gave up
        // must not write into a frame that is gone.
        const auto result = std::make_shared<std::optional<QVariant>>();
        // This world shares the document with the page but not its script variables, so checks go
        // through the DOM. launcherOnView() uses the same world.
        view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                                   [result](const QVariant& value) { *result = value; });
        EXPECT_TRUE(waitUntil([&] { return result->has_value(); }));
        // Without an answer the result is an invalid variant, and the expectation above has
        // already failed the test.
        return result->value_or(QVariant());
    }
    // Connects a launcher to the real page and counts each script it runs. Both the counter and
    // this fixture must outlive the launcher.
    SkillLauncher launcherOnView(int* evaluations) {
        SkillLauncher::Options options;
        options.dashboard.evaluate =
            [this, evaluations](const QString& script, std::function<void(const QVariant&)> done) {
                ++*evaluations;
                view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                                           [done](const QVariant& value) { done(value); });
            };
        return SkillLauncher(options);
    }

    // Declared before the view because members are destroyed in reverse order, and a profile must
    // outlive the pages that use it.
    QWebEngineProfile profile;
    QWebEngineView view{&profile};
};

TEST_F(WelcomeScript, TextReachesTheInputUnchanged) {
    // These hold characters that could end or change a script's string literal: quotes,
    // backslashes, line ends, U+2028 and a closing script tag. In the second text a backslash
    // followed by n must stay two characters.
    const QString texts[] = {
        SkillLauncher::welcomeText("it's"),
        SkillLauncher::welcomeText("back\\slash \\n"),
        SkillLauncher::welcomeText("two\nlines\n"),
        // A bare carriage return would end a hand-escaped string literal.
        SkillLauncher::welcomeText("cr\rhere"),
        SkillLauncher::welcomeText("</script><b>x</b> \"q\" 🎉 \u2028"),
        SkillLauncher::welcomeText(""),
    };
    // The first page has both kinds of input, so it also shows that the textarea is preferred.
    const std::pair<QString, QString> pages[] = {
        {"<textarea placeholder='m'></textarea><div contenteditable='true'></div>", "textarea"},
        {"<div contenteditable='true'></div>", "contenteditable"},
    };
    for (const auto& [html, kind] : pages) {
        ASSERT_TRUE(loadHtml("<html><body>" + html +
                             "<script>window.events=[];document.addEventListener('input',"
                             "()=>events.push('input'));document.addEventListener('change',"
                             "()=>events.push('change'));</script></body></html>"));
        // All texts go into the same page in turn, so each must replace the one before it and not
        // be appended.
        for (const QString& text : texts) {
            EXPECT_EQ(eval(SkillLauncher::welcomeScript(text)).toString(), kind);
            const QString read = kind == "textarea"
                                     ? "document.querySelector('textarea').value"
                                     : "document.querySelector('[contenteditable]').innerText";
            // Both inputs read line ends back as line feeds.
            EXPECT_EQ(eval(read).toString(), QString(text).replace('\r', '\n'))
                << kind << " " << text;
        }
        // The script must also leave the focus on the input it filled.
        EXPECT_EQ(eval("document.activeElement.tagName").toString(),
                  kind == "textarea" ? "TEXTAREA" : "DIV");
    }
    EXPECT_EQ(SkillLauncher::welcomeText("周报"), "我想使用「周报」技能");
}

TEST_F(WelcomeScript, PageWithoutAnInputGetsEightAttemptsThenGivesUp) {
    LogLines log;
    ASSERT_TRUE(loadHtml("<html><body><p>no input</p></body></html>"));
    int evaluations = 0;
    const SkillLauncher launcher = launcherOnView(&evaluations);
    // Starts at attempt 1 of 8 with a base delay of 300 ms. The log line checked below gives 2100
    // ms before attempt 8, which is 7 times 300.
    launcher.injectWelcomeMessage("hi", 1, 8, 300);
    ASSERT_TRUE(waitUntil([&] {
        return log.count("[SkillLauncher] ⚠️ failed to inject after 8 attempts, giving up") ==
               1;
    }));
    EXPECT_EQ(evaluations, 8);
    EXPECT_EQ(log.count("[SkillLauncher] input inject result (attempt 8): not_found"), 1);
    EXPECT_EQ(log.count("[SkillLauncher] textarea not ready, will retry in 2100ms (attempt 8/8)"),
              1);

    // A page whose input appears later: the next attempt finds it and stops.
    ASSERT_TRUE(loadHtml("<html><body><script>setTimeout(()=>document.body.innerHTML="
                         "'<textarea></textarea>',600)</script></body></html>"));
    // The launcher still points to this counter, so resetting it starts a new count for the second
    // page.
    evaluations = 0;
    // The page adds its input after 600 ms of browser time, which the scale does not change. With
    // delays cut to a hundredth, all attempts could be used up before then.
    qv::Clock::shared().setScale(1.0);
    launcher.injectWelcomeMessage("later", 1, 8, 300);
    // The log still holds the first page's lines. Those end in "not_found", so the pattern's
    // ending leaves them out.
    ASSERT_TRUE(waitUntil([&] {
        return log.all().filter(QRegularExpression("input inject result .*: textarea$")).size() ==
               1;
    }));
    const int found = evaluations;
    // The first attempt comes before the input exists, so success takes at least two.
    EXPECT_GE(found, 2);
    QElapsedTimer pause;
    pause.start();
    // Used as a pause, so its result does not matter. It keeps the event loop running, which a
    // plain sleep would not, and so gives an unwanted attempt the chance to show up.
    waitUntil([&] { return pause.elapsed() > 1500; }, 3000);
    EXPECT_EQ(evaluations, found) << "attempts go on after the input was filled";
    EXPECT_EQ(eval("document.querySelector('textarea').value").toString(), "later");
}

// The whole road from the URL route, with the product's launcher, the dashboard library and
// the runtime stand-in on the gateway's port.
TEST(SkillLaunchFromRoute, LoadsTheBundledSkillIntoTheChatPage) {
    // The shared launcher takes no options here, so the test cannot move it to a free port and is
    // skipped when this one is taken.
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qv::Clock::shared().setScale(0.05);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    std::vector<qv::AlertSpec> alerts;
    qv::Alerts::setResponder([&](const qv::AlertSpec& alert) {
        alerts.push_back(alert);
        return 0;
    });
    LogLines log;
    qv::LaunchSteps steps;
    steps.launchSkill = [](const QString& name) { SkillLauncher::shared().launch(name); };
    qv::AppDelegate app(steps);

    // Sent before any gateway is started: a missing skill has to end in the alert alone.
    app.handleURL(QUrl("quorvane://skill/use/no-such-skill"));
    ASSERT_TRUE(waitUntil([&] { return alerts.size() == 1; }));
    EXPECT_EQ(alerts[0].informativeText, "找不到技能「no-such-skill」，请确认已正确安装。");
    EXPECT_FALSE(qv::Dashboard::isRunning()) << "a missing skill never opens the dashboard";

    // Uses the product's own token, so that the launcher's handshake is accepted.
    qvtest::RuntimeGateway gateway(8789, qv::Paths::mainToken());
    ASSERT_TRUE(gateway.start());
    // Expected values come from the bundled guide itself, so editing that guide does not break the
    // test.
    const QString guide = QString::fromUtf8(readFile(
        qv::Bundle::resourcesDir() + "/workspace-templates/skills/meeting-minutes/SKILL.md"));
    ASSERT_FALSE(guide.isEmpty());
    const auto frontMatter = SkillLauncher::parseFrontMatter(guide);
    // A guide without a name in its front matter is shown under its folder name.
    const QString displayName =
        frontMatter.count("name") ? frontMatter.at("name") : "meeting-minutes";

    app.handleURL(QUrl("quorvane://skill/use/meeting-minutes"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return log.count("[SkillLauncher] skill 'meeting-minutes' injected successfully") == 1;
        },
        60000));
    ASSERT_TRUE(qv::Dashboard::isRunning());
    QString inputText;
    // Asks the page again until the text matches, since an early answer may still show an empty
    // input or find no page script result.
    ASSERT_TRUE(waitUntil(
        [&] {
            bool answered = false;
            qv::Dashboard::evaluateJavaScript("document.querySelector('textarea').value",
                                              [&](const QVariant& value) {
                                                  inputText = value.toString();
                                                  answered = true;
                                              });
            waitUntil([&] { return answered; }, 5000);
            return inputText == SkillLauncher::welcomeText(displayName);
        },
        20000))
        << inputText;
    EXPECT_EQ(log.count("[SkillLauncher] target session: agent:main:main"), 1);

    // The gateway holds the guide as a system event of that session.
    std::optional<nlohmann::json> history;
    qvtest::runOffMain([&] {
        qv::GatewaySocket socket(8789);
        socket.open();
        (void)socket.receiveJSONMessage(4000);
        if (socket.connect(qv::GatewayClientIdentity::appOnMain(), qv::Paths::mainToken(), 8000)
                .outcome == qv::GatewayHandshake::Outcome::authenticated)
            history = socket.request("chat.history", {{"sessionKey", "agent:main:main"}}, 5000);
        socket.close();
    });
    ASSERT_TRUE(history.has_value());
    // The full text is compared as well as the kind, so a shortened or altered guide does not
    // count as loaded.
    bool loaded = false;
    for (const auto& message : (*history)["payload"]["messages"])
        loaded = loaded || (message.value("kind", "") == "systemEvent" &&
                            QString::fromStdString(message.value("text", "")) ==
                                SkillLauncher::loadMessage("meeting-minutes", displayName, guide));
    EXPECT_TRUE(loaded);

    // Goes through every line collected since the start, including those of the launch that
    // failed.
    for (const QString& line : log.all())
        EXPECT_FALSE(line.contains(qv::Paths::mainToken())) << "the token reached the log";
    // The responder refers to the local alert list, so it is removed before that list goes out of
    // scope.
    qv::Alerts::setResponder({});
    qv::Dashboard::release();
    qv::Clock::shared().setScale(1.0);
}

} // namespace
