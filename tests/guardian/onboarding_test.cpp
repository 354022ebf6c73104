/*
 * Runs the onboarding trigger against a temporary folder and judges it by what it leaves behind:
 * the lines of its log, the flag file and the folder for its script. The fixture fills one Setup
 * with paths, token and port; a test changes the fields it cares about, puts flag, config and
 * gateway in place, and then calls runTrigger(). That order matters, because the checks read the
 * results straight after the run. The clock scale and TMPDIR belong to the whole process, so SetUp
 * changes them and TearDown puts them back.
 */
#include "gateway_fixture.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "runtime/OnboardingTrigger.h"
#include "support/other_user_listener.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using nlohmann::json;
using qv::OnboardingTrigger;

namespace {

// 16 characters three times make 48, the same length as the wrong token of 48 letters used further
// down, so the two differ in content and not in length.
const QString kToken = QString("0123456789abcdef").repeated(3);

// The log, config and flag paths lie under dir, a folder made afresh for each test, so no test
// sees what another one left.
class Onboarding : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is shared by the process; without the reset in TearDown later tests would run
        // at this scale too.
        qv::Clock::shared().setScale(0.01);
        // SetUp only names the flag file. A test that never calls flag() therefore runs without
        // one.
        setup.flagPath = dir.filePath("workspace/onboarding_pending");
        setup.configPath = dir.filePath("vantorix.json");
        setup.logPath = dir.filePath("onboarding-trigger.log");
        setup.token = kToken;
        // The node binary of the built bundle for this machine's architecture. It needs
        // QV_BUNDLE_DIR to be set; tests that want to see how the binary is called put a shell
        // script in its place.
        setup.nodePath = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources/node/" +
                         qv::MachineInfo::architectureName() + "/node";
        // A free port keeps the run away from a gateway that may already be running on this
        // machine.
        setup.port = qvtest::freePort();
        // This number shows up in the log as the 3 of "[1/3]", so the expected lines below depend
        // on it.
        setup.healthAttempts = 3;
        // The script's private folder goes under a temporary folder this test can list.
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir.filePath("tmp")));
        // The folder has to exist before the run, since the script's own folder is made inside it.
        QDir().mkpath(dir.filePath("tmp"));
    }
    void TearDown() override {
        qv::Clock::shared().setScale(1.0);
        qputenv("TMPDIR", savedTmp);
    }
    // An empty file is enough: its presence is what the trigger logs and acts on.
    void flag() { qvtest::writeFile(setup.flagPath, ""); }
    void config(const json& value) {
        qvtest::writeFile(setup.configPath, QByteArray::fromStdString(value.dump()));
    }
    // The log's messages, without their time stamps.
    QStringList logged() const { return loggedIn(setup.logPath); }
    // Takes the path as an argument so that the fallback log can be read in the same way as the
    // main one.
    static QStringList loggedIn(const QString& path) {
        QStringList lines;
        // The pattern asks for a UTC offset and one space after the bracket. A line stamped in any
        // other form is left out of the result, so a wrong stamp shows up as a missing line.
        static const QRegularExpression stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] )");
        const QString text = QString::fromUtf8(qvtest::readFile(path));
        // The line is taken by value because the stamp is cut out of it in place.
        for (QString line : text.split('\n', Qt::SkipEmptyParts)) {
            if (!stamp.match(line).hasMatch())
                continue; // the script's output continues a line
            lines << line.remove(stamp);
        }
        return lines;
    }
    // The run happens off the main thread so that the main thread can go on serving events; the
    // timer in the restart test could not fire otherwise.
    void runTrigger() {
        qvtest::runOffMain([this] { OnboardingTrigger::run(setup); });
    }

    QTemporaryDir dir;
    OnboardingTrigger::Setup setup;
    QByteArray savedTmp;
};

} // namespace

// The comparison is with the whole log, so a health check or a script run after the missing flag
// would fail it.
TEST_F(Onboarding, NoFlagEndsAtOnce) {
    runTrigger();
    EXPECT_EQ(logged(), (QStringList{"triggerAsync 开始执行",
                                     "检查 flagPath: " + setup.flagPath + ", 存在: false",
                                     "onboarding_pending 不存在，跳过"}));
}

