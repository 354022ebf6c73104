#include "account/LoginCallbackServer.h"
#include "app/Paths.h"
#include "platform/Clock.h"
#include "support/fake_browser.h"
#include "support/log_lines.h"
#include "support/main_thread_watch.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <unistd.h>

using qv::LoginCallbackServer;

namespace {

// The login page's site, before anything reads the deployment settings; nothing is fetched.
class WebSite : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QUORVANE_WEB_BASE_URL"))
            qputenv("QUORVANE_WEB_BASE_URL", "http://127.0.0.1:9");
    }
};
const auto* const kWebSite = ::testing::AddGlobalTestEnvironment(new WebSite);

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

QByteArray get(const QString& target, const QString& host) {
    return ("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n").toUtf8();
}

// The Location of a redirect; empty for any other answer.
QUrl locationOf(const QByteArray& answer) {
    if (!answer.startsWith("HTTP/1.1 303 See Other\r\n"))
        return {};
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    for (const QByteArray& line : (headEnd < 0 ? answer : answer.left(headEnd)).split('\n')) {
        if (line.toLower().startsWith("location: "))
            return QUrl::fromEncoded(line.mid(10).trimmed(), QUrl::StrictMode);
    }
    return {};
}

// The state a login page's callback carries.
QString stateOf(const QUrl& loginPage) {
    const QUrl callback(QUrlQuery(loginPage).queryItemValue("callback", QUrl::FullyDecoded));
    EXPECT_EQ(callback.path(), "/auth/callback");
    return QUrlQuery(callback).queryItemValue("state");
}

// Another user of the machine (uid 65534) running a program; only root can play one.
bool canPlayAnotherUser() {
    return ::geteuid() == 0 && QFile::exists("/usr/bin/setpriv");
}

std::unique_ptr<QProcess> startAsOtherUser(const QStringList& command,
                                           const QProcessEnvironment& env = {}) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = env;
    environment.insert("PATH", "/usr/bin:/bin");
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory("/");
    process->start("/usr/bin/setpriv",
                   QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + command);
    process->waitForStarted(5000);
    return process;
}

void end(QProcess& process) {
    process.kill();
    process.waitForFinished(5000);
}

struct Fixture {
    QList<QPair<QString, QString>> saved;
    QList<QUrl> opened;
    int activations = 0;
    std::unique_ptr<LoginCallbackServer> server;

    Fixture() {
        LoginCallbackServer::Hooks hooks;
        hooks.saveCredentials = [this](const QString& user, const QString& key) {
            saved.append({user, key});
            return true;
        };
        hooks.activateApplication = [this] { ++activations; };
        hooks.openBrowser = [this](const QUrl& url) { opened << url; };
        server = std::make_unique<LoginCallbackServer>(hooks, 0);
        server->start();
    }

    QString host() const { return "127.0.0.1:" + QString::number(server->port()); }

    // Opens the login page and returns the address the browser was given.
    QUrl openLoginPage() {
        EXPECT_EQ(server->openLoginPage(), LoginCallbackServer::OpenOutcome::opened);
        EXPECT_FALSE(opened.isEmpty());
        return opened.isEmpty() ? QUrl() : opened.last();
    }

    // Opens the login page, follows its start address and returns the state.
    QString startLogin() { return stateOf(follow(openLoginPage())); }

    // Where a start address sends the browser; empty when it is refused.
    QUrl follow(const QUrl& start) { return locationOf(exchange({get(start.path(), host())})); }

    // Sends the parts with a pause between them; returns everything the listener answered.
    QByteArray exchange(const QList<QByteArray>& parts, int pauseMs = 30) {
        QTcpSocket socket;
        // A connection the listener closes at once may be seen closed before it is seen
        // connected: the signal says it was made.
        bool connected = false;
        QObject::connect(&socket, &QTcpSocket::connected, [&] { connected = true; });
        socket.connectToHost("127.0.0.1", server->port());
        spinUntil([&] { return connected || socket.state() == QAbstractSocket::UnconnectedState; });
        if (!connected)
            return "not connected";
        for (const QByteArray& part : parts) {
            socket.write(part);
            socket.flush();
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < pauseMs)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QByteArray answer;
        spinUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        return answer + socket.readAll();
    }

