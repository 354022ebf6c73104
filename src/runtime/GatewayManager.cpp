/*
 * Keeps watch on the main gateway, restarts it through launchd, and writes the property list that
 * launchd runs it from. A timer triggers refreshStatus, which probes on a background queue and
 * publishes the outcome on the main thread. A restart is split the same way: the status change and
 * notifications run on the main thread, while performRestart blocks in the background through
 * unload, kill, token, load and probe, in that order. Port clean-up finds listeners with lsof and
 * leaves it to PortOwner to decide which of them may be ended.
 */
#include "runtime/GatewayManager.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/PortOwner.h"
#include "platform/ProcessRunner.h"
#include "platform/Reachability.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"
#include "runtime/InstallSupport.h"
#include "runtime/VantorixConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace qv {

namespace {

// Shorter than the 3 s between polls, so probes of a gateway that hangs do not normally pile up.
constexpr double kProbeTimeoutSeconds = 2.0;
// Sent to observers with willRestart. The sleeps up to the first probe already take 1.5 + 0.3 +
// 1.0 = 2.8 s, before any time for launchctl.
constexpr int kRestartEstimateSeconds = 6;
// Each attempt sleeps 1 s and may probe for 2 s, so a gateway that never answers is given up after
// about 30 s.
constexpr int kRestartProbeAttempts = 10;

// launchctl's answer to unloading a job that is not loaded (the restart and the guardian's
// start always unload first, and at the first start nothing is loaded yet): what the unload
// asks for holds, so it is said plainly, not as launchctl's error text.
QString launchctlOutputLine(const QStringList& arguments, const QString& output) {
    static const QString notLoaded = QStringLiteral(": Could not find specified service");
    if (arguments.value(1) != "unload")
        return output;
    QStringList plists;
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        // A single line of another kind returns the whole output unchanged, so a real error is not
        // hidden. If every line matches, "/x/a.plist: Could not find specified service" becomes
        // "unload: a.plist was not loaded".
        if (!line.endsWith(notLoaded))
            return output;
        plists << QFileInfo(line.chopped(notLoaded.size())).fileName();
    }
    return "unload: " + plists.join(", ") + " was not loaded";
}

// Replaces &, <, > and the double quote by entities that XML knows as well; a bare & in a home
// path would make the property list unparsable.
QString xmlEscaped(const QString& text) {
    return text.toHtmlEscaped();
}

} // namespace

QString toString(GatewayStatus status) {
    switch (status) {
    case GatewayStatus::unknown:
        return "unknown";
    case GatewayStatus::starting:
        return "starting";
    case GatewayStatus::running:
        return "running";
    case GatewayStatus::stopped:
        return "stopped";
    }
    return "unknown";
}

// The application object must exist by now, since it becomes the parent. Construction also starts
// the polling, so the first call of shared() sends the first probe.
GatewayManager::GatewayManager() : QObject(QCoreApplication::instance()) {
    startStatusPolling();
}

GatewayManager::~GatewayManager() = default;

GatewayManager& GatewayManager::shared() {
    // Owned by the application object, which outlives every user of the manager.
    static GatewayManager* const instance = new GatewayManager;
    return *instance;
}

void GatewayManager::startStatusPolling() {
    // The timer is made once; a repeated call only adds an immediate refresh.
    if (!statusTimer_) {
        statusTimer_ = std::make_unique<QTimer>();
        statusTimer_->setInterval(Clock::shared().timerMilliseconds(3.0));
        connect(statusTimer_.get(), &QTimer::timeout, this, [this] { refreshStatus(); });
        statusTimer_->start();
    }
    // Without this the status would stay unknown until the first tick.
    refreshStatus();
}

bool GatewayManager::checkStatus() {
    return Reachability::ownListenerResponds(Paths::mainPort, kProbeTimeoutSeconds);
}

QString GatewayManager::mainPortHeldReason() {
    const PortOwner::Holder holder = PortOwner::listener(static_cast<quint16>(Paths::mainPort));
    return holder == PortOwner::Holder::otherUser ? PortOwner::heldByOtherUser(Paths::mainPort)
                                                  : QString();
}