// Checks the rule for a configured channel on its own first, then once through a full run.
TEST_F(Onboarding, ChannelKeysThatCountAndOnesThatDoNot) {
    struct Case {
        const char* name;
        json channels;
        bool configured;
    };
    // A key counts when it has the right type and a value that is not empty or false. "enabled"
    // set to true counts, for instance, while the text "true" does not.
    const std::vector<Case> cases = {
        {"feishu appId", {{"feishu", {{"appId", "cli_1"}}}}, true},
        {"telegram token", {{"telegram", {{"token", "1:x"}}}}, true},
        {"telegram botToken (binding flow)", {{"telegram", {{"botToken", "1:x"}}}}, true},
        {"whatsapp phone", {{"whatsapp", {{"phone", "+1555"}}}}, true},
        {"whatsapp allowFrom (binding flow)", {{"whatsapp", {{"allowFrom", {"*"}}}}}, true},
        {"whatsapp enabled (binding flow)", {{"whatsapp", {{"enabled", true}}}}, true},
        {"weixin enabled (binding flow)", {{"weixin", {{"enabled", true}}}}, true},
        {"feishu appId empty", {{"feishu", {{"appId", ""}}}}, false},
        {"telegram botToken not a string", {{"telegram", {{"botToken", 5}}}}, false},
        {"whatsapp enabled as text", {{"whatsapp", {{"enabled", "true"}}}}, false},
        {"whatsapp allowFrom empty", {{"whatsapp", {{"allowFrom", json::array()}}}}, false},
        {"weixin disabled", {{"weixin", {{"enabled", false}}}}, false},
        {"channels not an object", json::array(), false},
    };
    // The config file is written anew for each row, so no channel carries over to the next one.
    for (const Case& c : cases) {
        config({{"channels", c.channels}});
        EXPECT_EQ(OnboardingTrigger::hasChannelConfig(setup.configPath), c.configured) << c.name;
    }
    // An empty file, a null and an array hold no object to look into; the answer has to be false
    // and not an exception.
    for (const QByteArray& unreadable : {QByteArray(), QByteArray("null"), QByteArray("[]")}) {
        qvtest::writeFile(setup.configPath, unreadable);
        EXPECT_FALSE(OnboardingTrigger::hasChannelConfig(setup.configPath));
    }

    // Configured: the flag goes and nothing is awaited.
    flag();
    // Uses the binding flow's key, which shows that the run accepts the same keys as the direct
    // call above.
    config({{"channels", {{"telegram", {{"botToken", "1:x"}}}}}});
    runTrigger();
    // Nothing was started on the port here, so a run that waited for a gateway would end with a
    // different last line.
    EXPECT_FALSE(QFileInfo::exists(setup.flagPath));
    EXPECT_EQ(logged().last(), "已有 channel 配置，删除 onboarding_pending flag，跳过 onboarding");
}

TEST_F(Onboarding, GatewayThatNeverBecomesHealthyIsGivenUp) {
    flag();
    // An empty appId does not count as configured, so the run goes on to the health check.
    config({{"channels", {{"feishu", {{"appId", ""}}}}}});
    // The port is open and answers, but with 503: readiness depends on the status and not merely
    // on a connection.
    qvtest::HttpResponder unhealthy(setup.port, [] { return 503; });
    runTrigger();
    // The first two lines, the start and the flag check, are skipped.
    EXPECT_EQ(logged().mid(2),
              (QStringList{"等待 Gateway [1/3]: 未就绪", "等待 Gateway [2/3]: 未就绪",
                           "等待 Gateway [3/3]: 未就绪", "Gateway 未就绪，放弃"}));
    // Giving up leaves the flag in place, so a later run still finds it.
    EXPECT_TRUE(QFileInfo::exists(setup.flagPath));
}