    QByteArray callback(const QString& state, const QString& key) {
        return exchange({get("/auth/callback?state=" + state + "&apikey=" + key, host())});
    }
};

TEST(LoginCallbackServer, TheBrowserGetsAOneTimeStartAddressThatLeadsToTheLoginPage) {
    Fixture f;
    // Taken port: the listener cannot start, so no page is opened.
    LoginCallbackServer::Hooks hooks;
    QList<QUrl> opened;
    hooks.openBrowser = [&](const QUrl& url) { opened << url; };
    LoginCallbackServer clash(hooks, f.server->port());
    EXPECT_EQ(clash.openLoginPage(), LoginCallbackServer::OpenOutcome::notListening);
    EXPECT_EQ(clash.openThroughStartAddress(QUrl("http://web.test/plan.html?apiKey=k")),
              LoginCallbackServer::OpenOutcome::notListening);
    EXPECT_FALSE(clash.isListening());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(clash.pendingLogins(), 0u);

    const QUrl first = f.openLoginPage();
    const QUrl second = f.openLoginPage();
    for (const QUrl& start : {first, second}) {
        EXPECT_TRUE(start.toString().startsWith(f.server->startAddressPrefix()))
            << start.toString();
        EXPECT_FALSE(start.hasQuery());
    }
    EXPECT_NE(first, second);
    const QByteArray answer = f.exchange({get(second.path(), f.host())});
    const QUrl login = locationOf(answer);
    ASSERT_TRUE(login.isValid()) << answer.toStdString();
    // Nothing keeps the address: no cache, no referrer.
    EXPECT_TRUE(answer.contains("\r\nCache-Control: no-store\r\n"));
    EXPECT_TRUE(answer.contains("\r\nReferrer-Policy: no-referrer\r\n"));
    EXPECT_EQ(login.adjusted(QUrl::RemoveQuery).toString(),
              qv::Paths::webBaseURL() + "/login.html");
    // The callback is one query value of the login page: its "&" and "=" are escaped.
    EXPECT_TRUE(login.toEncoded().contains("%3Fstate%3D") ||
                login.toEncoded().contains("?state%3D"));
    const QString state = stateOf(login);
    EXPECT_GE(state.size(), 40);
    EXPECT_FALSE(second.toEncoded().contains(state.toLatin1()));

    // Once only: the second GET is refused and changes nothing.
    EXPECT_TRUE(f.exchange({get(second.path(), f.host())}).startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(f.exchange({get("/auth/start/guess", f.host())}).startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(stateOf(f.follow(first)) != state);
    EXPECT_EQ(f.server->pendingLogins(), 2u);

    // Another page whose address carries a secret goes the same way; only http and https.
    const QUrl plan("http://web.test/plan.html?apiKey=sk-a%2Bb%26c%3Dd");
    EXPECT_EQ(f.server->openThroughStartAddress(plan), LoginCallbackServer::OpenOutcome::opened);
    EXPECT_FALSE(f.opened.last().toEncoded().contains("sk-a"));
    EXPECT_EQ(f.follow(f.opened.last()), plan);
    const int before = f.opened.size();
    f.server->openThroughStartAddress(QUrl("file:///etc/passwd"));
    f.server->openThroughStartAddress(QUrl("javascript:alert(1)"));
    EXPECT_EQ(f.opened.size(), before);
}

TEST(LoginCallbackServer, AcceptsOnlyTheCallbackWithItsState) {
    Fixture f;
    const QString host = f.host();
    struct Case {
        const char* name;
        std::function<QByteArray(const QString& state)> request;
    };
    const Case cases[] = {
        {"missing key",
         [&](const QString& s) { return get("/auth/callback?state=" + s + "&username=x", host); }},
        {"wrong state",
         [&](const QString&) { return get("/auth/callback?state=nope&apikey=sk-1", host); }},
        {"missing state", [&](const QString&) { return get("/auth/callback?apikey=sk-1", host); }},
        {"wrong host",
         [&](const QString& s) {
             return get("/auth/callback?state=" + s + "&apikey=sk-1", "attacker.example:80");
         }},
        {"wrong path",
         [&](const QString& s) { return get("/?state=" + s + "&apikey=sk-1", host); }},
        {"the state as a start address",
         [&](const QString& s) { return get("/auth/start/" + s, host); }},
        {"a POST",
         [&](const QString& s) {
             return ("POST /auth/callback?state=" + s + "&apikey=sk-1 HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: 0\r\n\r\n")
                 .toUtf8();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = f.exchange({c.request(f.startLogin())});
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n"))
            << answer.left(60).toStdString();
    }
    EXPECT_EQ(f.saved.size(), 0);
    EXPECT_EQ(f.activations, 0);

    const QString fresh = f.startLogin();
    const QByteArray ok =
        get("/auth/callback?state=" + fresh + "&apikey=sk-1&username=a%3Cb", host);
    QByteArray answer = f.exchange({ok.left(10), ok.mid(10)});
    ASSERT_TRUE(answer.startsWith("HTTP/1.1 200 OK\r\n")) << answer.left(60).toStdString();
    EXPECT_TRUE(answer.contains("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_TRUE(answer.contains("Connection: close\r\n"));
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    EXPECT_TRUE(answer.contains("Content-Length: " + QByteArray::number(body.size()) + "\r\n"));
    EXPECT_TRUE(body.contains("欢迎，a&lt;b！"));
    EXPECT_FALSE(body.contains("a<b"));
    // The credentials reach the main thread.
    ASSERT_TRUE(spinUntil([&] { return f.activations == 1; }));
    ASSERT_EQ(f.saved.size(), 1);
    EXPECT_EQ(f.saved[0], (QPair<QString, QString>{"a<b", "sk-1"}));

    // Replaying the same callback finds its state used up.
    answer = f.exchange({ok});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400"));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.saved.size(), 1);
}

// Every browser asks the success page's site for its icon: "not found", and no line in the log
// that reads like a refused sign-in.
TEST(LoginCallbackServer, TheBrowsersIconRequestIsNotFoundAndNoRefusal) {
    Fixture f;
    qvtest::LogLines log;
    const QByteArray answer = f.exchange({get("/favicon.ico", f.host())});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 404 Not Found\r\n")) << answer.toStdString();
    EXPECT_TRUE(answer.contains("Content-Length: 0\r\n")) << answer.toStdString();
    EXPECT_EQ(log.all(), QString());
    EXPECT_TRUE(f.saved.isEmpty());
    EXPECT_EQ(f.activations, 0);
}

TEST(LoginCallbackServer, OversizedAndIdleRequestsAreRefused) {
    Fixture f;
    const QString state = f.startLogin();
    const QByteArray huge = "GET /auth/callback?state=" + state.toUtf8() +
                            "&apikey=k&x=" + QByteArray(20000, 'a') +
                            " HTTP/1.1\r\nHost: " + f.host().toUtf8() + "\r\n\r\n";
    EXPECT_TRUE(f.exchange({huge}).startsWith("HTTP/1.1 400"));
    // The whole request's 10 s are a twentieth for the two connections that send too little.
    qv::Clock::shared().setDeadlineScale(0.05);
    QElapsedTimer timer;
    timer.start();
    const QByteArray idle = f.exchange({"GET /auth/callback?state="}, 0);
    EXPECT_TRUE(idle.startsWith("HTTP/1.1 400")) << idle.toStdString();
    EXPECT_LT(timer.elapsed(), 8000) << "the request's time-out was not the one asked for";
    // A connection opened ahead of a request that never came (a browser's) is closed without
    // an answer, which the browser would take for the answer to a request sent on it.
    EXPECT_EQ(f.exchange({}, 0), QByteArray());
    qv::Clock::shared().setDeadlineScale(1);
    EXPECT_TRUE(f.saved.isEmpty());
    // The state was not used by either, and the listener still serves.
    EXPECT_TRUE(f.callback(state, "sk-9").startsWith("HTTP/1.1 200"));
}

TEST(LoginCallbackServer, PendingLoginsExpireAndASignInForgetsTheOthers) {
    Fixture f;
    // Opened with the lifetime shortened through the clock: once it has passed, both the
    // start address and the state are refused.
    qv::Clock::shared().setScale(0.001);
    const QUrl lateStart = f.openLoginPage();
    const QUrl lateUnused = f.openLoginPage();
    qv::Clock::shared().setScale(1);
    const QString late = stateOf(f.follow(lateStart));
    ASSERT_TRUE(spinUntil([&] { return f.server->pendingLogins() == 0; }));
    EXPECT_TRUE(f.follow(lateUnused).isEmpty());
    EXPECT_TRUE(f.callback(late, "sk-late").startsWith("HTTP/1.1 400"));

    // Three logins opened; one signs in, and the other two no longer can, neither by their
    // state nor by a start address not yet used.
    const QString first = f.startLogin();
    const QString second = f.startLogin();
    const QUrl thirdStart = f.openLoginPage();
    EXPECT_EQ(f.server->pendingLogins(), 3u);
    EXPECT_TRUE(f.callback(second, "sk-2").startsWith("HTTP/1.1 200"));
    EXPECT_EQ(f.server->pendingLogins(), 0u);
    EXPECT_TRUE(f.callback(first, "sk-x").startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(f.follow(thirdStart).isEmpty());
    ASSERT_TRUE(spinUntil([&] { return f.saved.size() == 1; }));
    EXPECT_EQ(f.saved[0].second, "sk-2");
}

TEST(LoginCallbackServer, AUsersOpenConnectionsAreBounded) {
    Fixture f;
    const QString state = f.startLogin();
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < LoginCallbackServer::kMaxConnectionsPerUser; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost("127.0.0.1", f.server->port());
        ASSERT_TRUE(held.back()->waitForConnected(5000));
        held.back()->write("G");
        held.back()->flush();
    }
    // One more of the same user is closed unanswered, and the state stays usable.
    ASSERT_TRUE(spinUntil([&] {
        return f.exchange({get("/auth/callback?state=" + state + "&apikey=sk-1", f.host())})
            .isEmpty();
    }));
    EXPECT_TRUE(f.saved.isEmpty());
    // A slot given back serves again.
    held.pop_back();
    QByteArray answer;
    ASSERT_TRUE(spinUntil([&] {
        answer = f.callback(state, "sk-1");
        return !answer.isEmpty();
    }));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(40).toStdString();
}

TEST(LoginCallbackServer, AnotherUsersConnectionsAreClosedUnread) {
    if (!canPlayAnotherUser())
        GTEST_SKIP() << "playing another user needs root and setpriv";
    Fixture f;
    const QString state = f.startLogin();
    // Another user sends a complete callback with the pending state and reads the reply;
    // then sends it again and again, each time closing at once, so the listener meets
    // connections whose owner is gone by the time it looks; then it holds 40 one-byte
    // connections, more than the listener has slots for a user.
    const QString script = R"(trap '' PIPE
exec 3<>/dev/tcp/127.0.0.1/$PORT || exit 3
printf 'GET /auth/callback?state=%s&apikey=sk-other HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$STATE" "$PORT" >&3
reply=$(timeout 5 cat <&3 2>/dev/null)
echo "reply:${#reply}"
exec 3<&-
for i in $(seq 500); do
  exec 3<>/dev/tcp/127.0.0.1/$PORT && printf 'GET /auth/callback?state=%s&apikey=sk-closed HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$STATE" "$PORT" >&3
  exec 3<&-
done
for i in $(seq 40); do exec {fd}<>/dev/tcp/127.0.0.1/$PORT && printf G >&$fd 2>/dev/null; done
echo held
read -r _ || true
)";
    QProcessEnvironment env;
    env.insert("PORT", QString::number(f.server->port()));
    env.insert("STATE", state);
    const auto other = startAsOtherUser({"/bin/bash", "-c", script}, env);
    QByteArray out;
    ASSERT_TRUE(spinUntil(
        [&] {
            out += other->readAllStandardOutput();
            return out.contains("held\n") || other->state() == QProcess::NotRunning;
        },
        20000));
    ASSERT_TRUE(out.contains("held\n"))
        << out.toStdString() << other->readAllStandardError().toStdString();
    // Closed without an answer: the request was never read.
    EXPECT_TRUE(out.contains("reply:0\n")) << out.toStdString();

    // The user's own callback gets through while the other user's connections are held; the
    // listener takes connections in order, so it has met all of the other user's by then.
    const QByteArray answer = f.callback(state, "sk-mine");
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(40).toStdString();
    ASSERT_TRUE(spinUntil([&] { return !f.saved.isEmpty(); }));
    ASSERT_EQ(f.saved.size(), 1);
    EXPECT_EQ(f.saved[0].second, "sk-mine");
    end(*other);
}

TEST(LoginCallbackServer, AFloodOfAnotherUsersConnectionsHoldsNeitherTheMainThreadNorTheSignIn) {
    if (!canPlayAnotherUser() || !QFile::exists("/usr/bin/node"))
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    qv::Clock::shared().setScale(0.05);
    Fixture f;
    const QString state = f.startLogin();
    // 40 connections held, each opened again as soon as the listener closes it.
    const QString flood = R"(
const net = require('net');
const port = Number(process.argv[1]);
let opened = 0;
function open() {
  const s = net.connect(port, '127.0.0.1', () => { opened++; s.write('G'); });
  s.on('error', () => {});
  s.on('close', () => setImmediate(open));
}
for (let i = 0; i < 40; i++) open();
setInterval(() => process.stdout.write(opened + '\n'), 20);
setTimeout(() => process.exit(0), 120000);
)";
    const auto other =
        startAsOtherUser({"/usr/bin/node", "-e", flood, QString::number(f.server->port())});
    int opened = 0;
    const auto openedSoFar = [&] {
        const QList<QByteArray> lines = other->readAllStandardOutput().split('\n');
        for (const QByteArray& line : lines) {
            if (!line.isEmpty())
                opened = line.toInt();
        }
        return opened;
    };
    // The flood is on once the listener has closed many of them.
    ASSERT_TRUE(spinUntil([&] { return openedSoFar() >= 400; }, 30000)) << opened;

    // Meanwhile the main thread turns: a 10-ms timer never waits 100 ms.
    qvtest::MainThreadWatch watch;
    const int before = openedSoFar();

    // The user's own sign-in completes, and the whole-request time-out still fires for an
    // own connection that never sends a whole request.
    QTcpSocket idle;
    idle.connectToHost("127.0.0.1", f.server->port());
    ASSERT_TRUE(spinUntil([&] { return idle.state() == QAbstractSocket::ConnectedState; }));
    idle.write("GET /auth/callback?state=");
    QElapsedTimer took;
    took.start();
    const QByteArray answer = f.callback(state, "sk-mine");
    const qint64 signInMs = took.elapsed();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(40).toStdString();
    EXPECT_TRUE(spinUntil([&] { return f.saved.size() == 1; }));
    QByteArray timedOut;
    // At the request's own time-out: ten seconds.
    EXPECT_TRUE(spinUntil(
        [&] {
            timedOut += idle.readAll();
            return idle.state() == QAbstractSocket::UnconnectedState;
        },
        60000))
        << "the connection that sent half a request was still open after a minute";
    EXPECT_TRUE((timedOut + idle.readAll()).startsWith("HTTP/1.1 400")) << timedOut.toStdString();
    // Still flooding all along.
    EXPECT_TRUE(spinUntil([&] { return openedSoFar() >= before + 100; }, 30000));
    watch.stop();
    const qint64 longestGap = watch.longestStillMs();
    EXPECT_LT(longestGap, 100) << "the main thread stood still that long (ms)";
    std::cout << "sign-in under the flood: " << signInMs << " ms, longest main-thread gap "
              << longestGap << " ms, " << openedSoFar() - before << " connections meanwhile\n";
    end(*other);
    qv::Clock::shared().setScale(1);
}

TEST(LoginCallbackServer, AStartAddressServesOnlyTheUsersOwnSockets) {
    if (!canPlayAnotherUser() || !QFile::exists("/usr/bin/curl"))
        GTEST_SKIP() << "playing another user needs root, setpriv and curl";
    Fixture f;
    const QUrl start = f.openLoginPage();
    // Another user asks first: closed unread, and the address is not used up by it.
    const auto other = startAsOtherUser(
        {"/usr/bin/curl", "--noproxy", "*", "-s", "-D", "-", "-o", "/dev/null", start.toString()});
    ASSERT_TRUE(other->waitForFinished(15000));
    EXPECT_NE(other->exitCode(), 0);
    EXPECT_EQ(other->readAllStandardOutput(), QByteArray());
    const QString state = stateOf(f.follow(start));
    EXPECT_GE(state.size(), 40);
    EXPECT_TRUE(f.follow(start).isEmpty());
}

TEST(LoginCallbackServer, ABrowserThatOpensNoFileIsGivenNothingUsableOnItsCommandLine) {
    // The real opener: the desktop's URL handler runs BROWSER, which stays alive.
    qvtest::FakeBrowser browser;
    QList<QString> keys;
    LoginCallbackServer::Hooks hooks;
    hooks.saveCredentials = [&](const QString&, const QString& key) {
        keys << key;
        return true;
    };
    hooks.openBrowser = &qv::openWithDefaultBrowser;
    LoginCallbackServer server(hooks, 0);
    server.start();
    ASSERT_EQ(server.openLoginPage(), LoginCallbackServer::OpenOutcome::opened);
    const QString key = "sk-recharge-5c1e9a7b";
    ASSERT_EQ(server.openThroughStartAddress(
                  QUrl("http://web.test/plan.html?apiKey=" + key, QUrl::StrictMode)),
              LoginCallbackServer::OpenOutcome::opened);
    ASSERT_TRUE(browser.waitForAnswers(2));
    const QStringList given = browser.runs();
    ASSERT_EQ(given.size(), 2);
    for (const QString& address : given)
        EXPECT_TRUE(address.startsWith(server.startAddressPrefix())) << address;
    // The browser, given the address alone, reached both pages.
    QUrl login;
    QUrl plan;
    for (QByteArray answer : browser.answers()) {
        const QUrl location = locationOf(answer.replace("\n", "\r\n"));
        (location.path().endsWith("/plan.html") ? plan : login) = location;
    }
    const QString state = stateOf(login);
    ASSERT_GE(state.size(), 40) << login.toString().toStdString();
    EXPECT_EQ(QUrlQuery(plan).queryItemValue("apiKey"), key);

    // Every process's command line is open to every local user: none names the state or
    // the key, while the browser still runs with the start addresses on its own.
    EXPECT_EQ(qvtest::processesWhoseCommandLineHolds(state.toLatin1()), QStringList());
    EXPECT_EQ(qvtest::processesWhoseCommandLineHolds(key.toLatin1()), QStringList());
    EXPECT_FALSE(qvtest::processesWhoseCommandLineHolds(given[0].toLatin1()).isEmpty());
}

} // namespace