void GatewayManager::refreshStatus() {
    dispatch::onGlobal(dispatch::Qos::Default, [this] {
        // Only a held main port rules out the probe. When the guardian's port is the held one, the
        // main gateway is still probed and can be reported as running.
        const int held = portHeldByOtherUser();
        // Another user's process on the main port is not probed: whatever it answers, it is
        // not the gateway.
        const bool up = held != Paths::mainPort && checkStatus();
        dispatch::onMain([this, up, held] {
            // Comparing with the published value logs a held port when it changes, not at every
            // poll. The value is read and set on the main thread, so overlapping refreshes cannot
            // interleave here.
            const int before = heldPort.get();
            if (held != 0 && held != before)
                logLine("Gateway", PortOwner::heldByOtherUser(held));
            else if (held == 0 && before != 0)
                logLine("Gateway", "port " + QString::number(before) +
                                       " is no longer held by another user's process");
            // Set before the status, so an observer that reacts to the status reads the port found
            // in the same round.
            heldPort.set(held);
            status.set(up ? GatewayStatus::running : GatewayStatus::stopped);
        });
    });
}

void GatewayManager::restartGateway(bool silent) {
    dispatch::onMain([this, silent] { beginRestart(silent); });
    dispatch::onGlobal(dispatch::Qos::Utility, [this] { performRestart(); });
}

// Silent holds back willRestart only; finishRestart posts didRestart either way, so an observer
// can get the second without the first.
void GatewayManager::beginRestart(bool silent) {
    logLine("GatewayManager", silent ? "重启 gateway（静默）" : "重启 gateway");
    status.set(GatewayStatus::starting);
    if (!silent)
        NotificationCenter::shared().post(willRestart, {},
                                          {{"estimatedSeconds", kRestartEstimateSeconds}});
}

void GatewayManager::performRestart() {
    auto& clock = Clock::shared();
    // The agent has to be unloaded before its process is killed, because its KeepAlive entry makes
    // launchd start a crashed gateway again. The exit status is ignored: at a first start there is
    // nothing to unload.
    runLaunchctl({"launchctl", "unload", Paths::launchAgentPlistPath()});
    // Gives the gateway time to leave by itself; what still listens afterwards is killed.
    clock.sleep(1.5);
    killProcesses(Paths::mainPort);
    clock.sleep(0.3);
    // The gateway reads its token when it starts. The configuration script of an install
    // writes one of its own, and a signed-out user's dashboard would be refused with it.
    restoreGatewayToken();
    // The -w also clears a disabled mark that launchd keeps for the job, which would otherwise
    // stop it from loading. RunAtLoad in the property list then starts the gateway.
    runLaunchctl({"launchctl", "load", "-w", Paths::launchAgentPlistPath()});
    bool ready = false;
    for (int attempt = 0; attempt < kRestartProbeAttempts && !ready; ++attempt) {
        clock.sleep(1.0);
        ready = checkStatus();
    }
    if (ready) {
        logLine("GatewayManager", "✅ gateway 已重启");
    } else {
        // Looked up only after a failure, to tell a port taken by another user from a gateway that
        // does not answer.
        const QString held = mainPortHeldReason();
        logLine("GatewayManager", held.isEmpty() ? QStringLiteral("❌ gateway 重启后未响应")
                                                 : "❌ gateway 重启失败：" + held);
    }
    // Runs after success and failure alike; the final status comes from a fresh probe, not from
    // `ready`.
    dispatch::onMain([this] { finishRestart(); });
}

void GatewayManager::finishRestart() {
    refreshStatus();
    // Posted before that refresh ends: observers may still see `starting`.
    NotificationCenter::shared().post(didRestart);
}

// Lines that are not a plain number are skipped, and output that cannot be decoded gives an empty
// list: "123\n 456 \nabc" yields 123 and 456.
QList<qint64> GatewayManager::parsePidList(const QByteArray& output) {
    QList<qint64> pids;
    const QString text = install_support::decodeUtf8(output).value_or(QString());
    for (QString piece : text.split('\n', Qt::SkipEmptyParts)) {
        while (!piece.isEmpty() && (piece.front() == ' ' || piece.front() == '\t'))
            piece.remove(0, 1);
        while (!piece.isEmpty() && (piece.back() == ' ' || piece.back() == '\t'))
            piece.chop(1);
        bool ok = false;
        const qint64 pid = piece.toLongLong(&ok, 10);
        // toLongLong also takes surrounding white space; only the bare number counts here.
        if (ok && !piece.isEmpty() && !piece.front().isSpace() && !piece.back().isSpace())
            pids.append(pid);
    }
    return pids;
}