TEST_F(Onboarding, ScriptIsPrivateHoldsTheTokenAndIsRemovedAfterItsRun) {
    flag();
    // Healthy at the third attempt.
    int asked = 0;
    // The counter goes up before it is compared: requests 1 and 2 get 503, request 3 gets 200.
    qvtest::HttpResponder late(setup.port, [&] { return ++asked < 3 ? 503 : 200; });
    // A stand-in for Node.js that reports what it was given.
    const QString fakeNode = dir.filePath("node");
    // It receives the script's path as its first argument. It prints how many lines hold the token
    // and not the token itself, since the log is searched for the token at the end. Exit status 1
    // shows that the status is passed on.
    qvtest::writeFile(fakeNode,
                      "#!/bin/sh\n"
                      "echo \"file=$(stat -c %a \"$1\") folder=$(stat -c %a \"$(dirname \"$1\")\") "
                      "token=$(grep -c \"const TOKEN = '" +
                          kToken.toUtf8() +
                          "';\" \"$1\") "
                          "path=$PATH\"\n"
                          "exit 1\n");
    ::chmod(QFile::encodeName(fakeNode).constData(), 0755);
    setup.nodePath = fakeNode;
    runTrigger();
    const QStringList lines = logged();
    // Guards the fixed positions used below: two opening lines, four about waiting, then the line
    // about writing the script at index 6.
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines.mid(2, 4),
              (QStringList{"等待 Gateway [1/3]: 未就绪", "等待 Gateway [2/3]: 未就绪",
                           "等待 Gateway [3/3]: 就绪",
                           "Gateway 就绪，等 1 秒让 webchat 建立 session..."}));
    EXPECT_TRUE(lines[6].startsWith("写脚本到 " + dir.filePath("tmp") + "/quorvane-onboarding-"));
    // The file is readable and writable by its owner alone and the folder is closed to others. The
    // token line occurs once, and PATH is a short fixed one instead of this test's own.
    EXPECT_EQ(lines.last(), "脚本退出码: 1, 输出: file=600 folder=700 token=1 path=/usr/bin:/bin");
    EXPECT_TRUE(QDir(dir.filePath("tmp")).isEmpty()) << "the script and its folder are gone";
    EXPECT_TRUE(QFileInfo::exists(setup.flagPath)) << "the flag is the runtime's to remove";
    // Searches the raw file, so lines that logged() leaves out are covered as well.
    EXPECT_FALSE(QString::fromUtf8(qvtest::readFile(setup.logPath)).contains(kToken));
}

TEST_F(Onboarding, AGatewayThatRestartsAfterItsAnswerIsWaitedForAgain) {
    flag();
    // Large enough that the attempts do not run out before the timer below has brought the gateway
    // back.
    setup.healthAttempts = 1000;
    setup.nodePath = dir.filePath("node");
    qvtest::writeFile(setup.nodePath, "#!/bin/sh\necho ran\n");
    ::chmod(QFile::encodeName(setup.nodePath).constData(), 0755);
    // It answers once and then goes away, as the gateway does when a sign-in restarts it.
    std::unique_ptr<qvtest::HttpResponder> gateway;
    // The handler reaches the responder through the pointer declared before it. At a count of 1 it
    // closes the port and still answers 200, so the trigger sees a healthy gateway and then finds
    // nobody listening. Later requests are past 1 and leave the port open.
    gateway = std::make_unique<qvtest::HttpResponder>(setup.port, [&] {
        if (gateway->requests == 1)
            gateway->stopListening();
        return 200;
    });
    ASSERT_TRUE(gateway->listening());
    // Back once the trigger has seen it gone.
    const QString gone = "nothing listens on port " + QString::number(setup.port) +
                         " any more; waiting for the gateway again";
    QTimer back;
    // Waits for both the closed port and the log line. Listening again any earlier could hide the
    // gap from the trigger. The timer is stopped first so that the port is reopened once.
    QObject::connect(&back, &QTimer::timeout, [&] {
        if (!gateway->listening() && logged().contains(gone)) {
            back.stop();
            EXPECT_TRUE(gateway->listenAgain());
        }
    });
    back.start(5);
    runTrigger();
    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains(gone)) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("运行触发脚本...")) << lines.join('\n').toStdString();
    // The script ran after the gateway's return and ended with status 0.
    EXPECT_EQ(lines.last(), "脚本退出码: 0, 输出: ran");
}

// The trigger keeps sending kToken and the gateway's own token changes, which gives one accepted
// and one refused connection.
TEST_F(Onboarding, ScriptStartsTheConversationOrReportsARefusal) {
    struct Case {
        QString gatewayToken;
        int status;
        QString output;
    };
    const std::vector<Case> cases = {
        {kToken, 0, "[onboarding] chat.send result: ok=true"},
        {QString(48, 'e'), 1, "[onboarding] connect FAILED: unauthorized: gateway token mismatch"},
    };
    for (const Case& c : cases) {
        qvtest::RuntimeGateway gateway(setup.port, c.gatewayToken);
        ASSERT_TRUE(gateway.start());
        // Written again in each round, so the second does not depend on what the first did with
        // the flag.
        flag();
        runTrigger();
        const QString log = QString::fromUtf8(qvtest::readFile(setup.logPath));
        EXPECT_TRUE(log.contains("脚本退出码: " + QString::number(c.status) + ", 输出: "))
            << log.toStdString();
        EXPECT_TRUE(log.contains(c.output)) << log.toStdString();
        // The challenge came first and was only printed.
        EXPECT_TRUE(
            log.contains("[onboarding] recv: {\"type\":\"event\",\"event\":\"connect.challenge\""));
        EXPECT_FALSE(log.contains(kToken));
        // The log is appended to; left in place, the first round's lines could satisfy the checks
        // of the second.
        QFile::remove(setup.logPath);
        gateway.stop();
    }
}

