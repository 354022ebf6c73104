/*
 * Exercises the gateway's restart, status poll, port clean-up, token repair, launch agent text and
 * launchctl wrapper against real sockets, child processes and files. The restart tests replace
 * launchctl with a recording script and put a small HTTP server, another user's listener or
 * nothing on the main port, then read the outcome from notifications, the status observable and
 * the log. Tests that need the main port skip when something already listens there.
 * GatewayManager, Clock, the log observer and the bundle path are shared by the whole process, so
 * a test that changes the clock's scale or hooks the log has to put it back before the next one
 * runs.
 */
#include "account/ModelManager.h"
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PortOwner.h"
#include "platform/ProcessRunner.h"
#include "platform/Settings.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "support/log_lines.h"
#include "support/other_user_listener.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace {

// The wait has to keep this thread's Qt events running, because FakeGateway accepts and answers
// connections from the same thread.
bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// Answers every request on 127.0.0.1:<port> with an HTTP status, as the gateway's root does.
class FakeGateway {
public:
    // The status is stored and read again for each reply. Returns false if the port is already
    // taken, which is why callers assert on it.
    bool listen(quint16 port, int status = 200) {
        status_ = status;
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // Several connections may be queued by the time the signal is handled, so the queue is
            // drained rather than taking one.
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                // The socket is also the context object, so this connection goes away with it and
                // the lambda cannot run on a deleted socket.
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The request is not parsed: the first bytes to arrive trigger the reply. A
                    // zero length and a closed connection let the client finish without waiting
                    // for a body.
                    s->write("HTTP/1.1 " + QByteArray::number(status_) +
                             " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    s->disconnectFromHost();
                });
            }
        });
        return server_.listen(QHostAddress::LocalHost, port);
    }
    // Only stops the listening; a later probe finds the port closed, which is how a test plays a
    // gateway going down.
    void close() { server_.close(); }

private:
    QTcpServer server_;
    int status_ = 200;
};

// A bundle whose launchctl records its arguments, one call per line.
class FakeBundle {
public:
    // `atLoad`: shell lines the load runs after that.
    explicit FakeBundle(const QByteArray& atLoad = {}) {
        // The script has the log, configuration and copy paths written into it here, so the
        // configuration path must already be the final one. It exits 0 whatever happens, so a
        // restart sees each launchctl call succeed, and `atLoad` runs before that exit and can
        // hold the load back.
        const QString macos = dir_.path() + "/Quorvane.app/Contents/MacOS";
        QDir().mkpath(macos);
        log_ = dir_.path() + "/launchctl.log";
        configAtLoad_ = dir_.path() + "/config-at-load";
        // At load it also keeps the configuration the gateway would start with.
        qvtest::writeFile(macos + "/launchctl",
                          "#!/bin/sh\necho \"$*\" >> '" + log_.toUtf8() + "'\n" +
                              "if [ \"$1\" = load ]; then\n  cp '" +
                              QFile::encodeName(qv::Paths::gatewayConfigPath()) + "' '" +
                              QFile::encodeName(configAtLoad_) + "' 2>/dev/null\n" + atLoad +
                              "\nfi\nexit 0\n");
        ::chmod(QFile::encodeName(macos + "/launchctl").constData(), 0755);
        // Set last, once the script exists and is executable. The path is global, so two of these
        // objects alive at once would override each other.
        qv::Bundle::setBundlePathForTesting(dir_.path() + "/Quorvane.app");
    }
    ~FakeBundle() { qv::Bundle::setBundlePathForTesting({}); }
    QStringList calls() const {
        // The script joins its arguments with spaces, so `launchctl load -w x.plist` comes back as
        // the single entry "load -w x.plist". Skipping empty parts drops the piece after the final
        // newline.
        return QString::fromUtf8(qvtest::readFile(log_)).split('\n', Qt::SkipEmptyParts);
    }
    // Each load overwrites the copy, so this is what the latest one saw. A missing configuration
    // is no error to the script and leaves no new copy.
    QByteArray configAtLoad() const { return qvtest::readFile(configAtLoad_); }

private:
    QTemporaryDir dir_;
    QString log_;
    QString configAtLoad_;
};

// What the observers of GatewayRestart saw, in order of arrival, so tests can compare whole
// sequences.
struct RestartRecord {
    std::vector<QString> notifications;
    std::vector<qv::GatewayStatus> statuses;
    // Filled from willRestart alone; a silent restart does not post that and leaves it 0.
    int estimatedSeconds = 0;
};