bool GatewayManager::anyListenerOn(int port) {
    // The kernel knows every listening TCP socket; asking it is far cheaper than the
    // port-listing tool's walk over every process. Without an answer, ask the tool.
    return PortOwner::anyListener(static_cast<quint16>(port)).value_or(true);
}

int GatewayManager::portHeldByOtherUser() {
    // The main port comes first, so it is the one named when both are held; refreshStatus relies
    // on that to skip its probe.
    for (const int port : {Paths::mainPort, Paths::guardPort}) {
        if (PortOwner::listener(static_cast<quint16>(port)) == PortOwner::Holder::otherUser)
            return port;
    }
    return 0;
}

QList<qint64> GatewayManager::listenerPids(int port) {
    const QString lsof = ToolPaths::path(Tool::Lsof);
    // An empty list therefore means no listener or no lsof; callers cannot tell which.
    if (lsof.isEmpty() || !anyListenerOn(port))
        return {};
    // Only processes listening on the port: a plain "-i :PORT" also lists every client
    // connected to it, a browser showing the dashboard or this application itself.
    ProcessRequest request;
    request.program = lsof;
    // The -t option prints bare process ids, one per line, the form parsePidList reads.
    request.arguments = {"-ti", "TCP:" + QString::number(port), "-sTCP:LISTEN"};
    request.timeoutSeconds = 15;
    const ProcessResult listing = ProcessRunner::run(request);
    // The exit code is not checked, since lsof also reports failure when it merely finds nothing;
    // empty output then gives an empty list.
    if (!listing.started)
        return {};
    const qint64 self = ::getpid();
    QList<qint64> pids;
    for (const qint64 pid : parsePidList(listing.standardOutput)) {
        // To kill(), 0 and negative numbers mean process groups, 0 being the caller's own, so they
        // must not get through. Leaving out this process keeps the application from ending itself.
        if (pid > 0 && pid != self)
            pids.append(pid);
    }
    return pids;
}

// False covers both a process that was already gone and one of another user; endOwnListeners keeps
// the two apart.
bool GatewayManager::killPid(qint64 pid) {
    return PortOwner::killOwnProcess(pid) == PortOwner::Ending::ended;
}

GatewayManager::PortCleanup GatewayManager::endOwnListeners(int port) {
    PortCleanup cleanup;
    for (const qint64 pid : listenerPids(port)) {
        switch (PortOwner::killOwnProcess(pid)) {
        case PortOwner::Ending::ended:
            cleanup.ended.append(pid);
            break;
        case PortOwner::Ending::otherUser:
            cleanup.heldByOtherUser = true;
            break;
        // The process ended between the listing and the kill, so there is nothing to report.
        case PortOwner::Ending::gone:
            break;
        }
    }
    return cleanup;
}

void GatewayManager::killProcesses(int port) {
    const PortCleanup cleanup = endOwnListeners(port);
    for (const qint64 pid : cleanup.ended)
        logLine("GatewayManager",
                "强杀端口 " + QString::number(port) + " 上的进程 PID " + QString::number(pid));
    if (cleanup.heldByOtherUser)
        logLine("GatewayManager", PortOwner::heldByOtherUser(port) + "; it is left running");
}

int runLaunchctl(const QStringList& list) {
    ProcessRequest request;
    request.program = ToolPaths::path(Tool::Launchctl);
    // The first word is dropped because the program path is resolved above: {"launchctl", "load",
    // "-w", p} runs that tool with load -w p.
    request.arguments = list.mid(1);
    // Error text joins the standard output, the only stream logged below.
    request.mergeOutput = true;
    request.timeoutSeconds = 120;
    if (request.program.isEmpty())
        return -1;
    const ProcessResult result = ProcessRunner::run(request);
    const QString output = QString::fromUtf8(result.standardOutput.trimmed());
    if (!output.isEmpty())
        logLine("launchctl", launchctlOutputLine(list, output));
    return result.started ? result.exitCode : -1;
}

