#include "account/LoginCallbackServer.h"
#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/PrivatePage.h"
#include "support/fake_browser.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

bool spinUntil(const std::function<bool()>& done, int ms = 5000) {
    return qvtest::waitUntil(done, ms);
}

// The address a private page sends the browser to.
QUrl redirectTarget(const QUrl& page) {
    const QString html = QString::fromUtf8(qvtest::readFile(page.toLocalFile()));
    const auto match = QRegularExpression("content=\"0; url=([^\"]*)\"").match(html);
    QString address = match.captured(1);
    address.replace("&#39;", "'").replace("&quot;", "\"").replace("&lt;", "<");
    address.replace("&gt;", ">").replace("&amp;", "&");
    return QUrl::fromEncoded(address.toLatin1());
}

QStringList pagesOnDisk() {
    return QDir(qv::PrivatePage::folder()).entryList({"page-*.html"}, QDir::Files);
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

    // Opens the login page and returns the state its callback carries.
    QString openLoginPage() {
        EXPECT_EQ(server->openLoginPage(), LoginCallbackServer::OpenOutcome::opened);
        EXPECT_FALSE(opened.isEmpty());
        const QUrl callback(QUrlQuery(redirectTarget(opened.last()))
                                .queryItemValue("callback", QUrl::FullyDecoded));
        EXPECT_EQ(callback.path(), "/auth/callback");
        return QUrlQuery(callback).queryItemValue("state");
    }

    QString host() const { return "127.0.0.1:" + QString::number(server->port()); }

    // Sends the parts with a pause between them; returns everything the listener answered.
    QByteArray exchange(const QList<QByteArray>& parts, int pauseMs = 30) {
        QTcpSocket socket;
        socket.connectToHost("127.0.0.1", server->port());
        if (!spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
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
};

QByteArray get(const QString& target, const QString& host) {
    return ("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n").toUtf8();
}

TEST(LoginCallbackServer, OpensTheLoginPageOnlyWhileListening) {
    Fixture f;
    // Taken port: the listener cannot start, so no page is opened.
    LoginCallbackServer first({}, 0);
    first.start();
    ASSERT_TRUE(first.isListening());
    LoginCallbackServer::Hooks hooks;
    QList<QUrl> opened;
    hooks.openBrowser = [&](const QUrl& url) { opened << url; };
    LoginCallbackServer clash(hooks, first.port());
    EXPECT_EQ(clash.openLoginPage(), LoginCallbackServer::OpenOutcome::notListening);
    EXPECT_FALSE(clash.isListening());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(clash.pendingLogins(), 0u);

    const QString a = f.openLoginPage();
    const QString b = f.openLoginPage();
    EXPECT_GE(a.size(), 40);
    EXPECT_NE(a, b);
    // The browser gets the file of a private page, never the address with the state.
    EXPECT_TRUE(f.opened.last().isLocalFile());
    EXPECT_FALSE(f.opened.last().toEncoded().contains(b.toLatin1()));
    // The callback is one query value of the login page: its "&" and "=" are escaped.
    const QByteArray login = redirectTarget(f.opened.last()).toEncoded();
    EXPECT_TRUE(login.contains("%3Fstate%3D") || login.contains("?state%3D")) << login.size();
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
        {"a POST",
         [&](const QString& s) {
             return ("POST /auth/callback?state=" + s + "&apikey=sk-1 HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Length: 0\r\n\r\n")
                 .toUtf8();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = f.exchange({c.request(f.openLoginPage())});
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n"))
            << answer.left(60).toStdString();
    }
    EXPECT_EQ(f.saved.size(), 0);
    EXPECT_EQ(f.activations, 0);

    const QString fresh = f.openLoginPage();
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
    ASSERT_EQ(f.saved.size(), 1);
    EXPECT_EQ(f.saved[0], (QPair<QString, QString>{"a<b", "sk-1"}));
    EXPECT_TRUE(spinUntil([&] { return f.activations == 1; }));

    // Replaying the same callback finds its state used up.
    answer = f.exchange({ok});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 400"));
    EXPECT_EQ(f.saved.size(), 1);
}

TEST(LoginCallbackServer, OversizedAndIdleRequestsAreRefused) {
    qv::Clock::shared().setScale(0.05);
    Fixture f;
    const QString state = f.openLoginPage();
    const QByteArray huge = "GET /auth/callback?state=" + state.toUtf8() +
                            "&apikey=k&x=" + QByteArray(20000, 'a') +
                            " HTTP/1.1\r\nHost: " + f.host().toUtf8() + "\r\n\r\n";
    EXPECT_TRUE(f.exchange({huge}).startsWith("HTTP/1.1 400"));
    QElapsedTimer timer;
    timer.start();
    const QByteArray idle = f.exchange({"GET /auth/callback?state="}, 0);
    EXPECT_TRUE(idle.startsWith("HTTP/1.1 400")) << idle.toStdString();
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_TRUE(f.saved.isEmpty());
    // The state was not used by either, and the listener still serves.
    const QByteArray ok = get("/auth/callback?state=" + state + "&apikey=sk-9", f.host());
    EXPECT_TRUE(f.exchange({ok}).startsWith("HTTP/1.1 200"));
    qv::Clock::shared().setScale(1);
}

TEST(LoginCallbackServer, PendingLoginsExpireAndASignInForgetsTheOthers) {
    Fixture f;
    // Opened with the lifetime shortened through the clock: once it has passed, the state is
    // refused and its page is gone.
    qv::Clock::shared().setScale(0.001);
    const QString late = f.openLoginPage();
    qv::Clock::shared().setScale(1);
    const QString latePage = f.opened.last().toLocalFile();
    EXPECT_TRUE(QFile::exists(latePage));
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(latePage); }));
    EXPECT_EQ(f.server->pendingLogins(), 0u);
    EXPECT_TRUE(f.exchange({get("/auth/callback?state=" + late + "&apikey=sk-late", f.host())})
                    .startsWith("HTTP/1.1 400"));

    // Three logins opened; one signs in, and the other two no longer can.
    const QString first = f.openLoginPage();
    const QString second = f.openLoginPage();
    const QString third = f.openLoginPage();
    const QList<QUrl> pages = f.opened.mid(1);
    ASSERT_EQ(pages.size(), 3);
    EXPECT_TRUE(f.exchange({get("/auth/callback?state=" + second + "&apikey=sk-2", f.host())})
                    .startsWith("HTTP/1.1 200"));
    EXPECT_EQ(f.server->pendingLogins(), 0u);
    for (const QUrl& page : pages)
        EXPECT_FALSE(QFile::exists(page.toLocalFile()));
    for (const QString& other : {first, third}) {
        EXPECT_TRUE(f.exchange({get("/auth/callback?state=" + other + "&apikey=sk-x", f.host())})
                        .startsWith("HTTP/1.1 400"));
    }
    ASSERT_EQ(f.saved.size(), 1);
    EXPECT_EQ(f.saved[0].second, "sk-2");
}