constexpr const char* kPortBusy =
    "a listener this test did not start holds port 8789; a restart would kill it";

// Records what one restart does to the outside world: launchctl calls, notifications, status
// changes and probe pauses. gtest builds a fresh fixture for each test, so the counts start at
// zero although the manager itself lives on between tests.
class GatewayRestart : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is hooked up. gtest still calls TearDown after a skip, and
        // token_ is then 0.
        if (qvtest::somethingListensOn(qv::Paths::mainPort))
            GTEST_SKIP() << kPortBusy;
        qv::Clock::shared().setScale(0.01);
        // The observer is given the nominal length, not the scaled one: it compares with 1.0 while
        // the scale is 0.01. Only pauses of exactly one second count as probe pauses, so changing
        // the probe interval in the manager means changing this number too.
        qv::Clock::shared().setPauseObserver([this](double s) {
            if (s == 1.0)
                ++probePauses_;
        });
        auto& center = qv::NotificationCenter::shared();
        for (const char* name : {qv::GatewayManager::willRestart, qv::GatewayManager::didRestart})
            center.observe(name, &context_, [this](const qv::Notification& n) {
                record_.notifications.push_back(n.name);
                if (n.name == qv::GatewayManager::willRestart)
                    record_.estimatedSeconds = n.userInfo.value("estimatedSeconds").toInt();
                if (n.name == qv::GatewayManager::didRestart)
                    statusAtDidRestart_ = qv::GatewayManager::shared().status.get();
            });
        token_ = manager().status.subscribe(
            [this](const qv::GatewayStatus& s) { record_.statuses.push_back(s); });
    }
    // The manager outlives the fixture and both callbacks capture `this`, so they must be removed
    // here or a later test would call into a destroyed object.
    void TearDown() override {
        manager().status.unsubscribe(token_);
        qv::Clock::shared().setPauseObserver({});
        qv::Clock::shared().setScale(1.0);
    }
    static qv::GatewayManager& manager() { return qv::GatewayManager::shared(); }
    // Fits a restart that is not silent, which posts willRestart and then didRestart. A silent one
    // posts a single notification, so waiting on this would time out.
    bool didRestart() const { return record_.notifications.size() == 2; }

    FakeBundle bundle_;
    QObject context_;
    RestartRecord record_;
    // Atomic, so the count holds even when the pauses are taken on a thread other than the test's.
    std::atomic<int> probePauses_{0};
    qv::GatewayStatus statusAtDidRestart_ = qv::GatewayStatus::unknown;
    qv::Observable<qv::GatewayStatus>::Token token_ = 0;
};

} // namespace

TEST_F(GatewayRestart, GatewayThatAnswersEndsAfterOneProbe) {
    // The install's configuration script leaves a token of its own.
    QDir().mkpath(qv::Paths::stateDir());
    // A wrong token is planted first, so the check further down can only pass if the restart
    // corrects the file before it loads the job.
    qvtest::writeFile(qv::Paths::gatewayConfigPath(), R"({"gateway":{"auth":{"token":"other"}}})");
    FakeGateway gateway;
    ASSERT_TRUE(gateway.listen(qv::Paths::mainPort, 500)); // any status counts as up
    manager().restartGateway(false);
    ASSERT_TRUE(spinUntil([&] { return didRestart(); }));
    EXPECT_EQ(record_.notifications,
              (std::vector<QString>{"GatewayManager.willRestart", "GatewayManager.didRestart"}));
    EXPECT_EQ(record_.estimatedSeconds, 6);
    // One pause is counted even though the gateway is up from the start; an answering gateway must
    // not cost a second one.
    EXPECT_EQ(probePauses_, 1);
    const QString plist = qv::Paths::launchAgentPlistPath();
    // The list is compared whole: the unload has to come first, and a repeated or additional
    // launchctl call fails the test.
    EXPECT_EQ(bundle_.calls(), (QStringList{"unload " + plist, "load -w " + plist}));
    // Parsing without exceptions turns a missing or broken copy into a discarded value, which the
    // next assertion reports instead of the test aborting.
    const auto config = nlohmann::json::parse(bundle_.configAtLoad().toStdString(), nullptr, false);
    ASSERT_TRUE(config.is_object());
    // Compares the copy taken during the load, not the file as it is now. Repairing the token
    // after the load would leave the file right and still fail here.
    EXPECT_EQ(config["gateway"]["auth"]["token"], qv::Paths::mainToken().toStdString())
        << "the gateway started with another token";
    // The status may settle after didRestart is posted, so it is waited for rather than read at
    // once.
    ASSERT_TRUE(spinUntil([&] { return record_.statuses.back() == qv::GatewayStatus::running; }));
    EXPECT_NE(
        std::find(record_.statuses.begin(), record_.statuses.end(), qv::GatewayStatus::starting),
        record_.statuses.end());
}

