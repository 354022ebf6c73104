/*
 * Runs a gateway process under Node.js in a temporary home and gives the binding a host that
 * records what it is asked to show. The constructor picks a port and writes the config; start()
 * launches the process on that port and waits for its health page. The host's callbacks lead back
 * to the gateway: config values go through runCLI, and unload and load become stop() and start()
 * on the main thread. A mutex guards the list of launchctl calls alone. The callbacks point at the
 * RecordingHost and the gateway behind it, so both have to outlive them.
 */
#include "whatsapp_fixture.h"

#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "platform/Reachability.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace qvtest {

namespace {

int freeLoopbackPort() {
    QTcpServer server;
    // Port 0 lets the system pick an unused port; the server closes on return, which leaves the
    // port to the gateway.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

QString nodePath() {
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources/node/" +
           qv::MachineInfo::architectureName() + "/node";
}

QString entryPath() {
    return qEnvironmentVariable("QV_VANTORIX_PKG_DIR") + "/vantorix.mjs";
}

const QString kToken = QString(48, 'c');

} // namespace

WhatsAppGateway::WhatsAppGateway() : port_(freeLoopbackPort()) {
    // Creates the state folder along with logs; QFile makes no folders, so the config and the log
    // file both depend on this.
    QDir().mkpath(stateDir() + "/logs");
    writeConfig(
        {{"gateway",
          {{"port", port_}, {"auth", {{"mode", "token"}, {"token", kToken.toStdString()}}}}}});
}

WhatsAppGateway::~WhatsAppGateway() {
    stop();
}

QString WhatsAppGateway::token() const {
    return kToken;
}

QString WhatsAppGateway::stateDir() const {
    return home_.path() + "/.vantorix-quorvane";
}

void WhatsAppGateway::writeConfig(const nlohmann::json& config) const {
    QFile file(configPath());
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QByteArray::fromStdString(config.dump(2)));
}

nlohmann::json WhatsAppGateway::config() const {
    QFile file(configPath());
    file.open(QIODevice::ReadOnly);
    // With exceptions off, a file that is missing or not valid JSON gives a discarded value
    // instead of a throw.
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
}

bool WhatsAppGateway::running() const {
    return process_ && process_->state() == QProcess::Running;
}

bool WhatsAppGateway::start() {
    stop();
    process_ = std::make_unique<QProcess>();
    // Starts out empty, so the child gets just the variables inserted here and nothing from the
    // test's own environment.
    QProcessEnvironment env;
    env.insert("HOME", home_.path());
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("VANTORIX_TEST_PEERS", "1");
    process_->setProcessEnvironment(env);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the lines of earlier runs over a restart; with merged channels the error
    // output lands in the same file.
    process_->setStandardOutputFile(logPath(), QIODevice::Append);
    process_->start(nodePath(), {entryPath(), "--profile", "quorvane", "gateway", "--port",
                                 QString::number(port_), "--allow-unconfigured"});
    if (!process_->waitForStarted(10000))
        return false;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        // A started process is not yet a serving one, so success waits for a 200, asked for again
        // after 25 ms pauses for about 20 s.
        if (qv::Reachability::httpStatus(static_cast<quint16>(port_), 0.5, "/healthz") == 200)
            return true;
        QThread::msleep(25);
    }
    return false;
}

void WhatsAppGateway::stop() {
    if (!process_)
        return;
    process_->terminate();
    // A process that has not ended 5 s after the terminate request is killed, and the second wait
    // collects it. The reset makes running() false and lets a further stop() return at once.
    if (!process_->waitForFinished(5000))
        process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
}

std::pair<bool, QString> WhatsAppGateway::runCLI(const QStringList& arguments,
                                                 const QByteArray& standardInput) const {
    QProcess process;
    QProcessEnvironment env;
    env.insert("HOME", home_.path());
    env.insert("PATH", "/usr/bin:/bin");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(nodePath(), QStringList{entryPath(), "--profile", "quorvane"} + arguments);
    if (!process.waitForStarted(10000))
        return {false, process.errorString()};
    process.write(standardInput);
    // Ends the input; a command that reads standard input to its end would otherwise go on
    // waiting.
    process.closeWriteChannel();
    process.waitForFinished(20000);
    const QString output = QString::fromUtf8(process.readAll());
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output};
}