TEST(LoginCallbackServer, AnotherUsersConnectionsAreClosedUnread) {
    if (::geteuid() != 0 || !QFile::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "playing another user needs root and setpriv";
    Fixture f;
    const QString state = f.openLoginPage();
    // Another user sends a complete callback with the pending state, then holds 40
    // one-byte connections, more than the listener has slots.
    const QString script = R"(trap '' PIPE
exec 3<>/dev/tcp/127.0.0.1/$PORT || exit 3
printf 'GET /auth/callback?state=%s&apikey=sk-other HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$STATE" "$PORT" >&3
reply=$(timeout 5 cat <&3 2>/dev/null)
echo "reply:${#reply}"
exec 3<&-
for i in $(seq 40); do exec {fd}<>/dev/tcp/127.0.0.1/$PORT && printf G >&$fd 2>/dev/null; done
echo held
read -r _ || true
)";
    QProcess other;
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("PORT", QString::number(f.server->port()));
    env.insert("STATE", state);
    other.setProcessEnvironment(env);
    other.setWorkingDirectory("/");
    other.start("/usr/bin/setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script});
    ASSERT_TRUE(other.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(spinUntil(
        [&] {
            out += other.readAllStandardOutput();
            return out.contains("held\n") || other.state() == QProcess::NotRunning;
        },
        20000));
    ASSERT_TRUE(out.contains("held\n"))
        << out.toStdString() << other.readAllStandardError().toStdString();
    // Closed without an answer: the request was never read.
    EXPECT_TRUE(out.contains("reply:0\n")) << out.toStdString();
    EXPECT_TRUE(f.saved.isEmpty());

    // The user's own callback gets through while the other user's connections are held.
    const QByteArray answer =
        f.exchange({get("/auth/callback?state=" + state + "&apikey=sk-mine", f.host())});
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(40).toStdString();
    ASSERT_EQ(f.saved.size(), 1);
    EXPECT_EQ(f.saved[0].second, "sk-mine");

    other.closeWriteChannel();
    if (!other.waitForFinished(5000))
        other.kill();
}

TEST(LoginCallbackServer, TheStateIsOnNoCommandLineWhileTheBrowserHasTheLoginPage) {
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
    ASSERT_TRUE(browser.waitForRuns(1));
    const QUrl given(browser.runs().at(0));
    const QUrl login = given.isLocalFile() ? redirectTarget(given) : given;
    const QString state =
        QUrlQuery(QUrl(QUrlQuery(login).queryItemValue("callback", QUrl::FullyDecoded)))
            .queryItemValue("state");
    ASSERT_GE(state.size(), 40);

    // Every process's command line is open to every local user: none names the state, and
    // the browser's names the private page instead.
    EXPECT_EQ(qvtest::processesWhoseCommandLineHolds(state.toLatin1()), QStringList());
    ASSERT_TRUE(given.isLocalFile()) << given.toString().toStdString();
    const QString path = given.toLocalFile();
    EXPECT_FALSE(qvtest::processesWhoseCommandLineHolds(QFile::encodeName(path)).isEmpty());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(path).absolutePath()), 0700u);
    EXPECT_TRUE(path.startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR") + "/"));

    // The sign-in ends the page.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", server.port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    socket.write(get("/auth/callback?state=" + state + "&apikey=sk-1",
                     "127.0.0.1:" + QString::number(server.port())));
    EXPECT_TRUE(spinUntil([&] { return keys.size() == 1; }));
    EXPECT_FALSE(QFile::exists(path));
}

} // namespace
