/*
 * Drives the shared GuardianManager through its repair stages with real sockets and scripts, and
 * checks what it reports, logs and asks. Most tests choose a repair script, decide who listens on
 * the guardian's and the main port, then call repair(), which waits for a closing report. Stage
 * one runs the script, stage two asks the guardian to wake the main instance and probes for it,
 * and stage three raises an alert that the test's responder answers. Manager, gateway status and
 * responder outlive a test, so changes to them must be put back.
 */
#include "app/Paths.h"
#include "gateway_fixture.h"
#include "guardian/GuardianManager.h"
#include "guardian_fixture.h"
#include "platform/Alerts.h"
#include "platform/Settings.h"
#include "runtime/GatewayManager.h"
#include "support/other_user_listener.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

using nlohmann::json;
using qv::GuardianManager;

namespace {

using Report = std::pair<QString, QString>;

GuardianManager& guardian() {
    return GuardianManager::shared();
}

// The guardian instance as the repair sees it on port 8799: a challenge, then "connect"
// accepted only with the guardian's token; "cron.wake" runs `onWake`.
class GuardianPeer {
public:
    // Members are initialised in declaration order, so onWake_ is set after peer_: the handler
    // must not run before the constructor ends. It also holds `this`, so the object must stay
    // where it was built.
    explicit GuardianPeer(std::function<void()> onWake = {})
        : peer_(
              [this](QWebSocket& client, const json& frame) {
                  const std::string id = frame.value("id", "");
                  const std::string method = frame.value("method", "");
                  if (method == "connect") {
                      const bool ok = frame["params"]["auth"]["token"] ==
                                      qv::InstallationTokens::guardToken().toStdString();
                      json reply = {{"type", "res"}, {"id", id}, {"ok", ok}};
                      if (!ok)
                          reply["error"] = {{"message", "unauthorized"}};
                      qvtest::sendJson(client, reply);
                  } else if (method == "cron.wake") {
                      // The wake is recorded and onWake_ run before the reply goes out, so
                      // whatever onWake_ starts is already up when the repair reads the answer.
                      wakes.push_back(frame["params"]);
                      if (onWake_)
                          onWake_();
                      // An unrelated event goes ahead of the response: a client that took the next
                      // frame for its answer, without matching the id, would fail here.
                      qvtest::sendJson(client, {{"type", "event"}, {"event", "tick"}});
                      qvtest::sendJson(client, {{"type", "res"}, {"id", id}, {"ok", true}});
                  }
              },
              GuardianManager::guardPort, true),
          onWake_(std::move(onWake)) {}
    std::vector<json> wakes;
    qvtest::ScriptedPeer& peer() { return peer_; }

private:
    qvtest::ScriptedPeer peer_;
    std::function<void()> onWake_;
};

// Adds to the base fixture a check that both ports are free, a responder that records alerts, and
// a blocking way to run a repair.
class GuardianRepair : public qvtest::GuardianTest {
protected:
    void SetUp() override {
        GuardianTest::SetUp();
        // The repair talks to both fixed ports: they must be this test's alone.
        for (const int port : {GuardianManager::mainPort, GuardianManager::guardPort}) {
            // A skip leaves SetUp at once and the test body does not run, but TearDown still does,
            // so it must cope with a responder that was never set.
            if (qv::GatewayManager::anyListenerOn(port))
                GTEST_SKIP() << "port " << port << " is taken by another process";
        }
        // The responder stands in for the user and returns a button index: with the buttons "重启服务"
        // and "忽略", 1 is the second.
        qv::Alerts::setResponder([this](const qv::AlertSpec& spec) {
            alerts.push_back(spec);
            return 1; // "忽略"
        });
    }
    void TearDown() override {
        // The time-out lives in the shared manager, so a short one set by a test would otherwise
        // carry over to the next. The responder goes before the fixture because it writes to
        // `alerts`.
        guardian().setRepairScriptTimeout(GuardianManager::defaultRepairScriptTimeoutSeconds);
        qv::Alerts::setResponder({});
        GuardianTest::TearDown();
    }

    // Runs one manual repair to its end and returns its reports in order.
    std::vector<Report> repair(int timeoutMs = 60000) {
        // Shared with the callback, because after a time-out here the repair may still be running
        // and reporting when this method has returned.
        auto reports = std::make_shared<std::vector<Report>>();
        guardian().triggerManualRepair([reports](const QString& step, const QString& message) {
            reports->emplace_back(step, message);
        });
        // The last report alone is not enough: a new repair is refused until the flag is cleared
        // as well. If the trigger itself is refused, no report comes and the wait runs to its
        // time-out.
        const bool ended = qvtest::waitUntil(
            [&] {
                return !reports->empty() &&
                       (reports->back().first == GuardianManager::stepRepaired ||
                        reports->back().first == GuardianManager::stepThree) &&
                       !guardian().repairInProgress();
            },
            timeoutMs);
        // This does not stop the test, and the list may then be empty, so callers that use back()
        // check for that first.
        EXPECT_TRUE(ended) << "the repair did not end";
        QCoreApplication::processEvents();
        return *reports;
    }