TEST_F(GatewayRestart, LateGatewayIsWaitedForSilently) {
    FakeGateway gateway;
    manager().restartGateway(true);
    // The port stays closed until three pauses have passed, so the first probes fail and the
    // restart has to keep trying.
    ASSERT_TRUE(spinUntil([&] { return probePauses_ >= 3; }));
    ASSERT_TRUE(gateway.listen(qv::Paths::mainPort));
    ASSERT_TRUE(spinUntil([&] { return !record_.notifications.empty(); }));
    // With `true` the restart leaves out willRestart but still announces its end.
    EXPECT_EQ(record_.notifications, std::vector<QString>{"GatewayManager.didRestart"});
    EXPECT_GE(probePauses_, 3);
    // Ten is the count at which the restart gives up, so fewer shows that it ended because the
    // gateway answered.
    EXPECT_LT(probePauses_, 10);
}

TEST_F(GatewayRestart, GatewayThatNeverAnswersGivesUpAfterTenProbes) {
    // launchctl reports success but nothing listens. The load's exit status alone must therefore
    // not count as a started gateway, and didRestart is posted even though the restart failed.
    manager().restartGateway(false);
    ASSERT_TRUE(spinUntil([&] { return didRestart(); }, 60000));
    EXPECT_EQ(probePauses_, 10);
    ASSERT_TRUE(spinUntil([&] { return record_.statuses.back() == qv::GatewayStatus::stopped; }));
}

// Another user's process answers on the gateway's port (and would be back at once, were
// anything to end it): the restart does not call that a gateway, says why it failed, and the
// status poll does not count it as running.
TEST(GatewayRestartOnAHeldPort, FailsAndNamesTheCause) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    if (qvtest::somethingListensOn(qv::Paths::mainPort))
        GTEST_SKIP() << kPortBusy;
    // The load returns once the squatter listens again, as the gateway's start would find it.
    FakeBundle bundle(
        "  i=0\n  while [ $i -lt 400 ] && ! ss -Hltn 'sport = :8789' | grep -q .; do\n"
        "    sleep 0.05; i=$((i + 1))\n  done");
    // The load script looks for the listener up to 400 times with 0.05 s between, so it waits
    // roughly 20 s at worst. Those are real seconds: the clock's scale does not reach a shell
    // script.
    qvtest::OtherUserListener squatter(qv::Paths::mainPort, true);
    ASSERT_TRUE(squatter.start());
    qv::Clock::shared().setScale(0.01);
    QStringList lines;
    // The observer refers to a local list, so it has to be cleared before the function returns.
    // The checks up to that point are EXPECTs, since a failed ASSERT would return early with the
    // observer still set.
    qv::setLogObserver([&](const QString& line) { lines << line; });
    bool restarted = false;
    QObject context;
    qv::NotificationCenter::shared().observe(qv::GatewayManager::didRestart, &context,
                                             [&](const qv::Notification&) { restarted = true; });
    auto& manager = qv::GatewayManager::shared();
    manager.restartGateway(true);
    EXPECT_TRUE(spinUntil([&] { return restarted; }, 60000));
    // Asked while the squatter is still listening. If the port were free, the restart would have
    // failed for another reason and the log check below would prove nothing.
    EXPECT_TRUE(qv::GatewayManager::mainPortHeldReason().endsWith("held by another user's process"))
        << "the squatter must be back for this test to mean anything";
    // The failed restart may already have left the status at stopped. Moving it away by hand makes
    // sure that the value waited for next comes from a new poll.
    manager.status.set(qv::GatewayStatus::starting);
    EXPECT_TRUE(spinUntil([&] { return manager.status.get() == qv::GatewayStatus::stopped; }));
    qv::setLogObserver({});
    qv::Clock::shared().setScale(1.0);
    EXPECT_FALSE(lines.contains("[GatewayManager] ✅ gateway 已重启")) << lines;
    EXPECT_TRUE(lines.contains(
        "[GatewayManager] ❌ gateway 重启失败：port 8789 is held by another user's process"))
        << lines;
}

