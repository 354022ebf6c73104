#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv {

// The guardian: a second gateway instance (profile "quorvane-guard", port 8799, its own
// launch agent and state folder) that watches over the main one and repairs it. The only
// component that touches the guardian instance.
class GuardianManager {
public:
    // Progress of a repair: step and message, delivered on the main thread.
    using RepairProgress = std::function<void(const QString& step, const QString& message)>;

    static constexpr int guardPort = 8799;
    static constexpr int mainPort = 8789;

    static inline const QString stepOne = QStringLiteral("阶段 1 / 3");
    static inline const QString stepTwo = QStringLiteral("阶段 2 / 3");
    static inline const QString stepThree = QStringLiteral("阶段 3 / 3");
    static inline const QString stepRepaired = QStringLiteral("✅ 修复成功");
    static inline const QString repairInstruction =
        QStringLiteral("主 vantorix（profile=quorvane，port=8789）已离线，请立即修复：1)检查进程 "
                       "2)检查端口8789占用 3)重启LaunchAgent ai.quorvane.gateway "
                       "4)检查~/.vantorix-quorvane/vantorix.json完整性");

    // Created on first use; paths fixed then from the home folder.
    static GuardianManager& shared();

    const QString guardProfile;
    const QString guardLabel;
    const QString guardPlistPath;
    const QString guardStateDir;
    const QString guardLogDir;
    const QString guardLogPath;
    const QString guardConfigPath;
    const QString mainPlistLabel;
    const QString cliPath;
    const QString guardCliPath;
    const QString guardWorkspaceDir;
    const QString legacyGuardPlistPath;

    // Copies the main configuration's models and agents' model choices into the guardian's
    // configuration, and restarts the guardian when that changed it. Blocking.
    void syncProviderConfig();

    // Lays down the guardian's folders, workspace, wrapper, configuration and launch agent;
    // loads nothing. Blocking.
    void installGuardian();
    void initGuardianWorkspace();
    void writeWrapperScript();
    static void copyDirectory(const QString& from, const QString& to, bool overwrite);
    void writeGuardianConfig();
    QString guardianPlistContent() const;
    QString wrapperScriptText() const;

    // Blocking, at least 2 s; also when no guardian was ever installed.
    void stopGuardian();
    // Blocking, at least 2.5 s: reloads the guardian's launch agent on a clean port.
    void startGuardian();

    // Starts a repair on a worker thread unless one runs; returns at once, false when it
    // refused. `onProgress` is never called for a refused trigger.
    bool triggerManualRepair(RepairProgress onProgress = {});
    // Accepts a repair when none runs (test-and-set under `lock`); the caller that got true
    // must then run performRepair, which clears the flag. For the watchdog.
    bool beginRepair();
    // The three stages on the calling thread (never the main thread); ends in tens of
    // seconds to a few minutes, with the in-progress flag cleared.
    void performRepair(const RepairProgress& onProgress);
    void reportRepairProgress(const QString& step, const QString& message,
                              const RepairProgress& onProgress) const;
    // Stage 1: true only when the script ran and exited with status 0 within its time-out.
    static constexpr double defaultRepairScriptTimeoutSeconds = 60;
    void setRepairScriptTimeout(double seconds) { repairScriptTimeoutSeconds_ = seconds; }
    bool runRepairScript(const std::function<void(const QString&)>& progress);
    // Forwards one read of the script's output as stage-1 progress.
    static void handleRepairScriptOutput(const QByteArray& chunk,
                                         const std::function<void(const QString&)>& progress);
    // Stage 2's request to the guardian instance; ends within its deadlines, never fails
    // outwards.
    void wakeMainViaGuardian();
    // Stage 3: on the main thread; a second failure while it shows adds no second alert. With
    // the port held by another user's process, the alert says so instead of "offline".
    void showRepairFailedAlert(bool portHeldByOtherUser = false);

    // The watchdog's counter and the repair flag, each read or written under `lock`.
    qint64 offlineSeconds() const;
    void setOfflineSeconds(qint64 seconds);
    bool repairInProgress() const;

    // Kills what listens on the port (never a client of it, never this process).
    static void killProcessesOnPort(int port);
    // The port a launch-agent file names, from its environment or its arguments.
    static std::optional<qint64> readLaunchAgentPort(const QString& path);
    static QString bundledNodePath();
    // Any HTTP answer within 5 s from the user's own listener on the main port; blocking.
    static bool isMainInstanceAlive();
    // Whether another user's process listens on the main port; blocking.
    static bool isMainPortHeldByOtherUser();
    static inline const QString heldByOtherUserText =
        QStringLiteral("端口 8789 被其他用户的进程占用");

    // The guardian's configuration with the main configuration's provider settings; none
    // when nothing would be copied. Pure, for the sync.
    static std::optional<nlohmann::json> withProviderSettings(nlohmann::json guardian,
                                                              const nlohmann::json& main);
    // The guardian's configuration built from the main one's.
    nlohmann::json guardianConfig(const std::optional<nlohmann::json>& main) const;

private:
    GuardianManager();
    void cleanUpConflictingAgent(bool beforeInstall);
    void restoreGuardianToken();

    mutable std::mutex lock;
    qint64 _offlineSeconds = 0;
    bool _repairInProgress = false;
    std::atomic<bool> alertPending_{false};
    std::atomic<double> repairScriptTimeoutSeconds_{defaultRepairScriptTimeoutSeconds};
};

} // namespace qv