    std::vector<qv::AlertSpec> alerts;
};

// These texts are compared whole, so a change of wording in the manager has to be made here too.
const Report kStageOneStart = {GuardianManager::stepOne,
                               "正在运行修复脚本（launchctl kickstart / 端口检查）..."};
const Report kStageTwoStart = {GuardianManager::stepTwo,
                               "脚本修复失败，正在通过守护实例唤醒主服务..."};
const Report kWoken = {GuardianManager::stepTwo, "守护实例已收到唤醒指令，等待主服务重启..."};
const Report kStageThree = {GuardianManager::stepThree, "自动修复失败，等待用户确认..."};

} // namespace

TEST_F(GuardianRepair, ScriptThatSucceedsEndsTheRepairInStageOne) {
    // Three lines in one write: a comment with "Step" and a progress line are forwarded, the
    // plain comment only logged; the environment is exactly PATH, HOME and the runtime folder
    // (where launchctl keeps its state).
    setRepairScript("printf '# Step 1/2 checking\\n# detail\\nplain line\\n'\n"
                    "echo \"Step 2/2 home=$HOME path=$PATH runtime=${XDG_RUNTIME_DIR:-none} "
                    "inherited=${QV_BUNDLE_DIR:-none}\"\n"
                    "exit 0\n");
    // Starts from a count other than zero, so that the 0 expected below proves that a successful
    // repair resets it.
    guardian().setOfflineSeconds(150);
    const std::vector<Report> reports = repair();
    // QV_BUNDLE_DIR is set for this process, so "inherited=none" shows that the script does not
    // get the full environment. XDG_RUNTIME_DIR must be set as well: unset, the script prints
    // "none" while the expected text has nothing there.
    const std::vector<Report> expected = {
        kStageOneStart,
        {GuardianManager::stepOne, "# Step 1/2 checking"},
        {GuardianManager::stepOne, "plain line"},
        {GuardianManager::stepOne,
         "Step 2/2 home=" + qv::Paths::home() + " path=" + qv::Paths::home() +
             "/.vantorix-quorvane/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin runtime=" +
             qEnvironmentVariable("XDG_RUNTIME_DIR") + " inherited=none"},
        {GuardianManager::stepRepaired, "服务已恢复正常运行"},
    };
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(guardian().offlineSeconds(), 0);
    EXPECT_FALSE(guardian().repairInProgress());
    EXPECT_TRUE(alerts.empty());
}

TEST_F(GuardianRepair, FailedScriptThenTheGuardianWakesTheMainInstance) {
    setRepairScript("echo 'Step 1/1 nothing helps'\nexit 3\n");
    // Nothing listens on the main port until the wake arrives, so success can only follow from it.
    // Declared before `peer`, whose callback refers to it and so must be destroyed first.
    std::unique_ptr<qvtest::HttpResponder> main;
    GuardianPeer peer(
        [&] { main = std::make_unique<qvtest::HttpResponder>(GuardianManager::mainPort); });
    guardian().setOfflineSeconds(120);
    const QString log = qvtest::captureLog([&] {
        const std::vector<Report> reports = repair();
        // The first probe comes after a nominal 2 seconds and already finds the responder, hence
        // "用时 2 秒" and no waiting line in between.
        const std::vector<Report> expected = {
            kStageOneStart,
            {GuardianManager::stepOne, "Step 1/1 nothing helps"},
            kStageTwoStart,
            kWoken,
            {GuardianManager::stepRepaired, "服务已恢复（用时 2 秒）"},
        };
        EXPECT_EQ(reports, expected);
    });
    // One repair must send one wake, with exactly these two parameters.
    ASSERT_EQ(peer.wakes.size(), 1u);
    EXPECT_EQ(peer.wakes[0],
              json({{"text", GuardianManager::repairInstruction.toStdString()}, {"mode", "now"}}));
    EXPECT_TRUE(log.contains("[Guardian] ✅ 守护实例认证成功"));
    EXPECT_TRUE(log.contains("[Guardian] cron.wake 响应: ok=true"));
    EXPECT_FALSE(log.contains(qv::InstallationTokens::guardToken())) << "no token in a log line";
    EXPECT_EQ(guardian().offlineSeconds(), 0);
}

