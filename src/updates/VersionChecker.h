#pragma once

#include "platform/Observable.h"
#include "updates/VersionInfo.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

// The application's one update checker: fetches the version manifest, builds the offers for
// the application, the runtime bundle and the skills, publishes them, tells the menu about
// them and asks the user; an accepted offer goes to its progress panel, a skills offer to a
// silent update.
class VersionChecker : public QObject {
    Q_OBJECT
public:
    static inline const QString updateAvailableNotification =
        QStringLiteral("ai.quorvane.updateAvailable");
    static inline const QString updateBadgeHideNotification =
        QStringLiteral("ai.quorvane.updateBadgeHide");
    static constexpr double checkInterval = 14'400;
    static constexpr double fetchTimeoutSeconds = 15;
    static constexpr double versionQueryTimeoutSeconds = 10;

    // What the checker reads and starts; the shared instance uses the app's components.
    struct Environment {
        QString versionURL;
        std::function<QString()> runningAppVersion;
        // Blocking; called off the main thread.
        std::function<std::optional<QString>()> installedRuntimeVersion;
        std::function<std::optional<QString>()> installedSkillsVersion;
        std::function<bool()> isAppleSilicon;
        std::function<bool()> isDashboardVisible;
        std::function<void(const QString& title, const VersionInfo&)> showBundleUpdateProgress;
        std::function<void(const QString& title, const VersionInfo&)> showAppUpdateProgress;
        std::function<void(const VersionInfo&)> startSilentSkillsUpdate;
        // Raises the update alert that is open, over whatever was brought forward since.
        std::function<void()> bringOpenAlertForward;
    };

    static VersionChecker& shared();
    explicit VersionChecker(Environment environment);
    ~VersionChecker() override;

    Observable<std::optional<VersionInfo>> bundleUpdateAvailable{std::nullopt};
    Observable<std::optional<VersionInfo>> appUpdateAvailable{std::nullopt};
    Observable<std::optional<VersionInfo>> skillsUpdateAvailable{std::nullopt};

    // Main thread. The automatic check: returns at once, failures are silent.
    void checkForUpdates();
    void startPeriodicCheck();
    bool hasPeriodicCheck() const { return timer_ != nullptr; }
    // Main thread. `completion` runs exactly once on the main thread: whether an update was
    // offered, and, when the manifest could not be read, why (empty when the check was made).
    using ManualCompletion = std::function<void(bool found, const QString& failure)>;
    void checkForUpdatesManually(ManualCompletion completion);
    void showAvailableUpdate();
    // Main thread. When an update alert is open, brings it to the front and returns true.
    bool bringOpenAlertForward();

    static int compareVersions(const QString& a, const QString& b);
    static bool isAppleSilicon();
    static bool isAppleSilicon(const QString& unameMachine);
    static std::optional<VersionInfo> appUpdateInfo(const std::optional<ManifestEntry>& entry,
                                                    const QString& runningVersion);
    static std::optional<VersionInfo> bundleUpdateInfo(const std::optional<ManifestEntry>& entry,
                                                       const std::optional<QString>& installed);
    static std::optional<VersionInfo>
    skillsUpdateInfo(const std::optional<ManifestEntry>& entry,
                     const std::optional<QString>& installedStamp);
    // Runs the runtime's "--version" with a time-out; blocking, never on the main thread.
    static std::optional<QString> installedRuntimeVersion(const QString& cliPath);
    static std::optional<QString> versionFromVersionOutput(const QByteArray& output);
    // Blocking fetch of the manifest; none on any failure.
    static std::optional<VersionLatestResponse> fetchLatest(const QString& versionURL);
    // The same, with the reason a fetch failed: an error status ("HTTP 404", whatever the
    // body), a transfer error, a reply past its size or past fetchTimeoutSeconds for the whole
    // request, a body that is not a manifest or names no version.
    struct FetchResult {
        std::optional<VersionLatestResponse> manifest;
        QString failure;
    };
    static FetchResult fetchLatestWithReason(const QString& versionURL);
    static bool isDashboardWindowVisible();

private:
    struct Offers {
        std::optional<VersionInfo> app;
        std::optional<VersionInfo> bundle;
        std::optional<VersionInfo> skills;
    };
    enum class Mode { automatic, manual };

    void runCheck(Mode mode, ManualCompletion completion);
    Offers buildOffers(const VersionLatestResponse& manifest) const;
    // Publishes the offers and acts on the first by priority; returns whether any was offered.
    bool handleLatest(const Offers& offers, Mode mode);
    void presentAppUpdate(const VersionInfo& offer);
    void presentBundleUpdate(const VersionInfo& offer);
    void showUpdateAlert(const VersionInfo& offer, UpdateKind kind);
    // Runs the alert unless another update alert is open; none when it did not run.
    std::optional<int> runUpdateAlert(const QString& message, const QString& informative,
                                      const QStringList& buttons);
    void postUpdateAvailable(const VersionInfo& offer, UpdateKind kind);
    void accept(const VersionInfo& offer, UpdateKind kind);

    Environment environment_;
    std::unique_ptr<QTimer> timer_;
    bool alertOpen_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace qv
