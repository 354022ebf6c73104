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
#include "updates/UpdateRun.h"
#include "updates/VersionChecker.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <cstring>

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

bool renamePath(const QString& from, const QString& to, QString* error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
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

BundleUpdater::Environment productionEnvironment() {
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

} // namespace

BundleUpdater& BundleUpdater::shared() {
    static BundleUpdater* const instance = new BundleUpdater(productionEnvironment());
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

void BundleUpdater::performUpdateBlocking(const VersionInfo& offer) {
    const QString version = offer.version;
    progress.set(0.0);
    state.set({UpdatePhase::downloading, {}});
    track("update_download_start", {{"version", version}, {"type", "bundle"}});

    const PrivateWorkDir download;
    if (!download.isValid())
        return setFailed(version, UpdateDownload::downloadFailedPrefix + "no private folder");
    const QString archive = download.filePath("bundle.tar.gz");
    if (auto failure = UpdateDownload::fetchVerified(
            offer, archive, [this](double fraction) { progress.set(fraction * 0.55); }))
        return setFailed(version, *failure);

    state.set({UpdatePhase::installing, {}});
    progress.set(0.55);
    track("update_install_start", {{"version", version}, {"type", "bundle"}});

    // Unpacked and checked beside the package, so the swap is a rename on one file system
    // and a bad archive never touches the running gateway.
    const QString packageDir = environment_.runtimePackageDir;
    const QString parent = QFileInfo(packageDir).absolutePath();
    QDir().mkpath(parent);
    const PrivateWorkDir staging(parent, ".vantorix-update");
    if (!staging.isValid())
        return setFailed(version, "创建目录失败：" + parent);
    const QString fresh = staging.filePath("package");
    QDir().mkpath(fresh);
    if (auto failure = ArchiveUnpacker::unpack(ArchiveUnpacker::Format::tarGz, archive, fresh))
        return setFailed(version, *failure);
    if (!QFileInfo(fresh + "/" + entryModule).isFile())
        return setFailed(version, "解压失败：the archive holds no " + entryModule);

    if (environment_.stopGateway)
        environment_.stopGateway();
    Clock::shared().sleep(1.0);

    const QString previous = staging.filePath("previous");
    const bool hadPackage = QFileInfo::exists(packageDir);
    QString error;
    if (hadPackage && !renamePath(packageDir, previous, &error)) {
        if (environment_.restartGateway)
            environment_.restartGateway();
        return setFailed(version, "清理旧版本失败：" + error);
    }
    auto restore = [&](const QString& reason) {
        if (environment_.stopGateway)
            environment_.stopGateway();
        QString ignored;
        if (QFileInfo::exists(packageDir))
            renamePath(packageDir, staging.filePath("broken"), &ignored);
        if (hadPackage && !renamePath(previous, packageDir, &ignored))
            logLine(kTag, "cannot put the previous runtime back: " + ignored);
        if (environment_.restartGateway)
            environment_.restartGateway();
        setFailed(version, reason);
    };
    if (!renamePath(fresh, packageDir, &error))
        return restore("创建目录失败：" + error);
    progress.set(0.75);

    state.set({UpdatePhase::restarting, {}});
    progress.set(0.8);
    if (environment_.restartGateway)
        environment_.restartGateway();
    const bool answered =
        environment_.waitForGateway && environment_.waitForGateway(version, gatewayWaitSeconds);
    const std::optional<QString> running =
        environment_.installedVersion ? environment_.installedVersion() : std::nullopt;
    // A runtime that does not come up, or not as the offered version, is not an update.
    if (!answered || !running || VersionChecker::compareVersions(*running, version) != 0)
        return restore("网关未能以新版本启动，已恢复旧版本");

    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
}

} // namespace qv