// The model switch waits for the user's own gateway: another user's process answering on the
// port ends the switch in "timeout", never "done", and the log says why.
TEST(ModelSwitchOnAHeldPort, TimesOutAndNamesTheCause) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    if (qvtest::somethingListensOn(qv::Paths::mainPort))
        GTEST_SKIP() << kPortBusy;
    // Started without the second argument: nothing in this test tries to free the port, so the
    // listener need not come back.
    qvtest::OtherUserListener squatter(qv::Paths::mainPort);
    ASSERT_TRUE(squatter.start());
    QTemporaryDir dir;
    const QString config = dir.filePath("vantorix.json");
    qvtest::writeFile(config, R"({"m": "custom-api-quorvane-ai/default"})");
    // Starts from the production environment and replaces only what would reach outside the test:
    // the service address, the configuration file, the restart and HTTP requests. Whatever decides
    // who holds the port stays real, and that is what is tested.
    qv::ModelManager::Environment env = qv::ModelManager::Environment::production();
    env.apiBaseURL = [] { return QStringLiteral("http://127.0.0.1:9"); };
    env.configPath = [config] { return config; };
    // The restart does nothing, so the squatter keeps the port for the whole switch.
    env.restartGatewaySilently = [] {};
    // The completion is dropped, so a request made through this neither succeeds nor fails.
    env.httpGet = [](const QUrl&, const qv::HttpClient::Headers&, double,
                     qv::HttpClient::Completion) {};
    qv::Clock::shared().setScale(0.01);
    QStringList lines;
    qv::setLogObserver([&](const QString& line) { lines << line; });
    QStringList phases;
    QObject context;
    qv::NotificationCenter::shared().observe(
        qv::ModelManager::modelSwitchProgress, &context,
        [&](const qv::Notification& n) { phases << n.userInfo.value("phase").toString(); });
    {
        // The inner scope destroys the manager before the log observer is cleared and before the
        // lists it reports into go away.
        qv::ModelManager manager(env);
        manager.selectModel("glm-5");
        EXPECT_TRUE(spinUntil([&] { return phases.size() == 3; }, 30000));
    }
    qv::setLogObserver({});
    qv::Clock::shared().setScale(1.0);
    // The order matters as well as the last entry: "done" in third place would also end the wait
    // above, and is caught here.
    EXPECT_EQ(phases, (QStringList{"writing", "restarting", "timeout"}));
    EXPECT_TRUE(lines.contains("[ModelManager] ❌ 模型切换后 gateway 未能启动：port 8789 is held by "
                               "another user's process"))
        << lines;
}

TEST(GatewayStatusPoll, OutsideValueIsOverwrittenByTheNextProbe) {
    if (qvtest::somethingListensOn(qv::Paths::mainPort))
        GTEST_SKIP() << kPortBusy;
    qv::Clock::shared().setScale(0.05);
    FakeGateway gateway;
    // A 404 is still an answer, so the poll has to report running. The test asks whether something
    // replies, not what it says.
    ASSERT_TRUE(gateway.listen(qv::Paths::mainPort, 404));
    auto& manager = qv::GatewayManager::shared();
    // Written from outside the poll. A poll that compared only with its own last result could miss
    // that the shown status had changed.
    manager.status.set(qv::GatewayStatus::starting);
    EXPECT_TRUE(spinUntil([&] { return manager.status.get() == qv::GatewayStatus::running; }));
    gateway.close();
    EXPECT_TRUE(spinUntil([&] { return manager.status.get() == qv::GatewayStatus::stopped; }));
    qv::Clock::shared().setScale(1.0);
}

