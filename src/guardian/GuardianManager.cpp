/*
 * Runs a second gateway on `guardPort` as a launch agent with its own state folder, and uses it to
 * bring the main gateway back. Installation writes the workspace, wrapper script, configuration
 * and plist; loading the plist then runs the wrapper, which starts the CLI under the guardian's
 * profile. Provider settings are copied over from the main configuration, and a change restarts
 * the guardian. A repair goes through a script, then a wake request to the guardian over its
 * socket, then an alert. `lock` guards the offline time and the repair flag, while `alertPending_`
 * is separate because an alert can outlive its repair.
 */
#include "guardian/GuardianManager.h"

#include "app/Paths.h"
#include "platform/Alerts.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "platform/PortOwner.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/ToolPaths.h"
#include "runtime/GatewayManager.h"
#include "runtime/GatewaySocket.h"
#include "runtime/InstallSupport.h"
#include "runtime/VantorixConfig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <csignal>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace qv {

namespace {

const QString kTag = QStringLiteral("Guardian");

void log(const QString& message) {
    logLine(kTag, message);
}

constexpr double kRepairScriptPollSeconds = 0.5;
// 15 probes with a 2 s sleep before each make 30 s of waiting; the time the probes themselves take
// comes on top.
constexpr int kWakeProbes = 15;
// The deadlines of wakeMainViaGuardian in the order it uses them, in milliseconds: first frame,
// connect reply, wake reply.
constexpr int kFirstFrameMs = 5000;
constexpr int kConnectReplyMs = 10000;
constexpr int kWakeReplyMs = 15000;

// Launch-agent command: output never read, status never looked at.
void launchctl(const QStringList& arguments) {
    runLaunchctl(QStringList{"launchctl"} + arguments);
}

// A folder only its owner may enter: the guardian's configuration holds the provider key.
bool makePrivateDir(const QString& path) {
    if (!QDir().mkpath(path))
        return false;
    // mkpath also succeeds on a folder that was there before, so what stands at the path is
    // checked. lstat looks at a symbolic link itself, which then fails the folder test instead of
    // passing the mode change on to its target.
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return false;
    // mkpath creates folders with the umask's permissions; the mode is set here for new and
    // existing folders alike.
    return ::chmod(native.constData(), 0700) == 0;
}

// Inside double quotes of a /bin/sh line, these four keep their special meaning.
QString shellDoubleQuoted(const QString& text) {
    QString out;
    // The caller writes the surrounding quotes. Example: /home/a$b becomes /home/a\$b, so the
    // shell doesn't expand $b.
    for (const QChar c : text) {
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// "+12", "-3", "8799": an optional sign and at least one digit, fitting 64 bits.
std::optional<qint64> decimalInteger(const QString& text) {
    // \A and \z bind the whole text: "8799" followed by a newline is refused, where $ would let it
    // through. Leading spaces, which toLongLong would skip, are refused too.
    static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    // Digits alone don't prove that the value fits: 99999999999999999999 matches the pattern but
    // overflows, and gives none.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Just enough of an XML property list for the port lookup: dictionaries, arrays and
// strings; every other value is kept as "something else".
struct PlistValue {
    struct Other {};
    using Dict = std::map<QString, PlistValue>;
    using Array = std::vector<PlistValue>;
    // Other comes first, so it is what a default-constructed value holds, as `entries[key]` makes
    // one before the assignment.
    std::variant<Other, QString, Dict, Array> value;
};

// Bounds the recursion of readPlistValue. The top value has depth 0, so depths 0 to 64 are read
// and a value at 65 fails the whole parse.
constexpr int kMaxPlistDepth = 64;

// Expects the reader on a start element and leaves it on the matching end element; the loops for
// arrays and dictionaries count on that to find the next sibling. A nested failure is passed up,
// so no partly understood value is returned as good.
std::optional<PlistValue> readPlistValue(QXmlStreamReader& xml, int depth) {
    if (depth > kMaxPlistDepth)
        return std::nullopt;
    const QString tag = xml.name().toString();
    if (tag == "string") {
        // A child element inside the string puts the reader into an error state, which
        // readPlistDictionary checks at the end.
        return PlistValue{xml.readElementText()};
    }
    if (tag == "array") {
        PlistValue::Array items;
        // The loop ends at the array's end tag and also on malformed XML. The two look the same
        // here; hasError() in readPlistDictionary tells them apart.
        while (xml.readNextStartElement()) {
            std::optional<PlistValue> item = readPlistValue(xml, depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
        }
        return PlistValue{std::move(items)};
    }
    if (tag == "dict") {
        PlistValue::Dict entries;
        while (xml.readNextStartElement()) {
            // Keys and values must alternate; anything else in a key's place fails the parse.
            if (xml.name() != QLatin1String("key"))
                return std::nullopt;
            const QString key = xml.readElementText();
            // False here means the dictionary closed, or the XML broke, after a key without its
            // value.
            if (!xml.readNextStartElement())
                return std::nullopt;
            std::optional<PlistValue> item = readPlistValue(xml, depth + 1);
            if (!item)
                return std::nullopt;
            // For a duplicate key the last value wins.
            entries[key] = std::move(*item);
        }
        return PlistValue{std::move(entries)};
    }
    // Numbers, booleans and the like still take their place in the array or dictionary. Skipping
    // to the end tag leaves the reader where the caller's loop needs it.
    xml.skipCurrentElement();
    return PlistValue{PlistValue::Other{}};
}

// Accepts a "plist" root whose first value is a dictionary, and gives none for the rest. What
// follows that first value isn't read.
std::optional<PlistValue::Dict> readPlistDictionary(const QByteArray& bytes) {
    QXmlStreamReader xml(bytes);
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("plist"))
        return std::nullopt;
    if (!xml.readNextStartElement())
        return std::nullopt;
    std::optional<PlistValue> top = readPlistValue(xml, 0);
    // A syntax error inside the value can leave `top` filled but cut short, so the reader's error
    // state is checked as well.
    if (!top || xml.hasError())
        return std::nullopt;
    if (auto* dict = std::get_if<PlistValue::Dict>(&top->value))
        return std::move(*dict);
    return std::nullopt;
}

// "channels"."whatsapp" and the like, as an object or none.
const nlohmann::json* objectMember(const nlohmann::json& parent, const char* key) {
    if (!parent.is_object())
        return nullptr;
    // The result points into `parent`, so it holds no longer than `parent` stays alive and
    // unchanged.
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

} // namespace

// Builds paths and names without touching the disk. Members are initialised in the order the class
// declares them, so `guardProfile`, `guardStateDir` and `guardLogDir` must be declared before the
// members built from them.
GuardianManager::GuardianManager()
    : guardProfile(QStringLiteral("quorvane-guard")),
      guardLabel(QStringLiteral("ai.quorvane.gateway-guard")),
      guardPlistPath(Paths::home() + "/Library/LaunchAgents/ai.quorvane.gateway-guard.plist"),
      guardStateDir(Paths::home() + "/.vantorix-quorvane-guard"),
      guardLogDir(guardStateDir + "/logs"), guardLogPath(guardLogDir + "/gateway.log"),
      guardConfigPath(guardStateDir + "/vantorix.json"), mainPlistLabel(Paths::mainPlistLabel()),
      cliPath(Paths::cliPath()), guardCliPath(guardStateDir + "/bin/vantorix"),
      guardWorkspaceDir(guardStateDir + "/workspace"),
      legacyGuardPlistPath(Paths::home() + "/Library/LaunchAgents/ai.vantorix." + guardProfile +
                           ".plist") {}

// The instance is made on the first call, and the language guarantees a single construction even
// when threads race for it.
GuardianManager& GuardianManager::shared() {
    static GuardianManager instance;
    return instance;
}

// ---------------------------------------------------------------- start and stop

void GuardianManager::cleanUpConflictingAgent(bool beforeInstall) {
    // Removes the older launch agent if it is set to the guardian's own port, where the two would
    // compete for it.
    if (!QFileInfo::exists(legacyGuardPlistPath))
        return;
    const std::optional<qint64> port = readLaunchAgentPort(legacyGuardPlistPath);
    // An empty optional differs from a number, so a plist that can't be read, or names no port, is
    // left alone just like one with another port.
    if (port != guardPort)
        return;
    log(QString(beforeInstall ? "发现冲突旧版 plist（port=%1），安装前清理: %2"
                              : "发现冲突旧版 plist（port=%1），清理中: %2")
            .arg(guardPort)
            .arg(legacyGuardPlistPath));
    // Unloaded before it is deleted, because launchctl is given the job by its plist path.
    launchctl({"unload", legacyGuardPlistPath});
    QFile::remove(legacyGuardPlistPath);
    // The other caller, stopGuardian, clears the port itself after a pause; before an installation
    // it has to happen here.
    if (beforeInstall)
        killProcessesOnPort(guardPort);
    log("✅ 冲突旧版 plist 已清理");
}

// Works as a restart too: a running guardian is unloaded and its port cleared before the plist is
// loaded. Blocks the calling thread for 2.5 s of clock time plus the commands.
void GuardianManager::startGuardian() {
    log("尝试启动守护实例...");
    if (!QFileInfo::exists(guardPlistPath)) {
        log("❌ plist 不存在，请先调用 installGuardian()");
        return;
    }
    // The tokens file may have been drawn anew since the configuration was written.
    restoreGuardianToken();
    auto& clock = Clock::shared();
    // The job goes first, then its process: while the job is loaded, its KeepAlive setting could
    // start a killed process again. The sleep gives the process time to leave by itself.
    launchctl({"unload", guardPlistPath});
    clock.sleep(2.0);
    killProcessesOnPort(guardPort);
    clock.sleep(0.5);
    // -w also lifts a disabled mark on the job; RunAtLoad in the plist makes loading start it.
    launchctl({"load", "-w", guardPlistPath});
    log("✅ 守护实例已启动");
}

// Same order as in startGuardian: unload, wait, then end what still listens. The older agent is
// removed before the port is cleared, so it can't bring up a new listener there.
void GuardianManager::stopGuardian() {
    launchctl({"unload", guardPlistPath});
    cleanUpConflictingAgent(false);
    Clock::shared().sleep(2.0);
    killProcessesOnPort(guardPort);
    log(QString("守护实例已停止（端口 %1 已释放）").arg(guardPort));
}

void GuardianManager::restoreGuardianToken() {
    // Puts the current guard token into the guardian's configuration. wakeMainViaGuardian presents
    // the same token, so the two must agree. Results other than `written` pass without a log line.
    if (VantorixConfig::putGatewayToken(guardConfigPath,
                                        InstallationTokens::guardToken().toStdString()) ==
        VantorixConfig::TokenResult::written)
        log("✅ 已恢复守护实例 token");
}

// ---------------------------------------------------------------- provider sync

std::optional<nlohmann::json> GuardianManager::withProviderSettings(nlohmann::json guardian,
                                                                    const nlohmann::json& main) {
    // `guardian` is the function's own copy, so the caller keeps the unchanged one to compare
    // with. None means that the main configuration offered nothing to copy.
    bool touched = false;
    if (main.contains("models")) {
        // The whole section is replaced, so model entries that existed in the guardian's file
        // alone are dropped.
        guardian["models"] = main["models"];
        touched = true;
    }
    const auto mainAgents = main.find("agents");
    const auto guardAgents = guardian.find("agents");
    // Both sides need an "agents" object; one is not created in the guardian's configuration here.
    if (mainAgents != main.end() && mainAgents->is_object() && guardAgents != guardian.end() &&
        guardAgents->is_object()) {
        const nlohmann::json* mainDefaults = objectMember(*mainAgents, "defaults");
        auto guardDefaults = guardAgents->find("defaults");
        if (mainDefaults != nullptr && guardDefaults != guardAgents->end() &&
            guardDefaults->is_object()) {
            // Just these two keys are copied, so the workspace and heartbeat that guardianConfig
            // put beside them survive. A key the main configuration lacks keeps the guardian's
            // value.
            for (const char* key : {"model", "models"}) {
                if (mainDefaults->contains(key))
                    (*guardDefaults)[key] = (*mainDefaults)[key];
            }
        }
        // Set even if no key was copied; the result then equals the input, and
        // syncProviderConfig's comparison skips the write.
        touched = true;
    }
    if (!touched)
        return std::nullopt;
    return guardian;
}

// Blocks while the guardian restarts, so it doesn't belong on a thread that must stay responsive.
// Each failure before the write leaves the running guardian and its file as they were.
void GuardianManager::syncProviderConfig() {
    if (!QFileInfo::exists(guardConfigPath)) {
        log("syncProviderConfig: 守护配置不存在，跳过");
        return;
    }
    const std::optional<nlohmann::json> guardian = VantorixConfig::readSorted(guardConfigPath);
    if (!guardian) {
        log("syncProviderConfig: 守护配置解析失败");
        return;
    }
    const std::optional<nlohmann::json> main =
        VantorixConfig::readSorted(Paths::gatewayConfigPath());
    if (!main) {
        log("syncProviderConfig: 主实例配置读取失败");
        return;
    }
    const std::optional<nlohmann::json> synced = withProviderSettings(*guardian, *main);
    // Nothing to copy, or nothing that differs: no write and no 5-s restart of the guardian.
    if (!synced || *synced == *guardian)
        return;
    const std::optional<QByteArray> text = VantorixConfig::serialise(*synced);
    // Owner-only, because the copied "models" section can carry the provider's key.
    if (!text || !writeFileAtomically(guardConfigPath, *text, kOwnerOnlyFileMode)) {
        log("❌ syncProviderConfig 写入失败: " +
            (text ? QString::fromLocal8Bit(std::strerror(errno))
                  : QStringLiteral("the configuration cannot be serialised")));
        return;
    }
    log("✅ provider 配置已同步（apiKey 更新）");
    log("重启守护实例（配置同步）...");
    // The guardian has to restart to take up the new file. The pauses add up to 5 s of clock time:
    // 2.0 in the stop, 0.5 here, then 2.0 and 0.5 in the start.
    stopGuardian();
    Clock::shared().sleep(0.5);
    startGuardian();
    log("守护实例已重启（新配置生效）");
}

// ---------------------------------------------------------------- installation

void GuardianManager::installGuardian() {
    // Steps log their failures and the next ones still run. The plist is written last, since it
    // points at the wrapper and state folder made before it. Nothing is loaded here; that is left
    // to startGuardian.
    log("installGuardian 开始");
    cleanUpConflictingAgent(true);
    // The private state folder must come first: the log folder lies inside it, and mkpath would
    // otherwise create the parent with default permissions.
    if (!makePrivateDir(guardStateDir) || !QDir().mkpath(guardLogDir))
        log("❌ 创建日志目录失败: " + guardLogDir);
    initGuardianWorkspace();
    writeWrapperScript();
    writeGuardianConfig();
    // A home folder may have no LaunchAgents folder yet, and the write needs it.
    QDir().mkpath(QFileInfo(guardPlistPath).path());
    if (writeFileAtomically(guardPlistPath, guardianPlistContent().toUtf8()))
        log("✅ LaunchAgent plist 已写入: " + guardPlistPath);
    else
        log("❌ 写入 LaunchAgent plist 失败: " + QString::fromLocal8Bit(std::strerror(errno)));
}

void GuardianManager::initGuardianWorkspace() {
    const QString resources = Bundle::resourcesDir();
    if (resources.isEmpty()) {
        log("❌ guardian-workspace 模板不在 Bundle 中");
        return;
    }
    const QString templateDir = resources + "/workspace-templates/guardian-workspace";
    if (!QFileInfo::exists(templateDir)) {
        log("❌ guardian-workspace 模板目录不存在: " + templateDir);
        return;
    }
    if (!QDir().mkpath(guardWorkspaceDir)) {
        log("❌ 创建 workspace 目录失败: " + guardWorkspaceDir);
        return;
    }
    // A repeated installation puts the template's files back over edited ones of the same name;
    // files the template doesn't have stay in the workspace.
    copyDirectory(templateDir, guardWorkspaceDir, true);
    log("✅ guardian workspace 初始化完成: " + guardWorkspaceDir);
}

void GuardianManager::copyDirectory(const QString& from, const QString& to, bool overwrite) {
    const QDir source(from);
    if (!source.exists())
        return;
    // Dot files are part of the copy. Leaving out "." and ".." is essential, as the recursion
    // would otherwise walk back into the folder itself and its parent.
    const QFileInfoList entries =
        source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString destination = to + "/" + entry.fileName();
        // A link to a folder isn't descended into, so a link that points back up can't make the
        // recursion endless.
        if (entry.isDir() && !entry.isSymLink()) {
            QDir().mkpath(destination);
            copyDirectory(entry.filePath(), destination, overwrite);
            continue;
        }
        // QFile::copy refuses a destination that exists, so it is removed first. exists() follows
        // links and reports a dangling one as missing, hence the second test; remove() takes away
        // the link, not its target.
        if (overwrite && (QFileInfo::exists(destination) || QFileInfo(destination).isSymLink()))
            QFile::remove(destination);
        // Without `overwrite`, an existing file makes this copy fail and so stays as it is.
        QFile::copy(entry.filePath(), destination);
    }
}

QString GuardianManager::wrapperScriptText() const {
    // Both paths land inside double quotes in the script, so they are escaped for that.
    // `guardProfile` goes in unquoted and must remain a plain word.
    const QString node = shellDoubleQuoted(bundledNodePath());
    const QString entry = shellDoubleQuoted(
        Paths::home() + "/.vantorix-quorvane/lib/node_modules/vantorix/vantorix.mjs");
    // For arguments containing "gateway", as the plist passes them, an older instance is stopped
    // first. That call goes to node directly rather than through this wrapper, so it can't
    // recurse, and its failure is ignored since there may be nothing to stop. The final exec
    // replaces the shell, so the launch agent watches node itself and sees its exit status.
    return QStringList{
        "#!/bin/sh",
        "# Quorvane Guardian — vantorix CLI wrapper",
        "# 启动 gateway 前先停止旧实例，与主 gateway 保持相同模式",
        "NODE=\"" + node + "\"",
        "MJS=\"" + entry + "\"",
        "",
        "# 只在启动 gateway 时做前置清理（gateway stop 让旧进程优雅退出）",
        "case \"$*\" in",
        "  *gateway*)",
        "    \"$NODE\" \"$MJS\" --profile " + guardProfile + " gateway stop 2>/dev/null || true",
        "    sleep 1",
        "    ;;",
        "esac",
        "",
        "exec \"$NODE\" \"$MJS\" --profile " + guardProfile + " \"$@\"",
    }
        .join('\n');
}

void GuardianManager::writeWrapperScript() {
    if (!QDir().mkpath(guardStateDir + "/bin")) {
        log("❌ 创建 bin 目录失败: " + guardStateDir + "/bin");
        return;
    }
    // The plist names this file as the program to run, so it needs execute permission.
    if (!writeFileAtomically(guardCliPath, wrapperScriptText().toUtf8(), 0755)) {
        log("❌ 写入 wrapper 脚本失败: " + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    log("✅ wrapper 脚本已写入: " + guardCliPath);
}

// Starts from the main instance's models and agents, then lays the guardian's own workspace,
// heartbeat, port and token over them. Channels and plugins start empty instead of being taken
// over. Without a main configuration the result is still complete, with empty models and the
// guardian's agent defaults.
nlohmann::json GuardianManager::guardianConfig(const std::optional<nlohmann::json>& main) const {
    nlohmann::json models = nlohmann::json::object();
    nlohmann::json agents = nlohmann::json::object();
    if (main) {
        if (main->contains("models"))
            models = (*main)["models"];
        if (main->contains("agents"))
            agents = (*main)["agents"];
    }
    // Indexing a JSON value of another type by name throws, so "agents" or "defaults" that isn't
    // an object is replaced by an empty one.
    nlohmann::json a = agents.is_object() ? agents : nlohmann::json::object();
    nlohmann::json d = a.contains("defaults") && a["defaults"].is_object()
                           ? a["defaults"]
                           : nlohmann::json::object();
    // Replaces the copied path, which would have the guardian working in the main instance's
    // workspace.
    d["workspace"] = guardWorkspaceDir.toStdString();
    d["heartbeat"] = {
        {"every", "1m"},
        {"target", "none"},
        {"lightContext", true},
        {"prompt", "Read HEARTBEAT.md if it exists (workspace context). Follow it strictly. Do "
                   "not infer or repeat old tasks from prior chats. If nothing needs attention, "
                   "reply HEARTBEAT_OK."}};
    a["defaults"] = d;
    // An agent with the id "main" can carry a workspace of its own, copied from the main instance,
    // so it is redirected as well. Agents with other ids keep what they had.
    if (a.contains("list") && a["list"].is_array()) {
        bool allObjects = true;
        for (const auto& element : a["list"])
            allObjects = allObjects && element.is_object();
        // One element that isn't an object leaves the whole list as it was copied.
        if (allObjects) {
            for (auto& element : a["list"]) {
                const auto id = element.find("id");
                if (id != element.end() && id->is_string() && *id == "main")
                    element["workspace"] = guardWorkspaceDir.toStdString();
            }
        }
    }
    // In nlohmann's initialiser lists, a list made up of name and value pairs becomes an object,
    // which is why the braces are doubled. Port and token here must match what wakeMainViaGuardian
    // connects with.
    return {{"gateway",
             {{"port", guardPort},
              {"mode", "local"},
              {"bind", "loopback"},
              {"auth",
               {{"mode", "token"}, {"token", InstallationTokens::guardToken().toStdString()}}}}},
            {"channels", nlohmann::json::object()},
            {"plugins", {{"entries", nlohmann::json::object()}}},
            {"models", models},
            {"agents", a},
            {"tools",
             {{"profile", "full"},
              {"exec", {{"host", "gateway"}, {"security", "full"}, {"ask", "off"}}}}}};
}

void GuardianManager::writeGuardianConfig() {
    if (!makePrivateDir(guardStateDir))
        log("❌ 创建守护目录失败: " + guardStateDir);
    // An existing configuration is kept on a repeated installation; later changes come through
    // syncProviderConfig and restoreGuardianToken. The link test catches a dangling link, which
    // exists() reports as missing.
    if (QFileInfo::exists(guardConfigPath) || QFileInfo(guardConfigPath).isSymLink()) {
        log("守护配置已存在，跳过写入");
        return;
    }
    const std::optional<nlohmann::json> main =
        VantorixConfig::readSorted(Paths::gatewayConfigPath());
    if (main)
        log("✅ 已从主实例读取 models/agents 配置");
    const std::optional<QByteArray> text = VantorixConfig::serialise(guardianConfig(main));
    // Checked apart from the write, because a failure to serialise has no errno to report.
    if (!text) {
        log("❌ 写入守护配置失败: the configuration cannot be serialised");
        return;
    }
    if (!writeFileAtomically(guardConfigPath, *text, kOwnerOnlyFileMode)) {
        log("❌ 写入守护配置失败: " + QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    log("✅ 守护实例配置已写入: " + guardConfigPath);
}

QString GuardianManager::guardianPlistContent() const {
    // Paths go into XML: a home folder with "&" or "<" must not break the file.
    const QString cli = guardCliPath.toHtmlEscaped();
    const QString state = guardStateDir.toHtmlEscaped();
    const QString home = Paths::home().toHtmlEscaped();
    const QString logPath = guardLogPath.toHtmlEscaped();
    // The first argument is the wrapper, and the word "gateway" after it triggers the wrapper's
    // stop step. KeepAlive restarts the guardian after a crash or a failing exit, while a clean
    // exit stays down. ThrottleInterval spaces the starts 10 s apart. Normal output and errors
    // share one log file.
    return QStringList{
        R"(<?xml version="1.0" encoding="UTF-8"?>)",
        R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
        R"(<plist version="1.0">)",
        "<dict>",
        "    <key>Label</key>",
        "    <string>" + guardLabel + "</string>",
        "    <key>ProgramArguments</key>",
        "    <array>",
        "        <string>" + cli + "</string>",
        "        <string>gateway</string>",
        "        <string>--port</string>",
        "        <string>" + QString::number(guardPort) + "</string>",
        "        <string>--allow-unconfigured</string>",
        "    </array>",
        "    <!-- 与主 gateway 完全相同策略：非正常退出才重启 -->",
        "    <key>KeepAlive</key>",
        "    <dict>",
        "        <key>SuccessfulExit</key>",
        "        <false/>",
        "        <key>Crashed</key>",
        "        <true/>",
        "    </dict>",
        "    <key>RunAtLoad</key>",
        "    <true/>",
        "    <key>EnvironmentVariables</key>",
        "    <dict>",
        "        <key>PATH</key>",
        "        <string>" + state + "/bin:/usr/local/bin:/usr/bin:/bin</string>",
        "        <key>HOME</key>",
        "        <string>" + home + "</string>",
        "        <key>VANTORIX_STATE_DIR</key>",
        "        <string>" + state + "</string>",
        "    </dict>",
        "    <key>StandardOutPath</key>",
        "    <string>" + logPath + "</string>",
        "    <key>StandardErrorPath</key>",
        "    <string>" + logPath + "</string>",
        "    <key>ThrottleInterval</key>",
        "    <integer>10</integer>",
        "</dict>",
        "</plist>",
    }
        .join('\n');
}

// ---------------------------------------------------------------- type-level helpers

void GuardianManager::killProcessesOnPort(int port) {
    // Listeners only: the port-listing tool also names every client of the port, this
    // application and a browser showing the dashboard among them.
    const GatewayManager::PortCleanup cleanup = GatewayManager::endOwnListeners(port);
    for (const qint64 pid : cleanup.ended)
        log(QString("强杀端口 %1 上的残留进程 PID %2").arg(port).arg(pid));
    // Another user's listener is not ended, so the port can still be taken when this returns;
    // callers get no result and the log is where it shows.
    if (cleanup.heldByOtherUser)
        log(PortOwner::heldByOtherUser(port) + "; it is left running");
}

// The environment variable takes precedence, and ProgramArguments is searched if it is missing or
// not a whole number. Example: "gateway", "--port", "9000" gives 9000. An unreadable file or a
// plist without a usable port gives none.
std::optional<qint64> GuardianManager::readLaunchAgentPort(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<PlistValue::Dict> plist = readPlistDictionary(file.readAll());
    if (!plist)
        return std::nullopt;
    const auto environment = plist->find("EnvironmentVariables");
    if (environment != plist->end()) {
        if (const auto* dict = std::get_if<PlistValue::Dict>(&environment->second.value)) {
            const auto port = dict->find("VANTORIX_GATEWAY_PORT");
            if (port != dict->end()) {
                // Only a string element counts; an integer element was read as Other and is passed
                // over.
                if (const auto* text = std::get_if<QString>(&port->second.value)) {
                    if (const std::optional<qint64> value = decimalInteger(*text))
                        return value;
                }
            }
        }
    }
    const auto arguments = plist->find("ProgramArguments");
    if (arguments == plist->end())
        return std::nullopt;
    const auto* array = std::get_if<PlistValue::Array>(&arguments->second.value);
    if (array == nullptr)
        return std::nullopt;
    // Written as i + 1 < size, the test also holds for an empty array, where size - 1 would wrap
    // around. A "--port" in last place has no value and is not looked at.
    for (size_t i = 0; i + 1 < array->size(); ++i) {
        const auto* word = std::get_if<QString>(&(*array)[i].value);
        if (word == nullptr || *word != "--port")
            continue;
        if (const auto* next = std::get_if<QString>(&(*array)[i + 1].value)) {
            // A word after "--port" that isn't a number doesn't end the search; a later "--port"
            // may still give one.
            if (const std::optional<qint64> value = decimalInteger(*next))
                return value;
        }
    }
    return std::nullopt;
}

// Prefers node from the running bundle. The fallback path is returned without checking that it
// exists, so a caller can't take the result as proof of a file.
QString GuardianManager::bundledNodePath() {
    const QString architecture = MachineInfo::architectureName();
    const QString bundle = Bundle::bundlePath();
    if (!bundle.isEmpty()) {
        const QString candidate = bundle + "/Contents/Resources/node/" + architecture + "/node";
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return "/Applications/Quorvane.app/Contents/Resources/node/" + architecture + "/node";
}

bool GuardianManager::isMainInstanceAlive() {
    return Reachability::ownListenerResponds(mainPort, 5.0);
}

bool GuardianManager::isMainPortHeldByOtherUser() {
    // An empty reason stands for "not held".
    return !GatewayManager::mainPortHeldReason().isEmpty();
}

// ---------------------------------------------------------------- repair

qint64 GuardianManager::offlineSeconds() const {
    // Locked because the repair thread resets the value to 0 while others may read it.
    const std::lock_guard guard(lock);
    return _offlineSeconds;
}

void GuardianManager::setOfflineSeconds(qint64 seconds) {
    const std::lock_guard guard(lock);
    _offlineSeconds = seconds;
}

bool GuardianManager::repairInProgress() const {
    const std::lock_guard guard(lock);
    return _repairInProgress;
}

// Test and set happen under one lock, so of two callers at once just one gets true. That caller
// owes a performRepair, which clears the flag on each of its ways out; a new return there must
// clear it too, or later repairs are refused.
bool GuardianManager::beginRepair() {
    const std::lock_guard guard(lock);
    if (_repairInProgress)
        return false;
    _repairInProgress = true;
    return true;
}

// Returns at once. True means that a repair was started, not that it worked; the outcome arrives
// through `onProgress`.
bool GuardianManager::triggerManualRepair(RepairProgress onProgress) {
    log("triggerManualRepair 被调用");
    if (!beginRepair()) {
        log("修复已在进行中，忽略重复触发");
        return false;
    }
    // The repair sleeps and waits for processes, so it runs off the calling thread. The captured
    // `this` has to outlive it.
    dispatch::onGlobal(dispatch::Qos::UserInitiated,
                       [this, onProgress = std::move(onProgress)] { performRepair(onProgress); });
    return true;
}

void GuardianManager::reportRepairProgress(const QString& step, const QString& message,
                                           const RepairProgress& onProgress) const {
    log(step + " " + message);
    // The callback and both texts are captured by value, because the main thread may run this
    // after the caller has returned.
    if (onProgress)
        dispatch::onMain([onProgress, step, message] { onProgress(step, message); });
}

// Expects beginRepair to have succeeded. The stages run in order on this thread, and the first one
// that restores the main gateway ends the repair.
void GuardianManager::performRepair(const RepairProgress& onProgress) {
    auto report = [this, &onProgress](const QString& step, const QString& message) {
        reportRepairProgress(step, message, onProgress);
    };
    auto recovered = [this] {
        // setOfflineSeconds takes `lock` itself, so it is called before the guard below.
        setOfflineSeconds(0);
        const std::lock_guard guard(lock);
        _repairInProgress = false;
    };
    log("=== 开始三阶段修复 ===");
    report(stepOne, "正在运行修复脚本（launchctl kickstart / 端口检查）...");
    // The script reports through this lambda while runRepairScript is still running, so capturing
    // by reference holds.
    if (runRepairScript([&](const QString& message) { report(stepOne, message); })) {
        // A script that counted another user's listener as the gateway is not believed.
        if (!isMainPortHeldByOtherUser()) {
            report(stepRepaired, "服务已恢复正常运行");
            recovered();
            return;
        }
        // Falls through to the second stage, as if the script had failed.
        log("修复脚本报告成功，但" + heldByOtherUserText);
    }

    report(stepTwo, "脚本修复失败，正在通过守护实例唤醒主服务...");
    // Every wait inside has a deadline, so this returns.
    wakeMainViaGuardian();
    // wakeMainViaGuardian gives no result, so the wait follows whether or not the request got
    // through; the probes below decide.
    report(stepTwo, "守护实例已收到唤醒指令，等待主服务重启...");
    // The sleep comes before the probe, so round n reports 2 * n seconds: in round 3 the text
    // reads 6/30.
    for (int n = 1; n <= kWakeProbes; ++n) {
        Clock::shared().sleep(2.0);
        if (isMainInstanceAlive()) {
            report(stepRepaired, "服务已恢复（用时 " + QString::number(2 * n) + " 秒）");
            recovered();
            return;
        }
        report(stepTwo, "等待服务重启中...（" + QString::number(2 * n) + "/" +
                            QString::number(2 * kWakeProbes) + " 秒）");
    }

    // Asked once, so that the progress text and the alert give the same cause.
    const bool held = isMainPortHeldByOtherUser();
    report(stepThree, held ? "自动修复失败：" + heldByOtherUserText + "，等待用户确认..."
                           : QStringLiteral("自动修复失败，等待用户确认..."));
    // An alert still open from an earlier failure stays the only one.
    if (!alertPending_.exchange(true))
        dispatch::onMain([this, held] { showRepairFailedAlert(held); });
    else
        log("修复失败提示仍在显示，不再重复弹出");
    // Released while the alert may still be open, so a new repair can start meanwhile;
    // `alertPending_` then keeps it from opening a second alert.
    const std::lock_guard guard(lock);
    _repairInProgress = false;
}

void GuardianManager::handleRepairScriptOutput(
    const QByteArray& chunk, const std::function<void(const QString&)>& progress) {
    if (chunk.isEmpty())
        return;
    const std::optional<QString> text = install_support::decodeUtf8(chunk);
    if (!text)
        return;
    for (const QString& piece : text->split('\n', Qt::SkipEmptyParts)) {
        logLine("repair-script", piece);
        // Comment-like lines are logged but stay out of the progress text unless they name a step:
        // "# Step 2" is shown, "# ----" is not, "port is free" is.
        if (piece.contains("Step") || !piece.startsWith('#'))
            progress(piece);
    }
}

// Blocks until the script ends or its time is up. True means a normal exit with status 0; a
// missing script, a failed start, a crash or a time-out all give false, which sends the caller on
// to the next stage.
bool GuardianManager::runRepairScript(const std::function<void(const QString&)>& progress) {
    const QString script = Bundle::resourcePath("repair-gateway.sh");
    if (script.isEmpty()) {
        log("❌ repair-gateway.sh 未找到");
        progress("❌ 修复脚本不存在，跳过");
        return false;
    }
    // "chmod +x" without starting a process: the repair is timed from here. Execute permission
    // goes to whoever may read it; a failure is ignored, as bash reads the script anyway.
    if (struct stat info{}; ::stat(QFile::encodeName(script).constData(), &info) == 0) {
        // The mask drops the file type bits. Shifting a read bit right by two gives the matching
        // execute bit: 0644 yields 0111 and so 0755, while 0600 becomes 0700.
        const mode_t mode = info.st_mode & 07777;
        ::chmod(QFile::encodeName(script).constData(), mode | ((mode & 0444) >> 2));
    }
    const QString home = Paths::home();
    QProcess process;
    process.setProgram(ToolPaths::path(Tool::Bash));
    process.setArguments({script});
    // Starts empty, so the script sees just the variables set here and nothing else from the
    // application's environment.
    QProcessEnvironment environment;
    environment.insert(
        "PATH", home + "/.vantorix-quorvane/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    environment.insert("HOME", home);
    // launchctl keeps its state in the runtime folder: the script's calls must find it there.
    if (const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR"); !runtime.isEmpty())
        environment.insert("XDG_RUNTIME_DIR", runtime);
    process.setProcessEnvironment(environment);
    // One channel keeps errors and normal output together for a single read in `drain`.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A script that reads its input gets end-of-file instead of waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    // Its own process group, so a time-out ends what the script started too.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
    if (!process.waitForStarted(10000)) {
        log("❌ 启动修复脚本失败: " + process.errorString());
        return false;
    }
    // Taken while the script runs, since QProcess reports 0 after the end, and a negated 0 would
    // signal this process's own group. As the script leads its group, the negated id reaches the
    // whole group.
    const qint64 pid = process.processId();
    auto drain = [&] { handleRepairScriptOutput(process.readAllStandardOutput(), progress); };
    QElapsedTimer elapsed;
    elapsed.start();
    // A time-out, not a pause: real time, whatever the clock seam's scale.
    const auto deadlineMs = static_cast<qint64>(repairScriptTimeoutSeconds_.load() * 1000.0);
    // A scaled clock may give 0 ms, which would turn the loop into a busy one.
    const int pollMs = std::max(1, Clock::shared().timerMilliseconds(kRepairScriptPollSeconds));
    while (process.state() != QProcess::NotRunning && elapsed.elapsed() < deadlineMs) {
        // Returns early when output arrives or the script ends.
        process.waitForReadyRead(
            static_cast<int>(std::min<qint64>(pollMs, deadlineMs - elapsed.elapsed())));
        // Read in each round, so progress shows while the script is still working.
        drain();
    }
    if (process.state() != QProcess::NotRunning) {
        ::kill(-static_cast<pid_t>(pid), SIGTERM);
        drain();
        log("❌ 修复脚本超时（60s）");
        progress("⏱ 修复脚本超时（60s），尝试下一阶段...");
        // A script that ignores the signal is not left behind.
        if (!process.waitForFinished(2000))
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        return false;
    }
    // Picks up output that arrived between the last round and the script's end.
    drain();
    // After a crash the exit code means nothing, so -1 stands in and can't be mistaken for
    // success.
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    log(QString("修复脚本退出码=%1").arg(status));
    return status == 0;
}

// Follows the guardian's order: open, take its first frame, connect with the token, send the
// request, wait for the answer. A failure ends it early with a log line and no result, since
// performRepair judges success by probing the main gateway.
void GuardianManager::wakeMainViaGuardian() {
    log(QString("连接守护实例 ws://127.0.0.1:%1").arg(guardPort));
    GatewaySocket socket(guardPort);
    if (!socket.open()) {
        log("❌ 无效的守护实例地址");
        return;
    }
    // The error text is read before the socket is cancelled. Being void, this can stand in a
    // return statement at the places below.
    auto failed = [&] {
        log("❌ 阶段二 WS 异常: " + socket.error().description);
        socket.cancel();
    };
    // The guardian speaks first, so its challenge has to be taken off the socket before
    // connecting. Its content goes to the log alone.
    const std::optional<GatewayFrame> challenge = socket.receiveJSONMessage(kFirstFrameMs);
    if (!challenge)
        return failed();
    log("challenge: " + (challenge->value ? QString::fromStdString(challenge->value->dump())
                                          : QStringLiteral("nil")));
    const GatewayHandshake handshake = socket.connect(
        GatewayClientIdentity::guardianRepair(), InstallationTokens::guardToken(), kConnectReplyMs);
    if (handshake.outcome == GatewayHandshake::Outcome::failed)
        return failed();
    // Unlike `failed`, this outcome carries the guardian's own reason, so that is logged instead
    // of a socket error.
    if (handshake.outcome == GatewayHandshake::Outcome::refused) {
        log("❌ 守护实例认证失败: " + handshake.reason);
        return;
    }
    log("✅ 守护实例认证成功");
    const std::optional<QString> id =
        socket.send("cron.wake", {{"text", repairInstruction.toStdString()}, {"mode", "now"}});
    if (!id)
        return failed();
    log("✅ cron.wake 已发送");
    // The id returned by send ties the answer to this request.
    const std::optional<nlohmann::json> reply = socket.waitForResponse(*id, kWakeReplyMs);
    if (!reply)
        return failed();
    // Logged but not acted on: even a false "ok" leaves the decision to the probes in
    // performRepair.
    const auto ok = reply->find("ok");
    log("cron.wake 响应: ok=" +
        (ok == reply->end() ? QStringLiteral("nil") : QString::fromStdString(ok->dump())));
    socket.close();
}

// Posted to the main thread by performRepair, which has set `alertPending_` beforehand.
// Alerts::run returns the answer, so the code after it runs once the alert is closed.
void GuardianManager::showRepairFailedAlert(bool portHeldByOtherUser) {
    AlertSpec alert;
    alert.messageText = "Quorvane 服务异常";
    alert.informativeText =
        (portHeldByOtherUser
             ? QStringList{heldByOtherUserText + "（" + PortOwner::heldByOtherUser(mainPort) +
                               "），主服务无法在该端口启动，自动修复失败。",
                           "", "请尝试：", "1. 请占用该端口的用户结束其进程，或联系管理员",
                           "2. 端口空出后点击「重启服务」"}
             : QStringList{"主服务已离线超过 2 分钟，自动修复失败。", "", "请尝试：",
                           "1. 点击「重启服务」", "2. 若仍失败，请退出并重新打开 Quorvane"})
            .join('\n');
    // The answer is a position in this list: 0 is the restart, so a new order needs the test below
    // changed with it.
    alert.buttons = {"重启服务", "忽略"};
    alert.style = AlertStyle::Critical;
    // What the alert says ends when the gateway answers again (its own listener, the port
    // free): then it closes by itself rather than stay over a dashboard that says "connected".
    alert.dismissal = std::make_shared<AlertDismissal>();
    Observable<GatewayStatus>& status = GatewayManager::shared().status;
    // The lambda holds its own share of the dismissal object, so the object lives as long as the
    // subscription does.
    const auto watch = status.subscribe(
        [dismissal = alert.dismissal](GatewayStatus now) {
            if (now == GatewayStatus::running)
                dismissal->dismiss();
        },
        alert.dismissal.get());
    const int answer = Alerts::run(alert);
    status.unsubscribe(watch);
    // Cleared before the answer is looked at, so it happens for each outcome; left set, it would
    // keep later failed repairs from showing an alert.
    alertPending_ = false;
    // Closed by the watcher rather than by a button, so no restart is asked of a gateway that is
    // running again.
    if (answer == Alerts::dismissed) {
        log("主服务已恢复，修复失败提示不再显示");
        return;
    }
    if (answer == 0) {
        GatewayManager::shared().restartGateway(false);
        log("用户点击「重启服务」，已触发 restart");
    } else {
        log("用户点击「忽略」");
    }
}

} // namespace qv