TEST_F(GuardianRepair, NothingHelpsEndsWithOneAlertAndTheFlagCleared) {
    removeRepairScript();
    // Main instance down, guardian instance down.
    guardian().setOfflineSeconds(150);
    const QString log = qvtest::captureLog([&] {
        const std::vector<Report> reports = repair();
        // kWoken is expected even though no guardian listens: the failed wake shows up only in the
        // log, and the probes follow all the same.
        std::vector<Report> expected = {kStageOneStart,
                                        {GuardianManager::stepOne, "❌ 修复脚本不存在，跳过"},
                                        kStageTwoStart,
                                        kWoken};
        // Fifteen probes, 2 nominal seconds apart, count from 2/30 to 30/30. With the four reports
        // before them and the closing one that makes 20.
        for (int n = 1; n <= 15; ++n)
            expected.emplace_back(GuardianManager::stepTwo,
                                  "等待服务重启中...（" + QString::number(2 * n) + "/30 秒）");
        expected.push_back(kStageThree);
        EXPECT_EQ(reports, expected);
        // The alert may open after the last report. Waiting inside the capture gets the line about
        // the user's answer into `log` too.
        qvtest::waitUntil([&] { return !alerts.empty(); }, 5000);
    });
    EXPECT_TRUE(log.contains("[Guardian] ❌ 阶段二 WS 异常: ")) << log.toStdString();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "Quorvane 服务异常");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"重启服务", "忽略"}));
    EXPECT_EQ(alerts[0].style, qv::AlertStyle::Critical);
    EXPECT_TRUE(log.contains("[Guardian] 用户点击「忽略」"));
    // A failed repair leaves the watchdog's count as it was.
    EXPECT_EQ(guardian().offlineSeconds(), 150);
}

TEST_F(GuardianRepair, RefusedGuardianHandshakeStillProbes) {
    setRepairScript("exit 1\n");
    // The guardian answers the handshake with "ok" false: wrong token.
    qvtest::ScriptedPeer refusing(
        [](QWebSocket& client, const json& frame) {
            qvtest::sendJson(client,
                             {{"id", frame.value("id", "")},
                              {"ok", false},
                              {"error", {{"message", "unauthorized: gateway token mismatch"}}}});
        },
        GuardianManager::guardPort, true);
    // The main port answers from the start, so the repair can succeed only if it still probes
    // after the refusal.
    qvtest::HttpResponder main(GuardianManager::mainPort);
    const QString log = qvtest::captureLog([&] {
        const std::vector<Report> reports = repair();
        // Inside the lambda a failed ASSERT leaves just the lambda, which is enough to keep back()
        // off an empty list.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), Report(GuardianManager::stepRepaired, "服务已恢复（用时 2 秒）"));
    });
    EXPECT_TRUE(
        log.contains("[Guardian] ❌ 守护实例认证失败: unauthorized: gateway token mismatch"));
    // The single frame is the "connect" that was refused.
    EXPECT_EQ(refusing.received.size(), 1u) << "no cron.wake after a refusal";
}

// Another user's process took the guardian's port: it is sent nothing, and the repair goes on
// to its probes as after any failed wake-up.
TEST_F(GuardianRepair, GuardianPortHeldByAnotherUserGetsNoToken) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    setRepairScript("exit 1\n");
    // Started after SetUp has found the port free; a listener already there would have skipped the
    // test.
    qvtest::OtherUserListener other(GuardianManager::guardPort);
    ASSERT_TRUE(other.start());
    qvtest::HttpResponder main(GuardianManager::mainPort);
    const QString log = qvtest::captureLog([&] {
        const std::vector<Report> reports = repair();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), Report(GuardianManager::stepRepaired, "服务已恢复（用时 2 秒）"));
    });
    EXPECT_TRUE(
        log.contains("[Guardian] ❌ 阶段二 WS 异常: port 8799 is held by another user's process"))
        << log.toStdString();
    // What the listener saw is checked twice: the token must not occur in it, and no frame of any
    // kind may have been recorded, although a connection was made.
    const QByteArray seen = other.settled();
    EXPECT_EQ(other.connections(), 1) << seen.toStdString();
    EXPECT_FALSE(seen.contains(qv::InstallationTokens::guardToken().toUtf8()))
        << seen.toStdString();
    EXPECT_FALSE(seen.contains("\"kind\":\"frame\"")) << seen.toStdString();
}

