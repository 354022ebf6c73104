/*
 * Hands a skill's guide to the gateway as a system event in a chat session, then places a first
 * user message in the dashboard's chat input. The blocking work (reading files, probing the
 * gateway, the socket exchange) runs in order on a background queue, while the dashboard, page
 * scripts and alerts are reached through the main thread. The socket is closed before the chat
 * page is waited for, and the input is then tried repeatedly with growing pauses. Deferred steps
 * carry the shared options, or a launcher copy that holds them, so they don't depend on the
 * original launcher's lifetime.
 */
#include "app/SkillLauncher.h"

#include "app/Dashboard.h"
#include "app/Paths.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "runtime/GatewaySocket.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <utility>

namespace qv {

namespace {

const QString kTag = QStringLiteral("SkillLauncher");

bool isBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

QString trimBlanks(const QString& text) {
    qsizetype first = 0;
    // `last` is one past the last kept character. In a text of blanks only, the first loop runs up
    // to it, the second never starts and the result is empty.
    qsizetype last = text.size();
    while (first < last && isBlank(text[first]))
        ++first;
    while (last > first && isBlank(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// Splits once at a colon, leaving out empty pieces: leading colons are skipped, and a line
// that ends in its first colon gives one piece.
QStringList splitOnceAtColon(const QString& line) {
    qsizetype start = 0;
    while (start < line.size() && line[start] == u':')
        ++start;
    if (start == line.size())
        return {};
    const qsizetype colon = line.indexOf(u':', start);
    if (colon < 0)
        return {line.mid(start)};
    const QString rest = line.mid(colon + 1);
    if (rest.isEmpty())
        return {line.mid(start, colon - start)};
    // "description: a: b" gives "description" and " a: b": later colons stay in the value, and
    // blanks are left for the caller to trim.
    return {line.mid(start, colon - start), rest};
}

QString unquoted(const QString& value) {
    // Both ends must carry the same mark, and one pair is removed. A lone quote mark starts and
    // ends with itself, so it counts as quoted and gives an empty text.
    const bool quoted = !value.isEmpty() && ((value.startsWith(u'"') && value.endsWith(u'"')) ||
                                             (value.startsWith(u'\'') && value.endsWith(u'\'')));
    if (!quoted)
        return value;
    return value.size() < 2 ? QString() : value.mid(1, value.size() - 2);
}

std::optional<QString> readUtf8File(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // Invalid UTF-8 makes the whole file count as unreadable, so loadSkillMarkdown moves on to the
    // next candidate instead of sending a text with replacement characters.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Binds the launcher to the real dashboard. The launcher tests each hook before calling it, so
// options with a hook left empty skip that step.
SkillLauncher::DashboardHooks productDashboard() {
    SkillLauncher::DashboardHooks hooks;
    hooks.showDashboard = [] { Dashboard::show(); };
    hooks.runOnChatPage = [](std::function<void()> callback) {
        Dashboard::runOnChatPage(std::move(callback));
    };
    hooks.evaluate = [](const QString& script, std::function<void(const QVariant&)> done) {
        Dashboard::evaluateJavaScript(script, std::move(done));
    };
    return hooks;
}

} // namespace

SkillLauncher& SkillLauncher::shared() {
    // The token is passed as a function, not a value, so it is first asked for when a connection
    // is made and not when the launcher is built.
    static SkillLauncher launcher({Paths::mainPort, &Paths::mainToken, Paths::home(),
                                   Bundle::resourcesDir(), Paths::skillsDir(), productDashboard()});
    return launcher;
}

SkillLauncher::SkillLauncher(Options options)
    : options_(std::make_shared<const Options>(std::move(options))) {}

void SkillLauncher::launch(const QString& skillName) const {
    // Returns at once. The task sleeps between probes and waits for socket replies, which would
    // freeze the interface on the main thread. It works on a copy of the launcher, whose options
    // sit behind a shared pointer, so the copy is cheap.
    dispatch::onGlobal(dispatch::Qos::UserInitiated,
                       [launcher = *this, skillName] { launcher.loadSkillAndInject(skillName); });
}

// The name becomes one directory in the candidate paths, so this check must come before they are
// built: "a/b", "." or ".." would lead to a directory other than the skill's own. Dots within a
// name, as in "v1.2", are accepted.
bool SkillLauncher::isUsableName(const QString& skillName) {
    return !skillName.isEmpty() && skillName != u"." && skillName != u".." &&
           !skillName.contains(u'/');
}

// The order is the priority, as loadSkillMarkdown takes the first path it can read.
QStringList SkillLauncher::candidatePaths(const QString& skillName) const {
    const QString guide = "/" + skillName + "/SKILL.md";
    QStringList paths;
    // What the installer and the skills updater put there first: an updated skill is newer
    // than the copy the bundle shipped with.
    if (!options_->skillsDir.isEmpty())
        paths << options_->skillsDir + guide;
    // Empty base directories are left out: QDir would resolve an empty one against the working
    // directory, and an empty skillsDir above would give a path starting at the file system's
    // root.
    if (!options_->resourcesDir.isEmpty())
        paths << QDir(options_->resourcesDir).filePath("workspace-templates/skills") + guide;
    paths << options_->home +
                 "/workspace/ai/vantorix-desktop/Quorvane/Resources/workspace-templates/skills" +
                 guide;
    paths << options_->home + "/.vantorix-quorvane/workspace/skills" + guide;
    paths << options_->home + "/.vantorix/workspace/skills" + guide;
    return paths;
}

std::optional<QString> SkillLauncher::loadSkillMarkdown(const QString& skillName) const {
    for (const QString& path : candidatePaths(skillName)) {
        // A file that exists but can't be read or decoded is passed over like a missing one, so a
        // damaged updated copy still lets the bundled one serve.
        if (std::optional<QString> text = readUtf8File(path)) {
            logLine(kTag, "loaded SKILL.md from: " + path);
            return text;
        }
    }
    logLine(kTag, "SKILL.md not found for: " + skillName);
    return std::nullopt;
}

// Reads the "key: value" lines between the first two "---" lines. Text before the first is
// ignored, and without a second the reading runs to the end. From "---", "name: 'A: B'", "---",
// "name: C" comes one entry, name = "A: B". A repeated key keeps its last value.
std::map<QString, QString> SkillLauncher::parseFrontMatter(const QString& text) {
    std::map<QString, QString> values;
    bool inside = false;
    for (const QString& line : text.split(u'\n')) {
        if (trimBlanks(line) == u"---") {
            if (inside)
                break;
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        const QStringList pieces = splitOnceAtColon(line);
        // Lines without a colon, or with nothing after it, give fewer than two pieces and add no
        // entry.
        if (pieces.size() != 2)
            continue;
        // Indentation is trimmed off the key, so nested keys land in the same flat map as the
        // outer ones.
        values[trimBlanks(pieces[0])] = unquoted(trimBlanks(pieces[1]));
    }
    return values;
}

QString SkillLauncher::loadMessage(const QString& skillName, const QString& displayName,
                                   const QString& skillText) {
    // Joined with + and not with arg(), so a "%1" in the skill's own text isn't taken for a
    // placeholder. The guide goes in whole, front matter included.
    return "[SKILL_LOAD] " + skillName + "\n\n你现在已加载技能「" + displayName +
           "」。以下是该技能的完整指引，请严格按照 SKILL.md 的指示行动：\n\n---\n" + skillText +
           "\n---\n\n技能已就绪。等待用户发起第一条指令。";
}

QString SkillLauncher::welcomeText(const QString& displayName) {
    return "我想使用「" + displayName + "」技能";
}

QString SkillLauncher::welcomeScript(const QString& text) {
    // A JSON string is a JavaScript string literal: quotes, backslashes, line ends and
    // "</script>" all arrive as written.
    const std::string literal = nlohmann::json(text.toStdString())
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The return value is what injectWelcomeMessage branches on: a string names the element filled
    // or says "not_found", an object carries an error. The events are dispatched by hand because
    // setting a value from script raises none, and a page that listens for input would not notice
    // the new text. A textarea is preferred, and an editable element is tried only without one.
    return QStringLiteral(
               "(function () {\n"
               "  try {\n"
               "    var text = %1;\n"
               "    var area = document.querySelector('textarea[placeholder], textarea');\n"
               "    if (area) {\n"
               "      area.value = text;\n"
               "      area.dispatchEvent(new Event('input', { bubbles: true }));\n"
               "      area.dispatchEvent(new Event('change', { bubbles: true }));\n"
               "      area.focus();\n"
               "      return 'textarea';\n"
               "    }\n"
               "    var editable = document.querySelector('[contenteditable=\"true\"]');\n"
               "    if (editable) {\n"
               "      editable.innerText = text;\n"
               "      editable.dispatchEvent(new Event('input', { bubbles: true }));\n"
               "      editable.focus();\n"
               "      return 'contenteditable';\n"
               "    }\n"
               "    return 'not_found';\n"
               "  } catch (e) {\n"
               "    return { error: String(e) };\n"
               "  }\n"
               "})();")
        .arg(QString::fromStdString(literal));
}

void SkillLauncher::loadSkillAndInject(const QString& skillName) const {
    // An unusable name never reaches the disk; it ends in the same alert as a skill that isn't
    // installed.
    const std::optional<QString> text =
        isUsableName(skillName) ? loadSkillMarkdown(skillName) : std::nullopt;
    if (!text) {
        showNotFound(skillName);
        return;
    }
    const std::map<QString, QString> frontMatter = parseFrontMatter(*text);
    const auto name = frontMatter.find(QStringLiteral("name"));
    // Without a "name" entry in the front matter, the directory's name is shown instead.
    const QString displayName = name != frontMatter.end() ? name->second : skillName;

    // Queued before the probing, so the dashboard can appear while this thread waits for the
    // gateway.
    dispatch::onMain([options = options_] {
        if (options->dashboard.showDashboard)
            options->dashboard.showDashboard();
    });

    for (int attempt = 1; attempt <= probeAttempts; ++attempt) {
        if (isGatewayReachable())
            break;
        // No pause follows the last attempt: three attempts would make two pauses. If none
        // succeeds the work still goes on, and the socket's own opening decides.
        if (attempt < probeAttempts)
            Clock::shared().sleep(probePauseSeconds);
    }
    injectSkillViaWS(skillName, displayName, *text);
}

bool SkillLauncher::isGatewayReachable() const {
    return Reachability::httpResponds(static_cast<quint16>(options_->port), probeTimeoutSeconds,
                                      QStringLiteral("/"));
}

// Any missing or oddly shaped part of the reply gives nullopt, which the caller turns into "main".
std::optional<QString> SkillLauncher::fetchTargetSessionKey(GatewaySocket& socket) {
    const std::optional<nlohmann::json> reply =
        socket.request(QStringLiteral("sessions.list"), nlohmann::json::object(), sessionReplyMs);
    if (!reply)
        return std::nullopt;
    const auto payload = reply->find("payload");
    if (payload == reply->end() || !payload->is_object())
        return std::nullopt;
    const auto sessions = payload->find("sessions");
    if (sessions == payload->end() || !sessions->is_array())
        return std::nullopt;
    // Only the dashboard's own chat: a session of another channel is someone's Telegram or
    // WhatsApp conversation, which the guide must never reach. Without one, "main" is it.
    for (const nlohmann::json& session : *sessions) {
        if (!session.is_object())
            continue;
        const auto channel = session.find("channel");
        const auto key = session.find("sessionKey");
        // Each iterator is compared with end() before it is read. A channel that isn't a string
        // simply compares unequal, but reading a key of another type as a string would throw,
        // hence the is_string test. The first match in the reply's order is taken.
        if (channel != session.end() && *channel == "webchat" && key != session.end() &&
            key->is_string())
            return QString::fromStdString(key->get<std::string>());
    }
    return std::nullopt;
}

// Runs the exchange step by step on the calling thread: open, take the first frame, connect, find
// the session, send the guide, close. If the socket doesn't open or the connect isn't accepted, it
// returns early and no welcome text is placed.
void SkillLauncher::injectSkillViaWS(const QString& skillName, const QString& displayName,
                                     const QString& skillContent) const {
    GatewaySocket socket(options_->port);
    if (!socket.open())
        return;
    // The first frame is the gateway's challenge; whether it comes does not matter.
    (void)socket.receiveJSONMessage(firstFrameMs);

    const QString token = options_->token ? options_->token() : QString();
    const std::optional<QString> connectId =
        socket.send(QStringLiteral("connect"),
                    GatewaySocket::connectParams(GatewayClientIdentity::appOnMain(), token));
    if (!connectId) {
        socket.close();
        return;
    }
    const std::optional<nlohmann::json> connected =
        socket.waitForResponse(*connectId, connectReplyMs);
    const auto ok = connected ? connected->find("ok") : nlohmann::json::const_iterator();
    // The order of these tests matters: `ok` is only a default iterator when there is no reply, so
    // `connected` must be checked before `ok` is compared or read. Only a boolean true counts as
    // accepted; get<bool>() on another type would throw.
    if (!connected || ok == connected->end() || !ok->is_boolean() || !ok->get<bool>()) {
        logLine(kTag, "connect failed");
        socket.close();
        return;
    }

    const QString sessionKey = fetchTargetSessionKey(socket).value_or(QStringLiteral("main"));
    logLine(kTag, "target session: " + sessionKey);

    const std::optional<QString> sendId =
        socket.send(QStringLiteral("sessions.send"),
                    {{"sessionKey", sessionKey.toStdString()},
                     {"message", loadMessage(skillName, displayName, skillContent).toStdString()},
                     {"kind", "systemEvent"}});
    // Keeps the connection open until the gateway has answered or the time is up. The answer's
    // content isn't used.
    if (sendId)
        (void)socket.waitForResponse(*sendId, sessionReplyMs);
    // The socket's work ends here; waiting for the chat page needs no connection, and a page
    // that never arrives must not keep one open.
    socket.close();

    const QString welcome = welcomeText(displayName);
    // The outer step moves to the main thread, and the inner one is handed to the hook as its
    // callback. Both hold their own copies, because this function may have returned long before
    // they run.
    dispatch::onMain([launcher = *this, welcome, skillName] {
        if (!launcher.options_->dashboard.runOnChatPage)
            return;
        launcher.options_->dashboard.runOnChatPage([launcher, welcome, skillName] {
            launcher.injectWelcomeMessage(welcome, 1, welcomeAttempts, welcomeStepMs);
            logLine(kTag, "skill '" + skillName + "' injected successfully");
        });
    });
}

// Makes one attempt and, from the script's callback, schedules the next; no thread is held in
// between. Attempts count from 1, and each later call differs only in its attempt number.
void SkillLauncher::injectWelcomeMessage(const QString& text, int attempt, int limit,
                                         int stepMs) const {
    logLine(kTag, QStringLiteral("injectWelcomeMessage attempt %1/%2").arg(attempt).arg(limit));
    if (!options_->dashboard.evaluate)
        return;
    options_->dashboard.evaluate(welcomeScript(text), [launcher = *this, text, attempt, limit,
                                                       stepMs](const QVariant& result) {
        // A string other than "not_found" means the text was placed and ends the chain. An error
        // map is logged and then retried, and a result of any other type is retried without its
        // own log line.
        if (result.typeId() == QMetaType::QString) {
            const QString outcome = result.toString();
            logLine(
                kTag,
                QStringLiteral("input inject result (attempt %1): %2").arg(attempt).arg(outcome));
            if (outcome != u"not_found")
                return;
        } else if (result.typeId() == QMetaType::QVariantMap) {
            logLine(kTag, QStringLiteral("evaluateJavaScript error (attempt %1): %2")
                              .arg(attempt)
                              .arg(result.toMap().value("error").toString()));
        }
        if (attempt >= limit) {
            logLine(
                kTag,
                QStringLiteral("⚠️ failed to inject after %1 attempts, giving up").arg(limit));
            return;
        }
        // The pause grows with each attempt: a step of 500 ms and a limit of 4 give pauses of 500,
        // 1000 and 1500 ms, 3 seconds in all besides the scripts' own time.
        const int delayMs = stepMs * attempt;
        logLine(kTag, QStringLiteral("textarea not ready, will retry in %1ms (attempt %2/%3)")
                          .arg(delayMs)
                          .arg(attempt + 1)
                          .arg(limit));
        // The delay is in seconds. Dividing by 1000.0 keeps the fraction, so 500 ms is 0.5; a
        // whole-number division would make it 0.
        dispatch::onMainAfter(delayMs / 1000.0, [launcher, text, attempt, limit, stepMs] {
            launcher.injectWelcomeMessage(text, attempt + 1, limit, stepMs);
        });
    });
}

void SkillLauncher::showNotFound(const QString& skillName) const {
    const QString message = "找不到技能「" + skillName + "」，请确认已正确安装。";
    // The caller is on the background queue, so the alert is moved to the main thread with its own
    // copy of the message.
    dispatch::onMain([message] {
        Alerts::run({QStringLiteral("无法打开技能"),
                     message,
                     {QStringLiteral("好的")},
                     AlertStyle::Warning});
    });
}

} // namespace qv