// The trigger's own log (and standard output, which gets the same lines) masks as the
// application's log does: the home folder in its own lines, numbers and the home in the
// script's output, which stays on the line of its exit status.
TEST_F(Onboarding, ItsLinesAreMaskedAsTheApplicationsLogIs) {
    // The flag lies under the home folder here, so the trigger's own line about it holds a path
    // that must be shortened to "~".
    const QString folder = QDir::homePath() + "/onboarding-test";
    setup.flagPath = folder + "/workspace/onboarding_pending";
    flag();
    qvtest::HttpResponder healthy(setup.port);
    setup.nodePath = dir.filePath("node");
    qvtest::writeFile(setup.nodePath, "#!/bin/sh\n"
                                      "echo \"home=$HOME/x phone=+8613812345678 cn=13812345678\"\n"
                                      "echo second\n");
    ::chmod(QFile::encodeName(setup.nodePath).constData(), 0755);
    runTrigger();
    // Removed before the checks, so the home folder is left without it whatever they find.
    QDir(folder).removeRecursively();
    const QString text = QString::fromUtf8(qvtest::readFile(setup.logPath));
    for (const QString& personal : {QDir::homePath(), QString("8613812345678")})
        EXPECT_FALSE(text.contains(personal))
            << personal.toStdString() << " in " << text.toStdString();
    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains("检查 flagPath: ~/onboarding-test/workspace/onboarding_pending, "
                               "存在: true"))
        << text.toStdString();
    EXPECT_EQ(lines.last(), "脚本退出码: 0, 输出: home=~/x phone=[REDACTED_PHONE] cn=138****8888"
                            "\\nsecond");
}

