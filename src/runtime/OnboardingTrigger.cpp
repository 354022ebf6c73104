/*
 * Starts the onboarding chat by sending one message to the local gateway through a generated Node
 * script. run() goes on only while the pending flag exists and no channel is configured, then
 * waits for the gateway's health check, writes the script with the token into a temporary folder,
 * confirms that the port belongs to the user and runs it. The steps are in that order so that the
 * token reaches the port only after the ownership check. Each stage is logged through log(), which
 * picks between a shared and a private file, and a failure ends the run without a result for the
 * caller.
 */
#include "runtime/OnboardingTrigger.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/MachineInfo.h"
#include "platform/PortOwner.h"
#include "platform/ProcessRunner.h"
#include "platform/Reachability.h"
#include "runtime/InstallSupport.h"
#include "runtime/VantorixConfig.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

// makeTriggerScript() joins the three pieces around the token and the port. The token lands
// between the quotes of TOKEN, the port follows as a bare number, and kScriptRest begins with the
// semicolon that ends that line: port 8080 gives "const PORT = 8080;". The script exits with 0
// only when the reply to chat.send has ok set to true; a refused connect, a socket error or 15
// seconds without an end give 1.
const char* const kScriptHead =
    "import * as net from 'net';\nimport * as crypto from 'crypto';\n\nconst TOKEN = '";
const char* const kScriptMiddle = "';\nconst PORT = ";
// The client speaks just enough WebSocket for one "connect" and one "chat.send".
const char* const kScriptRest = R"JS(;
const HOST = '127.0.0.1';
const ORIGIN = 'http://' + HOST + ':' + PORT;

setTimeout(() => {
  console.log('[onboarding] timeout');
  process.exit(1);
}, 15000);

let state = 'http';
let buffer = Buffer.alloc(0);
const socket = net.createConnection({ host: HOST, port: PORT });

function sendFrame(obj) {
  const payload = Buffer.from(JSON.stringify(obj), 'utf8');
  const mask = crypto.randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, 0x80 | payload.length]);
  } else {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(payload.length, 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; i++) masked[i] = payload[i] ^ mask[i % 4];
  socket.write(Buffer.concat([header, mask, masked]));
}

function sendConnect() {
  sendFrame({
    type: 'req',
    id: 'c1',
    method: 'connect',
    params: {
      minProtocol: 3,
      maxProtocol: 3,
      client: { id: 'vantorix-macos', version: '1.0.9', platform: 'macos', mode: 'webchat', instanceId: 'onboarding-trigger' },
      role: 'operator',
      scopes: ['operator.admin'],
      auth: { token: TOKEN },
      caps: [],
    },
  });
}

function sendChat() {
  sendFrame({
    type: 'req',
    id: 's1',
    method: 'chat.send',
    params: { sessionKey: 'agent:main:main', message: '__onboarding_start__', deliver: false, idempotencyKey: crypto.randomUUID() },
  });
}

function takeMessages() {
  const messages = [];
  while (buffer.length >= 2) {
    const opcode = buffer[0] & 0x0f;
    let length = buffer[1] & 0x7f;
    let header = 2;
    if (length === 126) {
      if (buffer.length < 4) break;
      length = buffer.readUInt16BE(2);
      header = 4;
    }
    if (buffer.length < header + length) break;
    const payload = buffer.subarray(header, header + length);
    buffer = buffer.subarray(header + length);
    if (opcode === 1) messages.push(payload.toString('utf8'));
  }
  return messages;
}

function handle(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  console.log('[onboarding] recv:', JSON.stringify(msg).slice(0, 200));
  if (msg === null || typeof msg !== 'object' || msg.type === 'event') return;
  if (msg.id === 'c1') {
    if (!msg.ok) {
      console.error('[onboarding] connect FAILED:', msg.error && msg.error.message);
      socket.destroy();
      process.exit(1);
    }
    console.log('[onboarding] connect OK, sending chat.send...');
    state = 'send';
    sendChat();
  } else if (msg.id === 's1') {
    console.log('[onboarding] chat.send result: ok=' + msg.ok);
    socket.destroy();
    process.exit(msg.ok === true ? 0 : 1);
  }
}