// Another user's process answers on the main port. A script that takes it for the gateway is
// not believed, the probes do not count it, and the repair ends in stage 3 with the cause in
// its last report and in the alert: no success text anywhere.
TEST_F(GuardianRepair, MainPortHeldByAnotherUserIsAFailureThatNamesIt) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    // The script both prints a success line and exits with 0, which without the check of the
    // port's owner would end the repair in stage one as in the first test.
    setRepairScript("echo 'Step 2/4: ✅ 服务已在端口 8789 响应'\nexit 0\n");
    qvtest::OtherUserListener other(GuardianManager::mainPort);
    ASSERT_TRUE(other.start());
    guardian().setOfflineSeconds(130);
    const std::vector<Report> reports = repair();
    qvtest::waitUntil([&] { return !alerts.empty(); }, 5000);
    // Every report is checked, not just the last, so a success announced early and taken back
    // later fails too.
    for (const Report& report : reports)
        EXPECT_NE(report.first, GuardianManager::stepRepaired) << report.second.toStdString();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(),
              Report(GuardianManager::stepThree,
                     "自动修复失败：端口 8789 被其他用户的进程占用，等待用户确认..."));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].informativeText.startsWith(
        "端口 8789 被其他用户的进程占用（port 8789 is held by another user's process）"))
        << alerts[0].informativeText.toStdString();
    EXPECT_EQ(alerts[0].buttons, (QStringList{"重启服务", "忽略"}));
    // As after any failed repair here, the offline count stays: 130 before, 130 after.
    EXPECT_EQ(guardian().offlineSeconds(), 130);
}

TEST_F(GuardianRepair, HungScriptIsEndedWithWhatItStarted) {
    // The script and its child would run far longer than the time-out, which leaves a slow
    // machine room to start both.
    guardian().setRepairScriptTimeout(3);
    QTemporaryDir dir;
    const QString childPid = dir.filePath("child.pid");
    // `$!` is the process id of the background sleep. `wait` keeps the script alive after its one
    // line, so only the time-out can end it.
    setRepairScript(
        ("sleep 300 & echo $! > '" + childPid + "'\necho 'Step 1/1 waiting'\nwait\n").toUtf8());
    // Lets the stage-two probes succeed, so that the repair ends without going through all of
    // them.
    qvtest::HttpResponder main(GuardianManager::mainPort);
    const std::vector<Report> reports = repair();
    // Index 0 is the start of stage one; 1 to 3, checked below, are the script's line, the
    // time-out and the start of stage two. The time-out text reads 60s even with the limit set to
    // 3.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[1], Report(GuardianManager::stepOne, "Step 1/1 waiting"));
    EXPECT_EQ(reports[2],
              Report(GuardianManager::stepOne, "⏱ 修复脚本超时（60s），尝试下一阶段..."));
    EXPECT_EQ(reports[3], kStageTwoStart);
    const pid_t child = static_cast<pid_t>(qvtest::readFile(childPid).trimmed().toInt());
    // A missing or unreadable file gives 0, and kill(0, 0) would address this process's own group
    // and succeed, so the wait below would never end early.
    ASSERT_GT(child, 0) << "the script had not started its child by the time-out";
    // Signal 0 is not delivered; it only tests whether the process exists. An ended child still
    // counts until it has been reaped, hence the long wait.
    EXPECT_TRUE(qvtest::waitUntil([&] { return ::kill(child, 0) != 0; }, 20000))
        << "the script's own child is ended too";
}

TEST_F(GuardianRepair, SecondTriggerDuringARepairDoesNothing) {
    // The pause keeps the first repair running while the two further attempts below are made.
    setRepairScript("sleep 0.3\nexit 0\n");
    auto first = std::make_shared<std::vector<Report>>();
    auto second = std::make_shared<std::vector<Report>>();
    const QString log = qvtest::captureLog([&] {
        EXPECT_TRUE(guardian().triggerManualRepair(
            [first](const QString& s, const QString& m) { first->emplace_back(s, m); }));
        // The watchdog's test-and-set sees the same flag.
        EXPECT_FALSE(guardian().beginRepair());
        EXPECT_FALSE(guardian().triggerManualRepair(
            [second](const QString& s, const QString& m) { second->emplace_back(s, m); }));
        // The flag can clear before the last report is delivered, so the events still queued are
        // processed next.
        qvtest::waitUntil([&] { return !guardian().repairInProgress(); }, 30000);
        QCoreApplication::processEvents();
    });
    EXPECT_TRUE(second->empty());
    ASSERT_FALSE(first->empty());
    EXPECT_EQ(first->back().first, GuardianManager::stepRepaired);
    EXPECT_EQ(log.count("[Guardian] === 开始三阶段修复 ==="), 1);
    // Two attempts were refused but one line is expected: beginRepair refuses silently, and only
    // the manual trigger logs it.
    EXPECT_EQ(log.count("[Guardian] 修复已在进行中，忽略重复触发"), 1);
}