// The poll names the gateways' port another user's process listens on, the main one before
// the guardian's, says so in the log once, and clears it once the port is free again.
TEST(GatewayStatusPoll, PortHeldByAnotherUsersProcessIsNamed) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    if (qvtest::somethingListensOn(qv::Paths::mainPort) ||
        qvtest::somethingListensOn(qv::Paths::guardPort))
        GTEST_SKIP() << kPortBusy;
    qv::Clock::shared().setScale(0.05);
    QStringList lines;
    qv::setLogObserver([&](const QString& line) { lines << line; });
    auto& manager = qv::GatewayManager::shared();
    {
        // The nested scopes walk the held port through 0, 8799, 8789, 8799 and back to 0. Each
        // listener ends with its scope, and each step is waited for so that no change is skipped.
        qvtest::OtherUserListener guardian(qv::Paths::guardPort);
        ASSERT_TRUE(guardian.start());
        EXPECT_TRUE(spinUntil([&] { return manager.heldPort.get() == qv::Paths::guardPort; }));
        {
            qvtest::OtherUserListener main(qv::Paths::mainPort);
            ASSERT_TRUE(main.start());
            EXPECT_TRUE(spinUntil([&] { return manager.heldPort.get() == qv::Paths::mainPort; }));
        }
        // The guardian's port was held all along but hidden by the main one, so it must show again
        // without its listener restarting.
        EXPECT_TRUE(spinUntil([&] { return manager.heldPort.get() == qv::Paths::guardPort; }));
    }
    EXPECT_TRUE(spinUntil([&] { return manager.heldPort.get() == 0; }));
    qv::setLogObserver({});
    qv::Clock::shared().setScale(1.0);
    // The log follows changes of the held port, not polls: 8789 was entered once, while 8799 was
    // entered twice, before and after the main port was held. A line per poll would push these
    // counts up.
    EXPECT_EQ(lines.count("[Gateway] port 8789 is held by another user's process"), 1) << lines;
    EXPECT_EQ(lines.count("[Gateway] port 8799 is held by another user's process"), 2) << lines;
    EXPECT_TRUE(lines.contains("[Gateway] port 8799 is no longer held by another user's process"))
        << lines;
}

TEST(GatewayPortCleanup, PidListToleratesBlanksAndSpaces) {
    // Blank lines and text that is no number are dropped, surrounding spaces and tabs are trimmed,
    // and order is kept. The sign is kept too: -5 comes through as a number, so the parser alone
    // does not promise positive pids.
    EXPECT_EQ(qv::GatewayManager::parsePidList("12\n\n  34 \t\nabc\n-5\n"),
              (QList<qint64>{12, 34, -5}));
    EXPECT_TRUE(qv::GatewayManager::parsePidList("").isEmpty());
}

