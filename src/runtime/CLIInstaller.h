#pragma once

#include "platform/Observable.h"
#include "runtime/InstallError.h"
#include "runtime/RuntimeLayout.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace qv {

// What the install sequence asks of other components. Each may be empty: the step then sets
// its text and progress and does nothing else.
struct InstallHooks {
    std::function<void()> stopOldGateway;           // step 1, on a worker thread
    std::function<StepResult()> installLaunchAgent; // step 9, main thread
    std::function<void()> installGuardian; // step 10, on a worker thread; install then start
    std::function<void()> restartGateway;  // step 11, main thread; returns at once
    // After the restart, on a worker thread: blocks until the main gateway answers or its
    // wait is over, and tells why not (the gateway's own last words) when it never did.
    std::function<std::optional<QString>()> gatewayFailure;
    // After a successful run that followed an app update, with the updated version.
    std::function<void(const QString& version)> reportUpdateComplete;

    // The app's own components.
    static InstallHooks system(const RuntimeLayout& layout);
};

// The outcome of the configuration script: the URL to sign in at (the gateway root when the
// script named none) and, for a first run only, why the script failed.
struct InitConfigResult {
    QUrl loginUrl;
    std::optional<QString> error;
};

// Brings the gateway runtime to a working state in one run and publishes its progress for
// the install window. Published values change on the main thread only.
class CLIInstaller {
public:
    static inline const QString updateMarkerPath = QStringLiteral("/tmp/quorvane-update-marker");
    // The marker both its writer (the application update) and its reader (the install) use:
    // QUORVANE_UPDATE_MARKER when set, so tests and benchmarks never touch the machine's.
    static QString currentUpdateMarkerPath();
    // Unloading waits for the gateway to stop; past this the tool has hung.
    static constexpr double launchctlTimeoutSeconds = 120;
    // A script or tool that runs longer than this has hung; its step fails. For the
    // unpacking it bounds the whole step, retries included.
    static constexpr double defaultScriptTimeoutSeconds = 300;
    // How long the end of an install waits for the restarted gateway to answer.
    static constexpr double gatewayWaitSeconds = 30;

    // The app's installation, with the app's components.
    CLIInstaller();
    CLIInstaller(RuntimeLayout layout, InstallHooks hooks);

    // Published; copies of an Observable share its value.
    Observable<double> progress{0.0};
    Observable<QString> stepMessage{QString()};
    Observable<bool> isFinished{false};
    Observable<std::optional<QString>> errorMessage{std::nullopt};
    Observable<std::optional<QUrl>> loginUrl{std::nullopt};

    // Call on the main thread; returns at once. The run continues if this object goes away;
    // `completion` runs on the main thread when it has ended, successful or not.
    void install(std::function<void()> completion = {});

    void setScriptTimeout(double seconds) { scriptTimeoutSeconds_ = seconds; }
    const RuntimeLayout& layout() const { return layout_; }

    // Blocking operations; never on the main thread.
    StepResult extractBundle() const;
    StepResult extractBundleOnce() const;
    InitConfigResult initConfig(bool isFirstRun) const;

    // Stateless steps, also used outside an install.
    static bool needsInstall();
    static bool needsInstall(const RuntimeLayout& layout);
    static QString nodePath(const RuntimeLayout& layout);
    static StepResult createDirectories(const RuntimeLayout& layout);
    // Creates `dir` (and missing parents) for the owner only, or takes group and other
    // access away from an existing one.
    static StepResult createPrivateDirectory(const QString& dir);
    static QString cliWrapperText(const RuntimeLayout& layout);
    static StepResult writeCLIWrapper(const RuntimeLayout& layout);
    static void writeVersionFile(const RuntimeLayout& layout);
    static std::optional<QString> installedVersion(const RuntimeLayout& layout);
    // Blocking: waits (probing once a second) until the gateway on `port` answers, and says
    // why not when it has not within `waitSeconds`: the last error line of its error log, or
    // that nothing answers.
    static std::optional<QString> gatewayFailure(const RuntimeLayout& layout, quint16 port,
                                                 double waitSeconds = gatewayWaitSeconds);
    // Blocks for at least 2.5 s.
    static void stopOldGateway(const RuntimeLayout& layout, int port,
                               double launchctlTimeout = launchctlTimeoutSeconds);
    static void installExtensionsBundle(const RuntimeLayout& layout, double timeoutSeconds);
    static void configureAllExtensions(const RuntimeLayout& layout);

    // Pieces with rules of their own.
    static StepResult extractBundleOnce(const RuntimeLayout& layout, double timeoutSeconds);
    static StepResult extractBundle(const RuntimeLayout& layout, double timeoutSeconds);
    static InitConfigResult initConfig(const RuntimeLayout& layout, bool isFirstRun,
                                       double timeoutSeconds);
    static std::optional<QUrl> parseInitConfigOutput(int exitCode, const QByteArray& output);
    // The update marker's trimmed text, when it is a regular file of this user; removed
    // in any case.
    static std::optional<QString> consumeUpdateMarker(const QString& path);

private:
    RuntimeLayout layout_;
    InstallHooks hooks_;
    double scriptTimeoutSeconds_ = defaultScriptTimeoutSeconds;
};

} // namespace qv