socket.on('connect', () => {
  console.log('[onboarding] TCP connected, sending HTTP upgrade');
  const key = crypto.randomBytes(16).toString('base64');
  const lines = [
    'GET / HTTP/1.1',
    'Host: ' + HOST + ':' + PORT,
    'Upgrade: websocket',
    'Connection: Upgrade',
    'Sec-WebSocket-Key: ' + key,
    'Sec-WebSocket-Version: 13',
    'Origin: ' + ORIGIN,
  ];
  socket.write(lines.map((l) => l + '\r\n').join('') + '\r\n');
});

socket.on('data', (chunk) => {
  buffer = Buffer.concat([buffer, chunk]);
  if (state === 'http') {
    const end = buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    console.log('[onboarding] WS handshake OK');
    buffer = buffer.subarray(end + 4);
    state = 'connect';
    sendConnect();
  }
  for (const message of takeMessages()) handle(message);
});

socket.on('error', (e) => {
  console.error('[onboarding] error:', e.message);
  process.exit(1);
});
)JS";

// The shared log is used only while it is a regular file of this user's, mode 0600, with one
// name: another user's file would read our lines, a FIFO would hold the thread, a link or a
// second name leads elsewhere. Absent, it is made so. Non-blocking: an open never waits.
int openSharedLog(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    constexpr int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The first try has no O_CREAT, so an existing file is opened as it stands and ENOENT alone
    // leads to creation.
    int fd = ::open(name.constData(), flags);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL makes the creation fail if the name appeared in between, so a file opened here is
        // one made by this call.
        fd = ::open(name.constData(), flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0)
            ::fchmod(fd, 0600); // whatever the umask left
        else if (errno == EEXIST)
            fd = ::open(name.constData(), flags); // made meanwhile: judged below like any other
    }
    if (fd < 0)
        return -1;
    // The checks use the open descriptor and not the path, so the file judged is the very file
    // that will be written, even if the name is replaced meanwhile.
    struct stat st {};
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600; 0644 is turned down, and so is 0400.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0600 || st.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log under the user's own state folder, made private when it is absent.
int openPrivateLog(const QString& path) {
    // An existing folder makes mkdir fail, which is fine and ignored. Only the last level is
    // created; if its parent is missing, the open below fails and -1 is returned.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    ::mkdir(folder.constData(), 0700);
    const int fd =
        ::open(QFile::encodeName(path).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Only the file's kind and owner are tested here; the 0600 given to open() applies to a newly
    // created file and leaves the mode of an existing one as it was.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A missing key, a value of another type and "" all count as not set, so a half-filled
// configuration never throws.
bool nonEmptyString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// Only a JSON true counts; 1 and "true" do not.
bool isTrue(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Only the first element is looked at: ["", "x"] counts as empty.
bool nonEmptyFirstString(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() && !it->empty() && (*it)[0].is_string() &&
           !(*it)[0].get<std::string>().empty();
}

} // namespace

// The paths, token and port are gathered at each call, so a run works with the values current when
// it starts.
OnboardingTrigger::Setup OnboardingTrigger::defaultSetup() {
    Setup setup;
    setup.flagPath = Paths::onboardingFlagPath();
    setup.configPath = Paths::gatewayConfigPath();
    setup.logPath = QStringLiteral("/tmp/onboarding-trigger.log");
    setup.fallbackLogPath = Paths::logsDir() + "/onboarding-trigger.log";
    setup.token = Paths::mainToken();
    setup.nodePath = nodePath();
    setup.port = Paths::mainPort;
    return setup;
}

// Despite the name, this works on the calling thread and returns only when run() has finished,
// sleeps and script included.
void OnboardingTrigger::triggerAsync() {
    run(defaultSetup());
}

void OnboardingTrigger::log(const QString& message, const QString& logPath,
                            const QString& fallbackPath) {
    // Masked as the application's log is, with the same rules: the log lies in a shared folder
    // and, like the application's, may be attached to a support request. The script's output
    // stays on the line of its status.
    const QString line = "[" + Clock::shared().now().toString("yyyy-MM-dd HH:mm:ss") + " +0000] " +
                         maskedLogText(message) + "\n";
    // The same masked bytes go to standard output and to the file, so neither shows more than the
    // other.
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    // The file is opened and judged anew for each line, so a shared log that stops qualifying
    // sends later lines to the fallback. With no usable file the line is on standard output only.
    int fd = openSharedLog(logPath);
    if (fd < 0 && !fallbackPath.isEmpty())
        fd = openPrivateLog(fallbackPath);
    if (fd < 0)
        return;
    // One write in append mode puts the whole line at the end of the file. Logging is best effort,
    // so a short or failed write does not stop the run.
    [[maybe_unused]] const ssize_t written = ::write(fd, bytes.constData(), bytes.size());
    ::close(fd);
}

// True as soon as one channel looks set up. An unreadable configuration, or one without a
// "channels" object, counts as having none, and onboarding goes ahead.
bool OnboardingTrigger::hasChannelConfig(const QString& configPath) {
    const std::optional<nlohmann::json> config = VantorixConfig::readSorted(configPath);
    if (!config)
        return false;
    const auto channels = config->find("channels");
    if (channels == config->end() || !channels->is_object())
        return false;
    // The pointer leads into config and is valid only while that local lives.
    auto channel = [&](const char* name) -> const nlohmann::json* {
        const auto it = channels->find(name);
        return it != channels->end() && it->is_object() ? &*it : nullptr;
    };
    if (const auto* feishu = channel("feishu"); feishu && nonEmptyString(*feishu, "appId"))
        return true;
    // Either token name will do. "enabled" is not consulted for this channel, so {"enabled": true}
    // alone does not count.
    if (const auto* telegram = channel("telegram");
        telegram && (nonEmptyString(*telegram, "token") || nonEmptyString(*telegram, "botToken")))
        return true;
    // Here any one of three signs is enough: a phone, a first allowed sender or the enabled
    // switch.
    if (const auto* whatsapp = channel("whatsapp");
        whatsapp && (nonEmptyString(*whatsapp, "phone") ||
                     nonEmptyFirstString(*whatsapp, "allowFrom") || isTrue(*whatsapp, "enabled")))
        return true;
    if (const auto* weixin = channel("weixin"); weixin && isTrue(*weixin, "enabled"))
        return true;
    return false;
}

bool OnboardingTrigger::isGatewayHealthy(int port) {
    // Only status 200 means ready; another answer, such as 503, leaves the caller waiting.
    return Reachability::httpStatus(static_cast<quint16>(port), 1.5, "/healthz") == 200;
}

QString OnboardingTrigger::makeTriggerScript(const QString& token, int port) {
    return QString::fromUtf8(kScriptHead) + token + QString::fromUtf8(kScriptMiddle) +
           QString::number(port) + QString::fromUtf8(kScriptRest);
}

QString OnboardingTrigger::nodePath() {
    const bool isArm = MachineInfo::architectureName() == "arm64";
    const QString base = Bundle::bundlePath() + "/Contents/Resources/node";
    const QString arm = base + "/arm64/node";
    const QString intel = base + "/x86_64/node";
    // The machine's own architecture comes first, the other build second: an arm64 machine with
    // only the x86_64 binary in the bundle gets that one.
    const QStringList order = isArm ? QStringList{arm, intel} : QStringList{intel, arm};
    for (const QString& candidate : order) {
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    // With neither binary present, the Intel path is returned although nothing is there. run()
    // logs that it does not exist, and starting it then fails.
    return intel;
}

void OnboardingTrigger::run(const Setup& setup) {
    // Opened only to learn whether the shared log is usable, creating it if absent. The
    // application's log gets the notice once per run, rather than once for every line that goes to
    // the fallback.
    if (const int fd = openSharedLog(setup.logPath); fd >= 0) {
        ::close(fd);
    } else {
        const QString note = setup.logPath + " is not a private file of this user; the " +
                             "trigger's log goes to " + setup.fallbackLogPath;
        logLine("OnboardingTrigger", note);
    }
    auto say = [&](const QString& message) { log(message, setup.logPath, setup.fallbackLogPath); };
    say("triggerAsync 开始执行");
    say("检查 flagPath: " + setup.flagPath +
        ", 存在: " + (QFileInfo::exists(setup.flagPath) ? "true" : "false"));
    if (!QFileInfo::exists(setup.flagPath)) {
        say("onboarding_pending 不存在，跳过");
        return;
    }
    if (hasChannelConfig(setup.configPath)) {
        say("已有 channel 配置，删除 onboarding_pending flag，跳过 onboarding");
        // With the flag gone, later runs stop at the check above. This is the one place in run()
        // that removes it; running the script leaves it in place.
        QFile::remove(setup.flagPath);
        return;
    }
    // One budget of attempts for the whole run, a wait again after a restart included.
    int attempt = 0;
    // Counts in the outer attempt, so a second wait gets only what the first left: with 30
    // attempts and 4 used, 26 remain. Once they are used up it returns false without asking the
    // gateway again.
    const auto waitForGateway = [&] {
        while (attempt < setup.healthAttempts) {
            ++attempt;
            const bool ready = isGatewayHealthy(setup.port);
            say("等待 Gateway [" + QString::number(attempt) + "/" +
                QString::number(setup.healthAttempts) + "]: " + (ready ? "就绪" : "未就绪"));
            if (ready)
                say("Gateway 就绪，等 1 秒让 webchat 建立 session...");
            // Sleeps after each attempt, the successful one included, where the second gives
            // webchat time to set up its session.
            Clock::shared().sleep(1.0);
            if (ready)
                return true;
        }
        say("Gateway 未就绪，放弃");
        return false;
    };
    if (!waitForGateway())
        return;

    // The script holds the gateway token: a private folder of its own, removed after the run.
    QTemporaryDir folder(QDir::tempPath() + "/quorvane-onboarding-XXXXXX");
    // The .mjs ending makes Node load the file as an ES module, which its import lines require.
    // The folder is deleted when the local object goes out of scope, so the script has to finish
    // before run() returns.
    const QString scriptPath = folder.filePath("vantorix-onboarding-trigger.mjs");
    const QString script = makeTriggerScript(setup.token, setup.port);
    say("写脚本到 " + scriptPath);
    // The folder is tested first, so nothing is written when it could not be created, and the
    // message below takes its reason from whichever step failed.
    if (!folder.isValid() ||
        !writeFileAtomically(scriptPath, script.toUtf8(), kOwnerOnlyFileMode)) {
        say("写脚本失败: " + (folder.isValid() ? QString::fromLocal8Bit(std::strerror(errno))
                                               : folder.errorString()));
        return;
    }
    // This line goes to standard output alone and not to the log files. The length counts UTF-16
    // units, not bytes.
    const QByteArray printed =
        ("[OnboardingTrigger] 脚本写入成功，长度: " + QString::number(script.size()) + "\n")
            .toUtf8();
    std::fwrite(printed.constData(), 1, static_cast<size_t>(printed.size()), stdout);
    std::fflush(stdout);

    say("node 路径: " + setup.nodePath +
        ", 存在: " + (QFileInfo::exists(setup.nodePath) ? "true" : "false"));
    // The script hands the token to whatever listens on the port; only the user's own
    // listener may have it. Checked last, right before the script connects.
    for (;;) {
        // Three outcomes: the user's own listener lets the script run, another holder ends the
        // run, and an empty port waits and checks again. The loop is bounded, because each
        // successful wait uses at least one of the remaining attempts.
        const PortOwner::Holder holder = PortOwner::listener(static_cast<quint16>(setup.port));
        if (holder == PortOwner::Holder::user)
            break;
        if (holder != PortOwner::Holder::nobody) {
            say(PortOwner::refusal(setup.port, holder) + "; the trigger script is not run");
            return;
        }
        // The gateway went away since it answered: a restart, as after a sign-in.
        say("nothing listens on port " + QString::number(setup.port) +
            " any more; waiting for the gateway again");
        // After a new wait the owner is looked up again from the start, since whoever answers the
        // health check now need not be the listener seen before.
        if (!waitForGateway())
            return;
    }
    say("运行触发脚本...");
    ProcessRequest request;
    request.program = setup.nodePath;
    request.arguments = {scriptPath};
    // The script gets just these two variables; the token travels in the script's text and not in
    // its environment or arguments.
    request.environment =
        QMap<QString, QString>{{"HOME", Paths::home()}, {"PATH", "/usr/bin:/bin"}};
    // The script writes its failures with console.error; merging the streams keeps them, in the
    // output logged below.
    request.mergeOutput = true;
    request.timeoutSeconds = setup.scriptTimeoutSeconds;
    const ProcessResult result = ProcessRunner::run(request);
    if (!result.started) {
        say("运行脚本失败: " + result.errorText);
        return;
    }
    // Output that is not valid UTF-8 is logged as empty, while the exit code is still reported.
    QString output = install_support::decodeUtf8(result.standardOutput).value_or(QString());
    // Its last line break ends the log's line anyway; the others show as "\n".
    while (output.endsWith(u'\n'))
        output.chop(1);
    // The exit code is recorded and nothing more: a failed script is not run again here.
    say("脚本退出码: " + QString::number(result.exitCode) + ", 输出: " + output);
}

} // namespace qv
