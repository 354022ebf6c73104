#include "updates/AppUpdater.h"

#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"
#include "telemetry/EventTracker.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/UpdateDownload.h"
#include "updates/UpdateRun.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <csignal>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kTag = "AppUpdater";

// Usage events go to the tracker by their wire names.
void trackUpdateEvent(const QString& event, const std::map<QString, QString>& params) {
    QVariantMap values;
    for (const auto& [key, value] : params)
        values.insert(key, value);
    EventTracker::trackNamed(event, values);
}

AppUpdater::Environment productionEnvironment() {
    AppUpdater::Environment e;
    e.bundlePath = Bundle::bundlePath();
    e.updateMarkerPath = CLIInstaller::updateMarkerPath;
    e.failureRecordPath = AppUpdater::defaultFailureRecordPath();
    e.processId = QCoreApplication::applicationPid();
    e.startScript = [](const QString& script, const QStringList& arguments) {
        return ProcessRunner::startDetached(ToolPaths::path(Tool::Bash),
                                            QStringList{script} + arguments);
    };
    e.track = trackUpdateEvent;
    // The ordinary quit, the same road as a termination request from the session.
    e.quit = [] { ::kill(::getpid(), SIGTERM); };
    return e;
}

} // namespace

AppUpdater& AppUpdater::shared() {
    static AppUpdater* const instance = new AppUpdater(productionEnvironment());
    return *instance;
}

AppUpdater::AppUpdater(Environment environment) : environment_(std::move(environment)) {}

QString AppUpdater::defaultFailureRecordPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + "/.local/state";
    return state + "/Quorvane/update-failed";
}

QString AppUpdater::takeFailureRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.read(4096)).trimmed();
    file.close();
    QFile::remove(path);
    return text.isEmpty() ? QStringLiteral("the application update did not complete") : text;
}

QByteArray AppUpdater::updaterScript() {
    return R"SCRIPT(#!/bin/bash
# Swaps the application bundle once the old process has ended; on failure the old bundle is
# put back, started again, and a record is left for it to report.
APP_PATH="$1"
TMP_APP="$2"
OLD_PID="$3"
RECORD="$4"
WORK="$(dirname "$TMP_APP")"
fail() {
  mkdir -p "$(dirname "$RECORD")" && printf '%s\n' "$1" > "$RECORD"
  [ -x "$APP_PATH/Contents/MacOS/Quorvane" ] && setsid "$APP_PATH/Contents/MacOS/Quorvane" </dev/null >/dev/null 2>&1 &
  rm -rf "$WORK"
  exit 1
}
case "$OLD_PID" in ''|*[!0-9]*|0|1) fail "no process id to wait for; the update was not installed" ;; esac
for _ in $(seq 1 1200); do
  kill -0 "$OLD_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$OLD_PID" 2>/dev/null && fail "the application did not quit; the update was not installed"
BACKUP="$WORK/previous.app"
mv "$APP_PATH" "$BACKUP" || fail "the old application could not be moved aside"
if ! mv "$TMP_APP" "$APP_PATH"; then
  rm -rf "$APP_PATH"
  mv "$BACKUP" "$APP_PATH"
  fail "the new application could not be moved into place; the old one was restored"
fi
if [ ! -x "$APP_PATH/Contents/MacOS/Quorvane" ]; then
  rm -rf "$APP_PATH"
  mv "$BACKUP" "$APP_PATH"
  fail "the new application has no executable; the old one was restored"
fi
setsid "$APP_PATH/Contents/MacOS/Quorvane" </dev/null >/dev/null 2>&1 &
rm -rf "$WORK"
)SCRIPT";
}

void AppUpdater::setFailed(const QString& version, const QString& reason) {
    logLine(kTag, "update failed: " + reason);
    state.set(UpdateState::failedWith(reason));
    if (!version.isEmpty() && environment_.track)
        environment_.track("update_failed",
                           {{"version", version}, {"type", "app"}, {"reason", reason}});
}

bool AppUpdater::performUpdate(const VersionInfo& offer, std::function<void()> done) {
    return startUpdateRun(
        running_, kTag, "an application update", [this, offer] { performUpdateBlocking(offer); },
        std::move(done));
}

void AppUpdater::performUpdateBlocking(const VersionInfo& offer) {
    const QString version = offer.version;
    progress.set(0.0);
    state.set({UpdatePhase::downloading, {}});
    if (environment_.track)
        environment_.track("update_download_start", {{"version", version}, {"type", "app"}});
    if (environment_.bundlePath.isEmpty())
        return setFailed(version, "移动 app 失败：the application does not run from a bundle");

    // Next to the bundle, so that the swap is a rename on one file system.
    PrivateWorkDir work(QFileInfo(environment_.bundlePath).absolutePath(), ".quorvane-update");
    if (!work.isValid())
        return setFailed(version, UpdateDownload::downloadFailedPrefix + "no private folder");
    const QString archive = work.filePath("quorvane-app-update.zip");
    if (auto failure = UpdateDownload::fetchVerified(
            offer, archive, [this](double fraction) { progress.set(fraction * 0.55); }))
        return setFailed(version, *failure);

    state.set({UpdatePhase::installing, {}});
    progress.set(0.6);
    if (environment_.track)
        environment_.track("update_install_start", {{"version", version}, {"type", "app"}});
    const QString unpacked = work.filePath("unpacked");
    QDir().mkpath(unpacked);
    if (auto failure = ArchiveUnpacker::unpack(ArchiveUnpacker::Format::zip, archive, unpacked))
        return setFailed(version, *failure);
    const QFileInfo staged(unpacked + "/" + bundleName);
    if (!staged.isDir() || staged.isSymLink() ||
        !QFileInfo(staged.filePath() + "/Contents/MacOS/Quorvane").isFile())
        return setFailed(version, "解压后未找到 Quorvane.app");
    const QString tmpApp = work.filePath("Quorvane-update.app");
    if (!QDir().rename(staged.filePath(), tmpApp))
        return setFailed(version, "移动 app 失败：" + tmpApp);
    QFile::remove(archive);
    progress.set(0.8);

    const QString script = work.filePath("quorvane-updater.sh");
    if (!writeFileAtomically(script, updaterScript(), mode_t(0700)))
        return setFailed(version, "写入更新脚本失败：" + script);
    progress.set(0.95);

    if (!environment_.startScript ||
        !environment_.startScript(script, {environment_.bundlePath, tmpApp,
                                           QString::number(environment_.processId),
                                           environment_.failureRecordPath}))
        return setFailed(version, "启动更新脚本失败：bash");
    // The script owns the folder from here on and removes it when it is done.
    work.release();
    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
    if (!writeFileAtomically(environment_.updateMarkerPath, version.toUtf8()))
        logLine(kTag, "cannot write the update marker");
    dispatch::onMain([quit = environment_.quit] {
        if (quit)
            quit();
    });
}

} // namespace qv