// Puts different things under the shared log's name and checks for each where the lines go and
// that a refused file stays as it was.
TEST_F(Onboarding, SharedLogIsUsedOnlyWhenItIsTheUsersOwnPrivateFile) {
    // A folder that stands in for /tmp, where anyone may put something under the log's name
    // first; the log then goes under the user's own state folder.
    const QString shared = dir.filePath("shared");
    QDir().mkpath(shared);
    ::chmod(QFile::encodeName(shared).constData(), 01777);
    setup.logPath = shared + "/onboarding-trigger.log";
    setup.fallbackLogPath = dir.filePath("user/.vantorix-quorvane/logs/onboarding-trigger.log");
    // Only the parent folder is made; "logs" inside it is left for the trigger to create.
    QDir().mkpath(dir.filePath("user/.vantorix-quorvane"));
    const QByteArray sharedName = QFile::encodeName(setup.logPath);
    const QString target = dir.filePath("target.log");
    const QStringList expected = {"triggerAsync 开始执行",
                                  "检查 flagPath: " + setup.flagPath + ", 存在: false",
                                  "onboarding_pending 不存在，跳过"};

    // Returns the action instead of doing it, since each row plants its file later. Text and mode
    // are copied because the arguments are gone by then. The explicit chmod makes the mode
    // independent of the umask.
    const auto planted = [&](const QByteArray& text, mode_t mode) {
        return [&, text, mode] {
            qvtest::writeFile(setup.logPath, text);
            ::chmod(sharedName.constData(), mode);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool shared;
    };
    // The shared log is used when nothing is there or when the file is the user's own with mode
    // 0600. Mode 0644 is refused even though the owner is right.
    std::vector<Case> cases = {
        {"absent", [] {}, true},
        {"own private file", planted("earlier\n", 0600), true},
        {"own file others may read", planted("earlier\n", 0644), false},
        {"link to an own private file",
         [&] {
             // The file behind the link would be accepted by itself, so the row shows that the
             // link is what rules it out.
             qvtest::writeFile(target, "mine\n");
             ::chmod(QFile::encodeName(target).constData(), 0600);
             ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), sharedName.constData()), 0);
         },
         false},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(sharedName.constData(), 0600), 0); }, false},
    };
    // Giving a file to another user takes root, so the row exists only then.
    if (::getuid() == 0) {
        cases.push_back({"another user's file open to all",
                         [&] {
                             planted("theirs\n", 0666)();
                             ASSERT_EQ(::chown(sharedName.constData(), 65534, 65534), 0);
                         },
                         false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(setup.logPath);
        QFile::remove(setup.fallbackLogPath);
        c.plant();
        const QFileInfo before(setup.logPath);
        // The isFile() test also keeps this from reading the FIFO, which would wait for a writer.
        const QByteArray beforeText = before.isFile() ? qvtest::readFile(setup.logPath) : "";
        QStringList mainLog;
        std::mutex mutex;
        // The observer may be called from the worker thread, hence the lock around the list.
        qv::setLogObserver([&](const QString& line) {
            const std::lock_guard guard(mutex);
            mainLog << line;
        });

        // The trigger runs on a thread of its own; a FIFO must not hold it.
        std::atomic<bool> done{false};
        std::thread worker([&] {
            OnboardingTrigger::run(setup);
            done = true;
        });
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < 10000)
            QThread::msleep(10);
        int reader = -1;
        if (!done) {
            ADD_FAILURE() << "the trigger is held by what is at the log's path";
            // A writer blocked on a FIFO goes on once a reader opens it. O_NONBLOCK keeps this
            // open from waiting in turn, and the join below can then return.
            reader = ::open(sharedName.constData(), O_RDONLY | O_NONBLOCK); // lets it go
        }
        worker.join();
        if (reader >= 0)
            ::close(reader);
        // The observer refers to variables of this round, so it is cleared before they go out of
        // scope.
        qv::setLogObserver({});

        if (c.shared) {
            // The line "earlier" has no stamp and is therefore not among the lines compared.
            EXPECT_EQ(loggedIn(setup.logPath), expected);
            struct stat st {};
            // lstat looks at the name itself, so a link put there would not pass for the file.
            ASSERT_EQ(::lstat(sharedName.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // The earlier text is still at the start: the log was appended to and not replaced.
            EXPECT_TRUE(qvtest::readFile(setup.logPath).startsWith(beforeText));
            EXPECT_FALSE(QFileInfo::exists(setup.fallbackLogPath));
            EXPECT_TRUE(mainLog.isEmpty()) << mainLog.join('\n');
        } else {
            EXPECT_EQ(loggedIn(setup.fallbackLogPath), expected);
            // In Qt's permission flags the last two hex digits are the group's and the others'
            // rights, so none of these may be set.
            EXPECT_EQ(QFileInfo(setup.fallbackLogPath).permissions() & 0x0077, 0)
                << "the fallback is private";
            const QFileInfo after(setup.logPath);
            EXPECT_EQ(after.isSymLink(), before.isSymLink());
            EXPECT_EQ(after.isFile(), before.isFile());
            if (before.isFile() && !before.isSymLink()) {
                EXPECT_EQ(qvtest::readFile(setup.logPath), beforeText);
            }
            // In the link row the target keeps its text, so nothing was written through the link;
            // in the other rows it does not exist and reads as empty.
            EXPECT_EQ(qvtest::readFile(target), before.isSymLink() ? "mine\n" : "");
            // The switch to the fallback is reported once in the application's log, with its path.
            EXPECT_EQ(mainLog.filter(setup.fallbackLogPath).size(), 1) << mainLog.join('\n');
        }
        QFile::remove(target);
    }
}

TEST_F(Onboarding, AnotherUsersListenerOnThePortGetsNoToken) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    // It answers the health check as a gateway would, and takes WebSocket connections.
    qvtest::OtherUserListener other(static_cast<quint16>(setup.port));
    ASSERT_TRUE(other.start());
    flag();
    runTrigger();
    const QStringList lines = logged();
    // The health check succeeds at the first attempt, so the refusal below rests on who owns the
    // port and not on the answer.
    EXPECT_TRUE(lines.contains("等待 Gateway [1/3]: 就绪")) << lines.join('\n');
    EXPECT_EQ(lines.last(), "port " + QString::number(setup.port) +
                                " is held by another user's process; the trigger script is not "
                                "run");
    EXPECT_FALSE(lines.contains("运行触发脚本..."));
    // What the other process received. Neither the token nor a WebSocket frame may be in it.
    const QByteArray seen = other.settled();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    EXPECT_FALSE(seen.contains("\"kind\":\"frame\"")) << seen.toStdString();
}