namespace {

// Whether the process lives. A killed child stays a zombie until it is reaped, and
// kill(pid, 0) still finds a zombie: the state in /proc tells.
bool alive(qint64 pid) {
    QFile stat("/proc/" + QString::number(pid) + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the last ')' is the reliable mark. In "1234 (node) S 1" it is at index 10 and the state
    // letter at 12.
    const qsizetype end = text.lastIndexOf(')');
    // Z is a zombie and X a dead process. The length check comes first, so a cut-off text counts
    // as not alive instead of being read past its end.
    return end > 0 && end + 2 < text.size() && text[end + 2] != 'Z' && text[end + 2] != 'X';
}

// A listener in a child, a client of it in another child, and this process as a client.
class PortWithClients : public ::testing::Test {
protected:
    void SetUp() override {
        const QString node = QStandardPaths::findExecutable("node");
        ASSERT_FALSE(node.isEmpty());
        // Port 0 lets the kernel choose a free port. The child prints the number from its listen
        // callback, so once the line arrives the port is open.
        listener_.start(node,
                        {"-e", "const s=require('net').createServer(c=>{}).listen(0,'127.0.0.1',"
                               "()=>console.log(s.address().port));"});
        ASSERT_TRUE(listener_.waitForReadyRead(10000));
        port_ = listener_.readLine().trimmed().toInt();
        ASSERT_GT(port_, 0);
        // The timer keeps this child running after its connection ends. Without it the client
        // would exit by itself when the listener dies, and look as if it had been killed.
        client_.start(node, {"-e", QString("const c=require('net').connect(%1,'127.0.0.1',"
                                           "()=>console.log(c.localPort));setInterval(()=>{},1000)")
                                       .arg(port_)});
        ASSERT_TRUE(client_.waitForReadyRead(10000));
        clientPort_ = client_.readLine().trimmed().toInt();
        ASSERT_GT(clientPort_, 0);
        // Makes the test process a client of the port as well. A clean-up that went by every
        // socket on the port would kill the test run itself.
        self_.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
        ASSERT_TRUE(self_.waitForConnected(5000));
    }
    void TearDown() override {
        // Runs after a failed SetUp too, so a child that did start is not left behind. Waiting
        // after the kill reaps it.
        for (QProcess* p : {&client_, &listener_}) {
            p->kill();
            p->waitForFinished();
        }
    }

    QProcess listener_;
    QProcess client_;
    QTcpSocket self_;
    int port_ = 0;
    // The client's own end of its connection: a socket on that port, but no listener.
    int clientPort_ = 0;
};

} // namespace

TEST_F(PortWithClients, KillsListenersOnlyNeverClientsOrItself) {
    const qint64 clientPid = client_.processId();
    ASSERT_TRUE(alive(clientPid));
    qv::GatewayManager::killProcesses(port_);
    // Waiting also reaps the listener, and shows that the kill reached the one process it was
    // meant for.
    EXPECT_TRUE(listener_.waitForFinished(5000));
    // Every SIGKILL was sent before killProcesses returned; give a wrong one time to land.
    QThread::msleep(200);
    EXPECT_TRUE(alive(clientPid)) << "a client of the port was killed";
}

TEST_F(PortWithClients, ListenerTableCountsListenersOnEveryAddressFamily) {
    EXPECT_TRUE(qv::GatewayManager::anyListenerOn(port_));
    // Exactly one pid: neither the client child nor this process, both connected to the port, may
    // appear.
    EXPECT_EQ(qv::GatewayManager::listenerPids(port_), QList<qint64>{listener_.processId()});
    EXPECT_FALSE(qv::GatewayManager::anyListenerOn(clientPort_));
    EXPECT_TRUE(qv::GatewayManager::listenerPids(clientPort_).isEmpty());
    QTcpServer v6;
    // On a machine without IPv6 loopback the listen fails and this part is passed over.
    if (v6.listen(QHostAddress::LocalHostIPv6)) {
        EXPECT_TRUE(qv::GatewayManager::anyListenerOn(v6.serverPort()));
    }
}

namespace {

// Whether the process has been ended: gone, a zombie, or with SIGKILL pending. Read at once,
// without waiting for the kernel to finish it.
bool ended(qint64 pid) {
    QFile status("/proc/" + QString::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return true;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The state line reads like "State:\tZ (zombie)"; the letter together with the parenthesis
        // avoids matching a letter elsewhere.
        if (line.startsWith("State:") && (line.contains("Z (") || line.contains("X (")))
            return true;
        // A signal sent to a process waits in ShdPnd, one sent to a single thread in SigPnd;
        // either shows that the kill was issued.
        if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:")) {
            bool ok = false;
            // Both labels are 7 characters long, and a hexadecimal mask follows in which signal n
            // is bit n - 1. SIGKILL is 9, so a pending one shows as 0x100.
            const qulonglong pending = line.mid(7).trimmed().toULongLong(&ok, 16);
            if (ok && (pending & (1ULL << (SIGKILL - 1))) != 0)
                return true;
        }
    }
    return false;
}

} // namespace

// Run as root, a clean-up of the gateways' ports could end any process of the machine: every
// road that frees a port leaves another user's listener running and names the held port.
TEST(GatewayPortCleanup, AnotherUsersListenerSurvivesEveryCleanUpAndIsNamed) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    // Borrows a free port number from the kernel. The probe must be closed before the other user's
    // process can listen there.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    qvtest::OtherUserListener other(port);
    ASSERT_TRUE(other.start());
    const QList<qint64> pids = qv::GatewayManager::listenerPids(port);
    ASSERT_EQ(pids.size(), 1) << "the other user's listener is listed";
    QTemporaryDir home;
    // The layout lies in an empty temporary directory, so the installer's clean-up works on no
    // real installation.
    const qv::RuntimeLayout layout = qv::RuntimeLayout::under(home.path(), home.path(), "1.0.0");
    qv::Clock::shared().setScale(0.01);
    const QString held =
        "port " + QString::number(port) + " is held by another user's process; it is left running";
    // One way of freeing a port, with the tag that its log lines carry in brackets.
    struct Road {
        const char* tag;
        std::function<void()> cleanUp;
    };
    const Road roads[] = {
        {"GatewayManager", [&] { qv::GatewayManager::killProcesses(port); }},
        {"Guardian", [&] { qv::GuardianManager::killProcessesOnPort(port); }},
        {"CLIInstaller", [&] { qv::CLIInstaller::stopOldGateway(layout, port, 5); }},
    };
    // All three run against the same listener, so it has to survive each of them in turn. The
    // observer is replaced every time, so a message is credited to the road that logged it.
    for (const Road& road : roads) {
        QStringList lines;
        qv::setLogObserver([&](const QString& line) { lines << line; });
        road.cleanUp();
        qv::setLogObserver({});
        // Checked straight after the clean-up: a SIGKILL that was sent but not yet carried out is
        // already caught.
        EXPECT_FALSE(ended(pids.first())) << road.tag << " ended another user's listener";
        EXPECT_TRUE(lines.contains("[" + QString(road.tag) + "] " + held))
            << road.tag << ": " << lines.join('\n').toStdString();
        // The filtered word means a forced kill. Logging one would be wrong here even if the
        // process survived.
        EXPECT_TRUE(lines.filter("强杀").isEmpty()) << lines.join('\n').toStdString();
    }
    qv::Clock::shared().setScale(1.0);
    EXPECT_EQ(qv::PortOwner::listener(port), qv::PortOwner::Holder::otherUser);
}

