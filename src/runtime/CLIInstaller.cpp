#include "runtime/CLIInstaller.h"

#include "app/L10n.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/PortOwner.h"
#include "platform/ProcessRunner.h"
#include "platform/Reachability.h"
#include "platform/Redactor.h"
#include "platform/ToolPaths.h"
#include "runtime/GatewayManager.h"
#include "runtime/InstallSupport.h"
#include "updates/SkillsUpdater.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// A version number with room to spare; anything larger is not a marker of ours.
constexpr qint64 kMaxUpdateMarkerBytes = 64 * 1024;

// One run of the sequence. It holds copies of the published values (they share their state
// with the installer's), so it can finish even when the installer object is gone.
struct InstallRun {
    RuntimeLayout layout;
    InstallHooks hooks;
    double timeoutSeconds;
    Observable<double> progress;
    Observable<QString> stepMessage;
    Observable<bool> isFinished;
    Observable<std::optional<QString>> errorMessage;
    Observable<std::optional<QUrl>> loginUrl;

    void beginStep(const std::function<QString()>& text, double value) {
        dispatch::onMainSync([&] {
            stepMessage.set(text());
            progress.set(value);
        });
    }

    void fail(const StepFailure& failure) {
        dispatch::onMainSync([&] {
            logLine("CLIInstaller",
                    "安装失败（" + stepMessage.get() + "）: " + failure.localizedDescription());
            errorMessage.set(L10n::format("install.error", failure.localizedDescription()));
        });
    }

    template <typename Fn> auto onMain(Fn fn) {
        decltype(fn()) result{};
        dispatch::onMainSync([&] { result = fn(); });
        return result;
    }

    void execute();
};

// The tools run with the app's own environment.
ProcessResult runTool(const QString& program, const QStringList& arguments, double timeoutSeconds) {
    ProcessRequest request;
    request.program = program;
    request.arguments = arguments;
    request.timeoutSeconds = timeoutSeconds;
    return ProcessRunner::run(request);
}

std::function<QString()> localised(const char* key) {
    return [key] { return L10n::tr(key); };
}

std::function<QString()> fixed(const char* text) {
    return [text] { return QString::fromUtf8(text); };
}

// What a log that may be long (only its end is read) last says: its last error line (Node.js
// ends an uncaught error with its own version), else its last line; without anything that
// looks like a key or token, cut to a length a window can show.
QString lastWordsOf(const QString& path) {
    constexpr qint64 kTailBytes = 4096;
    constexpr qsizetype kMaxCharacters = 300;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    file.seek(std::max<qint64>(0, file.size() - kTailBytes));
    QStringList lines = QString::fromUtf8(file.read(kTailBytes)).split('\n');
    for (QString& line : lines)
        line = line.trimmed();
    lines.removeAll(QString());
    if (lines.isEmpty())
        return {};
    // "Error: ...", "TypeError: ...", "Error [ERR_MODULE_NOT_FOUND]: ..."
    static const QRegularExpression errorLine(QStringLiteral(R"(^[A-Za-z]*Error\b)"));
    auto error = std::find_if(lines.crbegin(), lines.crend(),
                              [](const QString& line) { return errorLine.match(line).hasMatch(); });
    const QString& words = error != lines.crend() ? *error : lines.last();
    return Redactor().scrubSecrets(Redactor::leadingCharacters(words, kMaxCharacters));
}