void GatewayManager::restoreGatewayToken() {
    switch (VantorixConfig::putGatewayToken(Paths::gatewayConfigPath(),
                                            Paths::mainToken().toStdString())) {
    case VantorixConfig::TokenResult::unreadable:
        logLine("Gateway", "restoreGatewayToken: 无法读取 vantorix.json");
        break;
    case VantorixConfig::TokenResult::written:
        logLine("Gateway", "✅ 已恢复 gateway token");
        break;
    case VantorixConfig::TokenResult::unchanged:
    case VantorixConfig::TokenResult::failed:
        break;
    }
}

QString GatewayManager::launchAgentPlistText() {
    return launchAgentPlistText(RuntimeLayout::current());
}

QString GatewayManager::launchAgentPlistText(const RuntimeLayout& layout) {
    const QString home = xmlEscaped(layout.home);
    const QString state = xmlEscaped(layout.stateDir);
    // Built from text that is already escaped; escaping it again would spoil any entity in it.
    const QString logs = state + "/logs";
    const QString install = xmlEscaped(layout.installDir);
    const QString cli = xmlEscaped(layout.cliPath);
    // The port is written out here, not taken from Paths::mainPort, which the probes and the
    // clean-up use, so the two must be changed together. Every path put into these lines has to be
    // an escaped one from above.
    QStringList lines = {
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN")",
        R"(  "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
        R"(<plist version="1.0">)",
        "<dict>",
        "    <key>Label</key>",
        "    <string>ai.quorvane.gateway</string>",
        "",
        "    <key>ProgramArguments</key>",
        "    <array>",
        "        <string>" + cli + "</string>",
        "        <string>--profile</string>",
        "        <string>quorvane</string>",
        "        <string>gateway</string>",
        "        <string>--port</string>",
        "        <string>8789</string>",
        "        <string>--allow-unconfigured</string>",
        "    </array>",
        "",
        "    <!-- 开机自启 -->",
        "    <key>RunAtLoad</key>",
        "    <true/>",
        "",
        "    <!-- 崩溃后自动重启，间隔 10 秒 -->",
        "    <!-- SuccessfulExit=false: 只在非正常退出时重启（避免配置缺失死循环）-->",
        "    <key>KeepAlive</key>",
        "    <dict>",
        "        <key>SuccessfulExit</key>",
        "        <false/>",
        "        <key>Crashed</key>",
        "        <true/>",
        "    </dict>",
        "    <key>ThrottleInterval</key>",
        "    <integer>10</integer>",
        "",
        "    <!-- 日志 -->",
        "    <key>StandardOutPath</key>",
        "    <string>" + logs + "/gateway.log</string>",
        "    <key>StandardErrorPath</key>",
        "    <string>" + logs + "/gateway-error.log</string>",
        "",
        "    <!-- 环境变量：让 CLI 能找到自己的依赖 -->",
        "    <key>EnvironmentVariables</key>",
        "    <dict>",
        "        <key>PATH</key>",
        "        <string>" + install + "/bin:/usr/local/bin:/usr/bin:/bin</string>",
        "        <key>HOME</key>",
        "        <string>" + home + "</string>",
        "        <key>VANTORIX_STATE_DIR</key>",
        "        <string>" + state + "</string>",
        "        <key>DRAVOLIN_STATE_DIR</key>",
        "        <string>" + state + "</string>",
        "    </dict>",
        "</dict>",
        "</plist>",
    };
    return lines.join('\n');
}

StepResult GatewayManager::installLaunchAgent() {
    return installLaunchAgent(RuntimeLayout::current());
}

// Prepares the folders first, then the file, and stops at the first failure. It does not load the
// agent; performRestart does that.
StepResult GatewayManager::installLaunchAgent(const RuntimeLayout& layout) {
    // The agent's logs carry conversations: their folder is the owner's only.
    if (auto failure = CLIInstaller::createPrivateDirectory(layout.stateDir + "/logs"))
        return failure;
    const QString agents = QFileInfo(layout.launchAgentPlistPath).path();
    // mkpath also succeeds when the folder already exists, so a repeated install passes.
    if (!QDir().mkpath(agents))
        return StepFailure::system("Could not create the folder " + agents);
    // An atomic write replaces the file as a whole, so launchd does not read a half-written list.
    if (!writeFileAtomically(layout.launchAgentPlistPath, launchAgentPlistText(layout).toUtf8()))
        return StepFailure::system("Could not write " + layout.launchAgentPlistPath + ": " +
                                   QString::fromLocal8Bit(std::strerror(errno)));
    // An empty result stands for success.
    return std::nullopt;
}

} // namespace qv