namespace {

class TokenRestore : public ::testing::Test {
protected:
    // Each test starts without a configuration file, whatever an earlier one left.
    void SetUp() override { QFile::remove(config()); }
    static QString config() { return qv::Paths::gatewayConfigPath(); }
    static void write(const QByteArray& text) {
        QDir().mkpath(qv::Paths::stateDir());
        qvtest::writeFile(config(), text);
    }
    // Text that is not JSON gives a discarded value instead of an exception, so a comparison with
    // the expected object simply fails.
    static nlohmann::json read() {
        return nlohmann::json::parse(qvtest::readFile(config()).toStdString(), nullptr, false);
    }
};

} // namespace

TEST_F(TokenRestore, Table) {
    const std::string token = qv::Paths::mainToken().toStdString();
    ASSERT_TRUE(qv::InstallationTokens::isWellFormed(qv::Paths::mainToken()));
    struct Case {
        const char* name;
        const char* before;
        nlohmann::json expected;
    };
    // A level of the wrong type is replaced by an object, while members beside it stay. With
    // `{"gateway":"x","other":1}` the text "x" gives way to an object holding auth.token, and
    // "other" remains 1.
    const Case cases[] = {
        {"gateway is text",
         R"({"gateway":"x","other":1})",
         {{"gateway", {{"auth", {{"token", token}}}}}, {"other", 1}}},
        {"other token, members kept",
         R"({"gateway":{"port":8789,"auth":{"mode":"token","token":"old"}}})",
         {{"gateway", {{"port", 8789}, {"auth", {{"mode", "token"}, {"token", token}}}}}}},
        {"token not text",
         R"({"gateway":{"auth":{"token":5}}})",
         {{"gateway", {{"auth", {{"token", token}}}}}}},
        {"empty object", "{}", {{"gateway", {{"auth", {{"token", token}}}}}}},
    };
    for (const auto& c : cases) {
        write(c.before);
        qv::GatewayManager::restoreGatewayToken();
        // Compared as parsed values, so key order and spacing in the rewritten file do not matter.
        EXPECT_EQ(read(), c.expected) << c.name;
        struct stat st {};
        ::stat(QFile::encodeName(config()).constData(), &st);
        // The mask leaves only the permission bits. The file holds a token, so it must be readable
        // and writable by its owner alone; a failed stat leaves the mode 0 and fails as well.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
}

TEST_F(TokenRestore, UnreadableOrNotAnObjectIsLeftAlone) {
    // With no file there is nothing to repair, and the call must not create one.
    qv::GatewayManager::restoreGatewayToken();
    EXPECT_FALSE(QFileInfo::exists(config()));
    write("[1,2]");
    qv::GatewayManager::restoreGatewayToken();
    EXPECT_EQ(qvtest::readFile(config()), "[1,2]");
}

TEST_F(TokenRestore, SameTokenIsNotRewritten) {
    const QByteArray text =
        "{\"gateway\":{\"auth\":{\"token\":\"" + qv::Paths::mainToken().toUtf8() + "\"}}}";
    write(text);
    const QDateTime before = QFileInfo(config()).lastModified();
    // Lets the file clock move on, so that a rewrite would show in the modification time.
    // Comparing the text alone would miss a rewrite with identical bytes.
    QThread::msleep(20);
    qv::GatewayManager::restoreGatewayToken();
    EXPECT_EQ(qvtest::readFile(config()), text);
    EXPECT_EQ(QFileInfo(config()).lastModified(), before);
}

TEST(LaunchAgent, PropertyListTextIsExact) {
    // Compared character by character, so indentation, blank lines and the comments inside count.
    // @H@ stands for the home directory, which is filled in below.
    const QString expected = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"
  "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>ai.quorvane.gateway</string>

    <key>ProgramArguments</key>
    <array>
        <string>@H@/.vantorix-quorvane/bin/vantorix</string>
        <string>--profile</string>
        <string>quorvane</string>
        <string>gateway</string>
        <string>--port</string>
        <string>8789</string>
        <string>--allow-unconfigured</string>
    </array>

    <!-- 开机自启 -->
    <key>RunAtLoad</key>
    <true/>

    <!-- 崩溃后自动重启，间隔 10 秒 -->
    <!-- SuccessfulExit=false: 只在非正常退出时重启（避免配置缺失死循环）-->
    <key>KeepAlive</key>
    <dict>
        <key>SuccessfulExit</key>
        <false/>
        <key>Crashed</key>
        <true/>
    </dict>
    <key>ThrottleInterval</key>
    <integer>10</integer>

    <!-- 日志 -->
    <key>StandardOutPath</key>
    <string>@H@/.vantorix-quorvane/logs/gateway.log</string>
    <key>StandardErrorPath</key>
    <string>@H@/.vantorix-quorvane/logs/gateway-error.log</string>

    <!-- 环境变量：让 CLI 能找到自己的依赖 -->
    <key>EnvironmentVariables</key>
    <dict>
        <key>PATH</key>
        <string>@H@/.vantorix-quorvane/bin:/usr/local/bin:/usr/bin:/bin</string>
        <key>HOME</key>
        <string>@H@</string>
        <key>VANTORIX_STATE_DIR</key>
        <string>@H@/.vantorix-quorvane</string>
        <key>DRAVOLIN_STATE_DIR</key>
        <string>@H@/.vantorix-quorvane</string>
    </dict>
</dict>
</plist>)";
    const QString text = qv::GatewayManager::launchAgentPlistText();
    EXPECT_EQ(text.toStdString(),
              QString(expected).replace("@H@", qv::Paths::home()).toStdString());
    // The installed file must be the same text in UTF-8, and the logs directory that the two
    // output paths point into must exist afterwards.
    qv::GatewayManager::installLaunchAgent();
    EXPECT_EQ(qvtest::readFile(qv::Paths::launchAgentPlistPath()), text.toUtf8());
    EXPECT_TRUE(QFileInfo(qv::Paths::logsDir()).isDir());
}

