#include "updates/BundleUpdater.h"

#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "runtime/GatewayManager.h"
#include "telemetry/EventTracker.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/UpdateDownload.h"
#include "updates/UpdateRecovery.h"
#include "updates/UpdateRun.h"
#include "updates/VersionChecker.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <filesystem>
#include <utility>

namespace qv {

namespace {

constexpr const char* kTag = "BundleUpdater";

// Usage events go to the tracker by their wire names.
void trackUpdateEvent(const QString& event, const std::map<QString, QString>& params) {
    QVariantMap values;
    for (const auto& [key, value] : params)
        values.insert(key, value);
    EventTracker::trackNamed(event, values);
}

// The gateway's "/healthz" answer names the version of the runtime that serves it.
bool gatewayReportsVersion(const QString& version) {
    const std::optional<QByteArray> body =
        Reachability::httpBody(Paths::mainPort, 1.0, QStringLiteral("/healthz"));
    if (!body)
        return false;
    const QJsonValue reported = QJsonDocument::fromJson(*body).object().value("version");
    return reported.isString() &&
           VersionChecker::compareVersions(reported.toString(), version) == 0;
}

} // namespace

BundleUpdater::Environment BundleUpdater::applicationEnvironment() {
    BundleUpdater::Environment e;
    e.runtimePackageDir = Paths::runtimePackageDir();
    e.stopGateway = [] {
        runLaunchctl({"launchctl", "stop", Paths::mainPlistLabel()});
        GatewayManager::shared().status.set(GatewayStatus::stopped);
    };
    e.restartGateway = [] {
        dispatch::onMain([] { GatewayManager::shared().restartGateway(false); });
    };
    e.waitForGateway = [](const QString& version, double timeoutSeconds) {
        // A time-out, not a pause: the gateway's start takes its real time in tests too. Only
        // the new runtime's own health report counts; the old process may still be answering.
        const QDeadlineTimer deadline(qint64(timeoutSeconds * 1000));
        while (!deadline.hasExpired()) {
            if (gatewayReportsVersion(version))
                return true;
            Clock::shared().sleep(0.5);
        }
        return false;
    };
    e.track = trackUpdateEvent;
    e.installedVersion = [] { return VersionChecker::installedRuntimeVersion(Paths::cliPath()); };
    return e;
}

BundleUpdater& BundleUpdater::shared() {
    static BundleUpdater* const instance = new BundleUpdater(applicationEnvironment());
    return *instance;
}

BundleUpdater::BundleUpdater(Environment environment) : environment_(std::move(environment)) {}

void BundleUpdater::track(const QString& event, const Params& params) {
    if (environment_.track)
        environment_.track(event, params);
}

void BundleUpdater::setFailed(const QString& version, const QString& reason) {
    logLine(kTag, "update failed: " + reason);
    state.set(UpdateState::failedWith(reason));
    if (!version.isEmpty())
        track("update_failed", {{"version", version}, {"type", "bundle"}, {"reason", reason}});
}

bool BundleUpdater::performUpdate(const VersionInfo& offer, std::function<void()> done) {
    return startUpdateRun(
        running_, kTag, "a runtime update", [this, offer] { performUpdateBlocking(offer); },
        std::move(done));
}

void BundleUpdater::reached(const QString& step) {
    if (environment_.reachedStep)
        environment_.reachedStep(step);
}

void BundleUpdater::performUpdateBlocking(const VersionInfo& offer) {
    const QString version = offer.version;
    progress.set(0.0);
    state.set({UpdatePhase::downloading, {}});
    track("update_download_start", {{"version", version}, {"type", "bundle"}});

    // Everything of this run lives in one hidden folder beside the package: the download, the
    // unpacked package and, once swapped, the old one; the swap is then a rename on one file
    // system, a bad archive never touches the running gateway, and whatever a kill leaves is
    // found and mended at the next start.
    const QString packageDir = environment_.runtimePackageDir;
    const QString parent = QFileInfo(packageDir).absolutePath();
    QDir().mkpath(parent);
    PrivateWorkDir staging(parent, UpdateRecovery::runtimeStagingPrefix);
    if (!staging.isValid())
        return setFailed(version, UpdateDownload::downloadFailedPrefix + "no private folder");
    const QString archive = staging.filePath("bundle.tar.gz");
    bool downloading = false;
    if (auto failure = UpdateDownload::fetchVerified(offer, archive, [&](double fraction) {
            progress.set(fraction * 0.55);
            if (!std::exchange(downloading, true))
                reached("downloading");
        }))
        return setFailed(version, *failure);
    reached("verified");

    state.set({UpdatePhase::installing, {}});
    progress.set(0.55);
    track("update_install_start", {{"version", version}, {"type", "bundle"}});

    const QString fresh = staging.filePath("package");
    QDir().mkpath(fresh);
    if (auto failure = ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archive, fresh))
        return setFailed(version, *failure);
    if (!QFileInfo(fresh + "/" + entryModule).isFile())
        return setFailed(version, "解压失败：the archive holds no " + entryModule);
    QFile::remove(archive);
    // Each step is in the journal before it begins: the next start undoes a swap whose check
    // never passed.
    UpdateRecovery::Journal journal{version, UpdateRecovery::Step::verified};
    auto begin = [&](UpdateRecovery::Step step) {
        journal.step = step;
        return UpdateRecovery::writeJournal(staging.path(), journal);
    };
    if (!begin(UpdateRecovery::Step::verified))
        return setFailed(version, "创建目录失败：cannot write the update journal");
    reached("unpacked");

