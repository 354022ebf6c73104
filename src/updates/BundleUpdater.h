#pragma once

#include "platform/Observable.h"
#include "updates/UpdateState.h"
#include "updates/VersionInfo.h"

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <optional>

namespace qv {

// Replaces the installed runtime package with an offered bundle: verified download, screened
// unpacking into a staging folder beside the package, a swap by rename with the gateway
// stopped, and the old package put back (and the gateway restarted) when anything fails,
// including a gateway that does not come back with the new version. A journal in the staging
// folder lets the next start undo a swap that a kill cut short (UpdateRecovery).
class BundleUpdater {
public:
    using Params = std::map<QString, QString>;

    // What the updater drives; the shared instance uses the app's components.
    struct Environment {
        QString runtimePackageDir;
        // Blocking; stops the main gateway's agent.
        std::function<void()> stopGateway;
        // Returns at once; the restart runs in the background.
        std::function<void()> restartGateway;
        // Blocking: whether the gateway answered, as `version`, within the time-out.
        std::function<bool(const QString& version, double timeoutSeconds)> waitForGateway;
        // Blocking: the installed runtime's version, as its "--version" tells it.
        std::function<std::optional<QString>()> installedVersion;
        std::function<void(const QString& event, const Params& params)> track;
        // Tests: told each named step as the run reaches it ("downloading", "verified",
        // "unpacked", "stopped", "parked", "inPlace", "checking", "passed", "cleaning",
        // and "restoring" while a failed swap is undone).
        std::function<void(const QString& step)> reachedStep;
    };

    static inline const QString entryModule = QStringLiteral("vantorix.mjs");
    static constexpr double gatewayWaitSeconds = 10;

    static BundleUpdater& shared();
    // The application's components and the profile's runtime, as the shared instance has them.
    static Environment applicationEnvironment();
    explicit BundleUpdater(Environment environment);

    Observable<double> progress{0.0};
    Observable<UpdateState> state{UpdateState{}};

    // Runs off the main thread and calls `done` on the main thread after `done` or `failed`.
    // A second run while one is under way is refused (false; `done` is not called).
    bool performUpdate(const VersionInfo& offer, std::function<void()> done = {});
    void performUpdateBlocking(const VersionInfo& offer);

private:
    void setFailed(const QString& version, const QString& reason);
    void track(const QString& event, const Params& params);
    void reached(const QString& step);

    Environment environment_;
    std::atomic<bool> running_{false};
};

} // namespace qv