int WhatsAppGateway::phone(const QString& what, const nlohmann::json& body) const {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
    if (!socket.waitForConnected(5000))
        return 0;
    const QByteArray content = QByteArray::fromStdString(body.dump());
    socket.write("POST /__test__/whatsapp/" + what.toUtf8() +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port_) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(content.size()) + "\r\nConnection: close\r\n\r\n" + content);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // The status line is all that is needed: from "HTTP/1.1 200 OK" the part after the first space
    // gives 200. No answer within 5 s leaves one empty part, and the result is 0.
    while (!answer.contains("\r\n") && timer.elapsed() < 5000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    const QList<QByteArray> statusLine = answer.split('\r').value(0).split(' ');
    return statusLine.size() >= 2 ? statusLine[1].toInt() : 0;
}

RecordingHost::RecordingHost(WhatsAppGateway& gateway) : gateway_(gateway) {}

QStringList RecordingHost::launchctlCalls() const {
    const std::lock_guard lock(mutex_);
    return launchctl_;
}

int RecordingHost::countUi(const QString& prefix) const {
    int n = 0;
    // "panel closed" also counts "panel closed and cleared", but "progress: " does not count "side
    // progress: ", since only the start is compared.
    for (const QString& line : ui)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

qv::WhatsAppBindingHost RecordingHost::host() {
    qv::WhatsAppBindingHost h;
    h.closePopover = [this] { ui << "popover closed"; };
    h.showProgressPanel = [this](const QString& m) { ui << "progress: " + m; };
    h.setPanelLabel = [this](const QString& t) { ui << "label: " + t; };
    h.closePanel = [this](bool clear) {
        ui << (clear ? "panel closed and cleared" : "panel closed");
    };
    h.showQRPanel = [this](const QImage& qr) {
        ui << "qr panel";
        lastQR = qr;
        if (whenQRShown)
            whenQRShown();
    };
    h.showQRPanelStatus = [this](const QString& t) { ui << "qr status: " + t; };
    h.setRestartingMessage = [this] { ui << "restarting"; };
    h.showChannelError = [this](const QString& m) { ui << "error: " + m; };
    h.showSideProgress = [this](const QString& m) {
        ui << "side progress: " + m;
        return std::function<void()>([this, m] { ui << "side progress closed: " + m; });
    };
    h.askPhone = [this] {
        ui << "phone prompt";
        return phoneAnswer;
    };
    h.showBindSuccess = [this] { ui << "success"; };
    h.refreshGatewayStatus = [] {};
    h.track = [this](qv::EventTracker::Event e, const qv::EventTracker::Params& params) {
        QString line = qv::EventTracker::wireName(e);
        for (const auto& [key, value] : params)
            line += " " + key + "=" + value;
        events << line;
    };
    h.setConfigValue = [this](const QString& key, const nlohmann::json& value) {
        // The value travels on standard input, with - in its place among the arguments; dump()
        // puts quotes round a string, as JSON needs.
        return gateway_.runCLI({"config", "set", key, "-", "--json"},
                               QByteArray::fromStdString(value.dump()));
    };
    h.runLaunchctlSync = [this](const QStringList& arguments) {
        if (beforeLaunchctl)
            beforeLaunchctl(arguments);
        {
            // Held for the append only. If it were still held during onMainSync, a main thread
            // calling launchctlCalls() would wait for it while this thread waited for the main
            // thread.
            const std::lock_guard lock(mutex_);
            launchctl_ << arguments.value(0);
        }
        // The process belongs to the main thread, where the test serves events meanwhile.
        qv::dispatch::onMainSync([this, &arguments] {
            if (arguments.value(0) == "unload")
                gateway_.stop();
            else if (arguments.value(0) == "load")
                gateway_.start();
        });
    };
    h.isGatewayUp = [this] {
        return qv::Reachability::httpResponds(static_cast<quint16>(gateway_.port()), 2.0);
    };
    h.restoreGatewayToken = [] {};
    // The port and token stay the same over stop() and start(), so this copy still holds after a
    // restart.
    h.endpoint = {gateway_.port(), gateway_.token()};
    h.gatewayConfigPath = gateway_.configPath();
    h.whatsAppCredentialsDir = gateway_.credentialsDir();
    h.gatewayLogPath = gateway_.logPath();
    h.launchAgentPlistPath = gateway_.home() + "/Library/LaunchAgents/ai.quorvane.gateway.plist";
    h.cliPath = qEnvironmentVariable("QV_VANTORIX_PKG_DIR") + "/vantorix.mjs";
    return h;
}

} // namespace qvtest