    if (environment_.stopGateway)
        environment_.stopGateway();
    Clock::shared().sleep(1.0);
    reached("stopped");

    const QString previous = staging.filePath("previous");
    const bool hadPackage = QFileInfo::exists(packageDir);
    QString error;
    if (!begin(UpdateRecovery::Step::parked) ||
        (hadPackage && !UpdateRecovery::renameSynced(packageDir, previous, &error))) {
        if (environment_.restartGateway)
            environment_.restartGateway();
        return setFailed(version,
                         "清理旧版本失败：" +
                             (error.isEmpty() ? "cannot write the update journal" : error));
    }
    reached("parked");
    auto restore = [&](const QString& reason) {
        if (environment_.stopGateway)
            environment_.stopGateway();
        QString why;
        if (QFileInfo::exists(packageDir))
            UpdateRecovery::renameSynced(packageDir, staging.filePath("broken"), &why);
        reached("restoring");
        if (hadPackage && !UpdateRecovery::renameSynced(previous, packageDir, &why)) {
            // The only copy of the old runtime stays parked for the next start to put back.
            logLine(kTag, "cannot put the previous runtime back: " + why);
            staging.release();
        }
        if (environment_.restartGateway)
            environment_.restartGateway();
        setFailed(version, reason);
    };
    if (!begin(UpdateRecovery::Step::inPlace))
        return restore("创建目录失败：cannot write the update journal");
    if (!UpdateRecovery::renameSynced(fresh, packageDir, &error))
        return restore("创建目录失败：" + error);
    reached("inPlace");
    progress.set(0.75);

    state.set({UpdatePhase::restarting, {}});
    progress.set(0.8);
    if (environment_.restartGateway)
        environment_.restartGateway();
    reached("checking");
    const bool answered =
        environment_.waitForGateway && environment_.waitForGateway(version, gatewayWaitSeconds);
    const std::optional<QString> running =
        environment_.installedVersion ? environment_.installedVersion() : std::nullopt;
    // A runtime that does not come up, or not as the offered version, is not an update.
    if (!answered || !running || VersionChecker::compareVersions(*running, version) != 0)
        return restore("网关未能以新版本启动，已恢复旧版本");
    if (!begin(UpdateRecovery::Step::passed))
        return restore("创建目录失败：cannot write the update journal");
    reached("passed");

    // The old package first: the journal, removed last, keeps saying the check passed.
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(previous).toStdString(), ignored);
    reached("cleaning");
    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
}

} // namespace qv
