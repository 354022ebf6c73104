#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace qv {

class GatewaySocket;

// Opens a skill in the dashboard's chat: finds its "SKILL.md", shows the dashboard, loads the
// guide into the gateway's chat session as a system event and puts a sentence asking for the
// skill into the chat input, for the user to send. Launches are independent of each other and
// keep nothing between them; a launcher is a cheap handle, copied into each launch's work.
//
// It lives outside the dashboard's library so that a skill that cannot be found never loads
// the web engine; it reaches the dashboard through the hooks below.
class SkillLauncher {
public:
    // The dashboard as the launcher uses it; every hook runs on the main thread.
    struct DashboardHooks {
        std::function<void()> showDashboard;
        // Runs the callback once the chat page shows (at once when it already does).
        std::function<void(std::function<void()>)> runOnChatPage;
        // Evaluates a script in the dashboard's page; the callback gets its result (an
        // invalid value when the script threw or the page had none).
        std::function<void(const QString&, std::function<void(const QVariant&)>)> evaluate;
    };

    struct Options {
        int port = 0;
        std::function<QString()> token;
        QString home;
        // The bundle's resource folder, or empty when there is none.
        QString resourcesDir;
        // Where the installer and the skills updater put the skill folders.
        QString skillsDir;
        DashboardHooks dashboard;
    };

    static constexpr int probeAttempts = 16;
    static constexpr double probeTimeoutSeconds = 1.5;
    static constexpr double probePauseSeconds = 0.5;
    static constexpr int firstFrameMs = 4000;
    static constexpr int connectReplyMs = 8000;
    static constexpr int sessionReplyMs = 5000;
    static constexpr int welcomeAttempts = 8;
    static constexpr int welcomeStepMs = 300;

    // The product's launcher on the main gateway, created on first use.
    static SkillLauncher& shared();
    explicit SkillLauncher(Options options);

    // Main thread; returns at once, the launch goes on in the background.
    void launch(const QString& skillName) const;

    // The blocking part of a launch: lookup, dashboard, gateway wait, socket exchange.
    // Never on the main thread.
    void loadSkillAndInject(const QString& skillName) const;

    // A name used as one folder name: not empty, not "." or "..", no "/".
    static bool isUsableName(const QString& skillName);
    // The guide's possible paths, in the order they are tried.
    QStringList candidatePaths(const QString& skillName) const;
    // The first candidate that reads whole as UTF-8 text.
    std::optional<QString> loadSkillMarkdown(const QString& skillName) const;
    static std::map<QString, QString> parseFrontMatter(const QString& text);

    static QString loadMessage(const QString& skillName, const QString& displayName,
                               const QString& skillText);
    static QString welcomeText(const QString& displayName);
    // The page script that places `text` in the chat input; the text goes in as a JSON string.
    static QString welcomeScript(const QString& text);

    // "sessions.list" and the choice of session: the first "webchat" one (the most recently
    // active of the dashboard's chats), else none, and the caller takes "main".
    static std::optional<QString> fetchTargetSessionKey(GatewaySocket& socket);

    // The socket exchange; blocking, never on the main thread. The chat-page step and the
    // welcome text follow on the main thread after the socket is closed.
    void injectSkillViaWS(const QString& skillName, const QString& displayName,
                          const QString& skillContent) const;

    // Main thread: one attempt to place the text, with retries after step * attempt ms.
    void injectWelcomeMessage(const QString& text, int attempt, int limit, int stepMs) const;

private:
    bool isGatewayReachable() const;
    void showNotFound(const QString& skillName) const;

    // Shared by the copies each launch's queued work holds, so a launch never outlives what
    // it reads.
    std::shared_ptr<const Options> options_;
};

} // namespace qv