// The restart and the guardian's start unload before they load: a job that is not loaded is
// the normal case and reads so in the log; a real failure is logged as launchctl says it.
TEST(RunLaunchctl, AnUnloadOfAJobThatIsNotLoadedReadsAsNoError) {
    qvtest::TempHome home;
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    const QString agents = home.file("Library/LaunchAgents");
    QDir().mkpath(agents);
    // The two unloads fail differently: this file exists but cannot be parsed, while the gateway's
    // plist is not created at all.
    qvtest::writeFile(agents + "/broken.plist", "not a property list");
    qvtest::LogLines log;

    EXPECT_EQ(qv::runLaunchctl({"launchctl", "unload", agents + "/ai.quorvane.gateway.plist"}), 0);
    EXPECT_NE(qv::runLaunchctl({"launchctl", "unload", agents + "/broken.plist"}), 0);

    const QStringList lines = log.starting("[launchctl]");
    // One line per call, no more. This has to be an ASSERT because the next checks index into the
    // list.
    ASSERT_EQ(lines.size(), 2) << log.all().toStdString();
    EXPECT_EQ(lines[0], "[launchctl] unload: ai.quorvane.gateway.plist was not loaded");
    EXPECT_TRUE(lines[1].contains("broken.plist")) << lines[1].toStdString();
    // Searches the whole log, so launchctl's own wording for the harmless case must not slip
    // through under another prefix either.
    EXPECT_FALSE(log.all().contains("Could not find specified service")) << log.all().toStdString();
    qv::Bundle::setBundlePathForTesting({});
}
