/*
 * Gives the channel tests a controller that runs against a temporary home, scripted dialogs and,
 * on request, a real gateway process. SetUp points the paths in env into that home and installs
 * responders that record each alert and prompt and answer from queues the test fills beforehand.
 * The controller is created on the first call of controller(), from env as it stands then, so a
 * test adjusts env or calls a use... helper before that. Callbacks can arrive on worker threads,
 * so the recorded lists and answer queues are guarded by one mutex, and TearDown waits for the
 * controller to be released before it takes the rest away.
 */
#include "channel_fixture.h"

#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/MachineInfo.h"
#include "platform/ProcessRunner.h"
#include "platform/Reachability.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QThread>

namespace qvtest {

namespace {

int freePort() {
    // Port 0 lets the system pick an unused port. The server closes when it goes out of scope,
    // which frees the number for the gateway.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString xmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

} // namespace

void ChannelTest::SetUp() {
    {
        // The inner block lets go of the mutex before the rest of SetUp runs.
        const std::lock_guard lock(mutex_);
        alerts_.clear();
        prompts_.clear();
        events_.clear();
        statuses_.clear();
        alertAnswers_.clear();
        promptAnswers_.clear();
    }
    home_ = std::make_unique<TempHome>();
    // The scale is process-wide, so TearDown has to set it back to 1.0 for the tests that follow.
    qv::Clock::shared().setScale(0.01);
    const QString state = stateDir();
    env.gatewayConfigPath = state + "/vantorix.json";
    env.weixinAccountsDir = state + "/weixin/accounts";
    env.weixinAccountsIndexPath = state + "/weixin/accounts.json";
    env.cliPath = state + "/bin/vantorix";
    env.runtimeEntryPath = state + "/lib/node_modules/vantorix/vantorix.mjs";
    // This path and the launchctl path name programs the fixture never creates. A test that needs
    // them calls useRuntimeCLI, useRecordingLaunchctl or startGatewayAgent, which put usable paths
    // in their place.
    env.nodePath = home() + "/no-node/node";
    env.launchctlPath = home() + "/no-launchctl";
    env.launchAgentPlistPath = home() + "/Library/LaunchAgents/ai.quorvane.gateway.plist";
    env.gatewayPort = static_cast<quint16>(freePort());
    env.weixinBotBaseURL = "http://127.0.0.1:1";
    env.botFatherURL = QUrl("https://t.me/BotFather");
    env.track = [this](qv::EventTracker::Event event, const qv::EventTracker::Params& params) {
        const std::lock_guard lock(mutex_);
        events_.emplace_back(qv::EventTracker::wireName(event), params);
    };
    env.setGatewayStatus = [this](qv::GatewayStatus status) {
        const std::lock_guard lock(mutex_);
        statuses_.push_back(status);
    };
    env.refreshGatewayStatus = [] {};
    env.openURL = [](const QUrl&) {};
    // Answers are used up in the order they were queued. An alert nobody prepared for gets button
    // 0, so a test only scripts the choices that matter to it.
    qv::Alerts::setResponder([this](const qv::AlertSpec& spec) {
        const std::lock_guard lock(mutex_);
        alerts_.push_back(spec);
        if (alertAnswers_.empty())
            return 0;
        const int answer = alertAnswers_.front();
        alertAnswers_.pop_front();
        return answer;
    });
    qv::ChannelPrompt::setResponder([this](const qv::PromptSpec& spec) {
        std::function<qv::PromptAnswer(const qv::PromptSpec&)> answer;
        {
            const std::lock_guard lock(mutex_);
            prompts_.push_back(spec);
            // An unexpected prompt is answered with its last button and no values: with three
            // buttons the answer is 2.
            if (promptAnswers_.empty())
                return qv::PromptAnswer{static_cast<int>(spec.buttons.size()) - 1, {}};
            // The answer is moved out under the lock but called after the lock is released,
            // because it may itself use prompts() or answerPrompt(), which take the same mutex.
            answer = std::move(promptAnswers_.front());
            promptAnswers_.pop_front();
        }
        return answer(spec);
    });
}

void ChannelTest::TearDown() {
    // The agent is unloaded first, while its plist and the home it runs in still exist.
    if (agentLoaded_) {
        qv::ProcessRequest request;
        request.program = env.launchctlPath;
        request.arguments = {"unload", env.launchAgentPlistPath};
        request.timeoutSeconds = 30;
        qv::ProcessRunner::run(request);
    }
    // Polling flows end at their next check. A step still running on a worker thread keeps
    // the controller, and calls back into this test through its environment: the test ends
    // once the last of them has let it go (it is then deleted on this thread).
    if (controller_)
        controller_->linkedHandled = true;
    // The weak pointer is taken before the fixture gives up its own reference. It expires when the
    // last worker drops the controller, which is what the wait below looks for.
    const std::weak_ptr<qv::ChannelPanelController> running = controller_;
    controller_.reset();
    EXPECT_TRUE(waitUntil([&] { return running.expired(); }, 120000))
        << "a step of the controller still ran two minutes after the test";
    // Events still queued are delivered while the responders are in place. These are cleared next,
    // as they hold a pointer to this test object.
    QCoreApplication::processEvents();
    qv::Alerts::setResponder({});
    qv::ChannelPrompt::setResponder({});
    qv::Clock::shared().setScale(1.0);
    // The home goes last, since a step that was still running could have been reading or writing
    // files in it.
    home_.reset();
}

void ChannelTest::writeConfig(const nlohmann::json& config) const {
    QDir().mkpath(stateDir());
    writeFile(env.gatewayConfigPath, QByteArray::fromStdString(config.dump(2)));
}

nlohmann::json ChannelTest::readConfig() const {
    // With exceptions switched off, text that is not valid JSON gives a discarded value, so a test
    // can check the result and does not end in a throw.
    return nlohmann::json::parse(readFile(env.gatewayConfigPath).toStdString(), nullptr, false);
}

qv::ChannelPanelController& ChannelTest::controller() {
    if (!controller_)
        controller_ = qv::ChannelPanelController::create(env);
    return *controller_;
}

// The script writes each call as one line, with the arguments joined by spaces. Its last command
// is echo, so the caller sees success as long as the line could be written.
void ChannelTest::useRecordingLaunchctl() {
    env.launchctlPath = home() + "/launchctl";
    writeFile(env.launchctlPath,
              "#!/bin/sh\necho \"$*\" >> \"" + (home() + "/launchctl.calls").toUtf8() + "\"\n");
    QFile::setPermissions(env.launchctlPath,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QStringList ChannelTest::launchctlCalls() const {
    // The text ends with a newline, which would leave an empty last element; skipping empty parts
    // makes the size of the list match the number of calls that had arguments.
    return QString::fromUtf8(readFile(home() + "/launchctl.calls")).split('\n', Qt::SkipEmptyParts);
}

// Needs QV_BUNDLE_DIR and QV_VANTORIX_PKG_DIR. The file at cliPath gets nothing but a shebang
// line: it is there to exist, while the runtime is reached through nodePath and runtimeEntryPath.
void ChannelTest::useRuntimeCLI() {
    const QString bundle = qEnvironmentVariable("QV_BUNDLE_DIR");
    env.nodePath =
        bundle + "/Contents/Resources/node/" + qv::MachineInfo::architectureName() + "/node";
    env.runtimeEntryPath = qEnvironmentVariable("QV_VANTORIX_PKG_DIR") + "/vantorix.mjs";
    QDir().mkpath(stateDir() + "/bin");
    writeFile(env.cliPath, "#!/bin/sh\n");
}

// Returns true only once the gateway answers /healthz with 200; a failed load or 30 seconds
// without that answer gives false.
bool ChannelTest::startGatewayAgent() {
    useRuntimeCLI();
    env.launchctlPath = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/launchctl";
    QDir().mkpath(home() + "/Library/LaunchAgents");
    QDir().mkpath(stateDir() + "/logs");
    const QStringList args = {env.nodePath,
                              env.runtimeEntryPath,
                              "--profile",
                              "quorvane",
                              "gateway",
                              "--port",
                              QString::number(env.gatewayPort),
                              "--allow-unconfigured"};
    // RunAtLoad makes the load itself start the gateway, and KeepAlive is false so that it is not
    // started again after it ends. Paths and arguments are escaped, because an '&' or '<' in one
    // would break the XML.
    QString plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                    "<key>Label</key><string>ai.quorvane.gateway</string>\n"
                    "<key>ProgramArguments</key><array>\n";
    for (const QString& arg : args)
        plist += "<string>" + xmlEscaped(arg) + "</string>\n";
    plist += "</array>\n<key>EnvironmentVariables</key><dict>\n"
             "<key>HOME</key><string>" +
             xmlEscaped(home()) +
             "</string>\n"
             "<key>PATH</key><string>/usr/bin:/bin</string>\n"
             "<key>VANTORIX_TEST_PEERS</key><string>1</string>\n</dict>\n"
             "<key>StandardOutPath</key><string>" +
             xmlEscaped(stateDir() + "/logs/gateway.log") +
             "</string>\n<key>StandardErrorPath</key><string>" +
             xmlEscaped(stateDir() + "/logs/gateway.log") +
             "</string>\n"
             "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><false/>\n</dict>\n</plist>\n";
    writeFile(env.launchAgentPlistPath, plist.toUtf8());
    qv::ProcessRequest request;
    request.program = env.launchctlPath;
    request.arguments = {"load", "-w", env.launchAgentPlistPath};
    request.timeoutSeconds = 30;
    if (!qv::ProcessRunner::run(request).succeeded())
        return false;
    // Set as soon as the load succeeded and before the health check, so that TearDown also unloads
    // a gateway that never became ready.
    agentLoaded_ = true;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        if (qv::Reachability::httpStatus(env.gatewayPort, 0.5, "/healthz") == 200)
            return true;
        QThread::msleep(50);
    }
    return false;
}

nlohmann::json ChannelTest::postToGateway(const QString& path, const nlohmann::json& body) const {
    qv::HttpRequest request;
    request.method = "POST";
    request.url = QUrl("http://127.0.0.1:" + QString::number(env.gatewayPort) + path);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(body.dump());
    request.timeoutSeconds = 10;
    qv::HttpResponse response;
    // The lambda writes to locals of this function by reference, so the worker has to be finished
    // before the function returns. The wait of 20 seconds is longer than the request's own limit
    // of 10, and deleting a QThread that is still running would abort the program.
    QThread* worker = QThread::create([&] { response = qv::HttpClient::send(request); });
    worker->start();
    waitUntil([&] { return worker->isFinished(); }, 20000);
    delete worker;
    return nlohmann::json::parse(response.body.toStdString(), nullptr, false);
}

void ChannelTest::answerAlert(int button) {
    const std::lock_guard lock(mutex_);
    alertAnswers_.push_back(button);
}

void ChannelTest::answerPrompt(int button, QStringList values) {
    // A fixed answer is stored as a function that ignores the prompt, so both kinds share one
    // queue and keep their order.
    answerPromptWith([button, values](const qv::PromptSpec&) {
        return qv::PromptAnswer{button, values};
    });
}

void ChannelTest::answerPromptWith(std::function<qv::PromptAnswer(const qv::PromptSpec&)> answer) {
    const std::lock_guard lock(mutex_);
    promptAnswers_.push_back(std::move(answer));
}

std::vector<qv::AlertSpec> ChannelTest::alerts() const {
    // The getters return a copy made under the lock, so a test can go through the list while a
    // worker is still adding to the original.
    const std::lock_guard lock(mutex_);
    return alerts_;
}

std::vector<qv::PromptSpec> ChannelTest::prompts() const {
    const std::lock_guard lock(mutex_);
    return prompts_;
}

std::vector<std::pair<QString, qv::EventTracker::Params>> ChannelTest::events() const {
    const std::lock_guard lock(mutex_);
    return events_;
}

QStringList ChannelTest::eventNames() const {
    QStringList names;
    // events() takes the lock itself and returns a copy, so no lock is taken here.
    for (const auto& [name, params] : events())
        names << name;
    return names;
}

std::vector<qv::GatewayStatus> ChannelTest::statuses() const {
    const std::lock_guard lock(mutex_);
    return statuses_;
}

} // namespace qvtest