TEST_F(GuardianRepair, FailureWhileItsAlertIsOpenAddsNoSecondAlert) {
    removeRepairScript();
    int shown = 0;
    // The alert is modal: while it is open, another repair runs and fails.
    qv::Alerts::setResponder([&](const qv::AlertSpec&) {
        // Counted before the nested repair starts, so an alert raised by that one would be number
        // 2 and would not nest again. The nested repair can run at all because the flag is already
        // clear while the alert is open.
        if (++shown == 1) {
            std::vector<Report> during = repair();
            EXPECT_EQ(during.back(), kStageThree);
            // The condition is never true, so this simply handles events for 200 ms and gives an
            // unwanted second alert the time to appear.
            qvtest::waitUntil([] { return false; }, 200);
        }
        return 1;
    });
    repair();
    qvtest::waitUntil([&] { return shown > 0; }, 5000);
    qvtest::waitUntil([] { return false; }, 200);
    // Two repairs have failed by now, the outer and the nested one, but only one alert was shown.
    EXPECT_EQ(shown, 1);
    // Once answered, the next failure may ask again.
    repair();
    qvtest::waitUntil([&] { return shown > 1; }, 5000);
    EXPECT_EQ(shown, 2);
}

// The failure alert speaks of a gateway that is down (or of a port another user's process
// holds): once the gateway answers again it closes by itself, and nothing it offered runs.
TEST_F(GuardianRepair, TheFailureAlertEndsWithTheStateItSpeaksOf) {
    qv::Observable<qv::GatewayStatus>& status = qv::GatewayManager::shared().status;
    // One run of the alert: `portHeld` is passed to it, and the other two say when the gateway
    // returns. With both of those false the user's answer ends it.
    struct Case {
        const char* what;
        bool portHeld;
        bool backWhileOpen;
        bool backBeforeItOpens;
    };
    const Case cases[] = {
        {"offline, the gateway comes back while it shows", false, true, false},
        {"port held, the gateway comes back while it shows", true, true, false},
        {"offline, the gateway came back before it opened", false, false, true},
        {"offline, the gateway stays down and the user ignores it", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the alert is asked for; in the third case the gateway is then already running
        // and the responder must not be called.
        status.set(c.backBeforeItOpens ? qv::GatewayStatus::running : qv::GatewayStatus::stopped);
        int opened = 0;
        bool dismissedWhileOpen = false;
        qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
            ++opened;
            EXPECT_NE(spec.dismissal, nullptr);
            // Without a dismissal object there is nothing to connect to below, so the run ends as
            // if ignored.
            if (!spec.dismissal)
                return 1;
            if (c.backWhileOpen)
                QTimer::singleShot(0, [&] { status.set(qv::GatewayStatus::running); });
            // The user looks at it; a dismissal ends the look.
            QEventLoop look;
            QObject::connect(spec.dismissal.get(), &qv::AlertDismissal::dismissed, &look,
                             &QEventLoop::quit);
            // For a returning gateway the 20 seconds are just an upper limit, as the dismissal
            // ends the loop sooner. Otherwise the 300 ms are the whole look, after which the user
            // ignores the alert.
            QTimer::singleShot(c.backWhileOpen ? 20000 : 300, &look, &QEventLoop::quit);
            look.exec();
            dismissedWhileOpen = spec.dismissal->isDismissed();
            // Tells the manager whether the alert closed by itself or a button was pressed; the
            // log lines checked below depend on it.
            return dismissedWhileOpen ? qv::Alerts::dismissed : 1;
        });
        const QString log =
            qvtest::captureLog([&] { guardian().showRepairFailedAlert(c.portHeld); });
        EXPECT_EQ(opened, c.backBeforeItOpens ? 0 : 1);
        EXPECT_EQ(dismissedWhileOpen, c.backWhileOpen);
        // Exactly one of the two log lines must appear: the first three cases log the recovery,
        // the fourth the user's choice.
        const bool ended = c.backWhileOpen || c.backBeforeItOpens;
        EXPECT_EQ(log.contains("[Guardian] 主服务已恢复，修复失败提示不再显示"), ended)
            << log.toStdString();
        EXPECT_EQ(log.contains("[Guardian] 用户点击「忽略」"), !ended) << log.toStdString();
    }
    // The status is shared by the whole process, so the last case's value must not reach later
    // tests.
    status.set(qv::GatewayStatus::unknown);
}
