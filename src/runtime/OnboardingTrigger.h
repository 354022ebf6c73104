#pragma once

#include <QString>

namespace qv {

// Starts the agent's onboarding conversation once: while the main workspace holds the
// "onboarding_pending" flag and no chat channel is configured, it waits for the main
// gateway's health check and then runs a small Node.js client that sends the opening
// message to the agent's main session.
class OnboardingTrigger {
public:
    // Where a run reads and writes; the app's own values by default, tests use their own.
    struct Setup {
        QString flagPath;
        QString configPath;
        // The trigger's log in the shared temporary folder, used only while it is a private
        // file of this user's; else the fallback, under the user's own state folder.
        QString logPath;
        QString fallbackLogPath;
        QString token;
        QString nodePath;
        int port = 8789;
        int healthAttempts = 60;
        double scriptTimeoutSeconds = 60; // the script gives up after 15 s on its own
    };

    static Setup defaultSetup();

    // Runs the whole sequence on the calling thread (never the main thread); never fails.
    static void triggerAsync();
    static void run(const Setup& setup);

    static void log(const QString& message, const QString& logPath,
                    const QString& fallbackPath = {});
    // Whether the main configuration names a chat channel: the older keys, and the ones the
    // application's own binding flows write (otherwise onboarding restarts after a binding).
    static bool hasChannelConfig(const QString& configPath);
    static bool isGatewayHealthy(int port);
    static QString makeTriggerScript(const QString& token, int port);
    static QString nodePath();
};

} // namespace qv