void InstallRun::execute() {
    const std::optional<QString> marker =
        CLIInstaller::consumeUpdateMarker(layout.updateMarkerPath);

    beginStep(localised("install.step.preparing"), 0.03);
    if (hooks.stopOldGateway)
        hooks.stopOldGateway();

    beginStep(localised("install.step.mkdir"), 0.05);
    if (auto failure = onMain([&] { return CLIInstaller::createDirectories(layout); }))
        return fail(*failure);

    beginStep(localised("install.step.extracting"), 0.15);
    if (auto failure = CLIInstaller::extractBundle(layout, timeoutSeconds))
        return fail(*failure);

    beginStep(fixed("正在安装插件..."), 0.78);
    CLIInstaller::installExtensionsBundle(layout, timeoutSeconds);

    beginStep(fixed("正在安装 Skills..."), 0.79);
    SkillsUpdater::installBundledSkills(layout.resourcesDir + "/workspace-templates/skills",
                                        layout.skillsDir);

    beginStep(localised("install.step.config_cli"), 0.8);
    if (auto failure = onMain([&] { return CLIInstaller::writeCLIWrapper(layout); }))
        return fail(*failure);

    beginStep(localised("install.step.config_file"), 0.82);
    const InitConfigResult config = CLIInstaller::initConfig(layout, true, timeoutSeconds);
    if (config.error)
        return fail(StepFailure::system(*config.error));

    beginStep(fixed("正在配置插件..."), 0.88);
    CLIInstaller::configureAllExtensions(layout);

    beginStep(localised("install.step.autostart"), 0.9);
    // Without its agent the gateway never starts, and a stamped version would keep later
    // starts from installing again.
    if (hooks.installLaunchAgent) {
        if (auto failure = onMain([&] { return hooks.installLaunchAgent(); }))
            return fail(*failure);
    }

    beginStep(fixed("正在安装守护服务..."), 0.93);
    if (hooks.installGuardian)
        hooks.installGuardian();

    beginStep(localised("install.step.restart"), 0.95);
    dispatch::onMainSync([&] {
        if (hooks.restartGateway)
            hooks.restartGateway();
        CLIInstaller::writeVersionFile(layout);
    });
    // Everything on disk can be right while the runtime still refuses to run here; the user
    // learns it now rather than from a dashboard that never loads.
    const std::optional<QString> gatewayFailure =
        hooks.gatewayFailure ? hooks.gatewayFailure() : std::nullopt;

    beginStep(localised("install.step.finished"), 1.0);
    dispatch::onMainSync([&] {
        loginUrl.set(config.loginUrl);
        if (gatewayFailure) {
            const QString text = L10n::format("install.err.gateway_silent", *gatewayFailure);
            logLine("CLIInstaller", "安装完成，但 gateway 未响应: " + *gatewayFailure);
            errorMessage.set(L10n::format("install.error", text));
        }
        isFinished.set(true);
        if (marker && !marker->isEmpty() && hooks.reportUpdateComplete)
            hooks.reportUpdateComplete(*marker);
    });
}

} // namespace

CLIInstaller::CLIInstaller(RuntimeLayout layout, InstallHooks hooks)
    : layout_(std::move(layout)), hooks_(std::move(hooks)) {}

void CLIInstaller::install(std::function<void()> completion) {
    auto run =
        std::make_shared<InstallRun>(InstallRun{layout_, hooks_, scriptTimeoutSeconds_, progress,
                                                stepMessage, isFinished, errorMessage, loginUrl});
    dispatch::onGlobal(dispatch::Qos::UserInitiated,
                       [run = std::move(run), completion = std::move(completion)] {
                           run->execute();
                           if (completion)
                               dispatch::onMain(completion);
                       });
}

std::optional<QString> CLIInstaller::consumeUpdateMarker(const QString& path) {
    std::optional<QString> text;
    // The marker lies in the shared temporary folder: only a regular file of this user is
    // believed, and a link planted in its place is never followed.
    if (const auto bytes = readRegularFile(path, kMaxUpdateMarkerBytes, true)) {
        if (auto decoded = install_support::decodeUtf8(*bytes))
            text = decoded->trimmed();
    }
    ::unlink(QFile::encodeName(path).constData());
    return text;
}

std::optional<QString> CLIInstaller::gatewayFailure(const RuntimeLayout& layout, quint16 port,
                                                    double waitSeconds) {
    QElapsedTimer elapsed;
    elapsed.start();
    const qint64 deadline = Clock::shared().timerMilliseconds(waitSeconds);
    do {
        Clock::shared().sleep(1.0);
        if (Reachability::httpResponds(port, 2))
            return std::nullopt;
    } while (elapsed.elapsed() < deadline);
    // The window shows two lines: the runtime's own words say most, when it left any.
    const QString lastWords = lastWordsOf(layout.stateDir + "/logs/gateway-error.log");
    return lastWords.isEmpty() ? QStringLiteral("nothing answers on 127.0.0.1:%1").arg(port)
                               : lastWords;
}

void CLIInstaller::stopOldGateway(const RuntimeLayout& layout, int port, double launchctlTimeout) {
    logLine("CLIInstaller", QString::fromUtf8("停止旧版 Gateway 进程..."));

    if (QFileInfo::exists(layout.launchAgentPlistPath) && !layout.launchctlPath.isEmpty())
        runTool(layout.launchctlPath, {"unload", layout.launchAgentPlistPath}, launchctlTimeout);
    Clock::shared().sleep(2.0);

    // Listeners only, never this process: the port-listing tool also names every client.
    const GatewayManager::PortCleanup cleanup = GatewayManager::endOwnListeners(port);
    for (const qint64 pid : cleanup.ended)
        logLine("CLIInstaller", QString::fromUtf8("强杀残留进程 PID ") + QString::number(pid) +
                                    " on port " + QString::number(port));
    if (cleanup.heldByOtherUser)
        logLine("CLIInstaller", PortOwner::heldByOtherUser(port) + "; it is left running");
    Clock::shared().sleep(0.5);
    logLine("CLIInstaller", QString::fromUtf8("旧进程已停止"));
}

} // namespace qv
