/*
 * Updates the application in two halves, because a running process cannot wait for its own end.
 * The first half runs here: it downloads, unpacks and checks the new bundle in a locked staging
 * folder beside the old one, then writes the journal and the swap script there. Once the script
 * has started, the folder and its lock pass to it and this process is asked to quit. The script
 * waits for that, swaps the bundles and starts whichever one stands at the bundle path. Failures
 * before the handover go through setFailed(); later ones reach the next start as a record file.
 */
#include "updates/AppUpdater.h"

#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Dispatch.h"
#include "platform/FolderLock.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"
#include "telemetry/EventTracker.h"
#include "updates/AppSwapRecovery.h"
#include "updates/AppUpdateJournal.h"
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

} // namespace

AppUpdater::Environment AppUpdater::productionEnvironment() {
    AppUpdater::Environment e;
    e.bundlePath = Bundle::bundlePath();
    e.updateMarkerPath = CLIInstaller::currentUpdateMarkerPath();
    e.exchangeToolPath = Bundle::executableDir() + "/bundle-exchange";
    e.failureRecordPath = AppUpdater::defaultFailureRecordPath();
    e.processId = QCoreApplication::applicationPid();
    // Bash gets the script's path as its first argument, so the list that follows arrives in the
    // script as $1, $2 and so on.
    e.startScript = [](const QString& script, const QStringList& arguments) {
        return ProcessRunner::startDetached(ToolPaths::path(Tool::Bash),
                                            QStringList{script} + arguments);
    };
    e.track = trackUpdateEvent;
    // The ordinary quit, the same road as a termination request from the session.
    e.quit = [] { ::kill(::getpid(), SIGTERM); };
    return e;
}

// Created on first use and never deleted, so it stays valid for work still running while the
// process shuts down.
AppUpdater& AppUpdater::shared() {
    static AppUpdater* const instance = new AppUpdater(productionEnvironment());
    return *instance;
}

AppUpdater::AppUpdater(Environment environment) : environment_(std::move(environment)) {}

// An empty XDG_STATE_HOME counts as unset: with the home folder /home/me the record is
// /home/me/.local/state/Quorvane/update-failed.
QString AppUpdater::defaultFailureRecordPath() {
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + "/.local/state";
    return state + "/Quorvane/update-failed";
}

// Reads at most 4096 bytes and removes the file, so a failure is reported once. A record that is
// blank after trimming still gives a general sentence, as an empty result means that there was no
// record.
QString AppUpdater::takeFailureRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.read(4096)).trimmed();
    file.close();
    QFile::remove(path);
    return text.isEmpty() ? QStringLiteral("the application update did not complete") : text;
}

// The script takes its working folder from the staged bundle's parent, and finds the journal and
// the exchange tool there. It waits up to 30 seconds for the folder's lock, then 1200 rounds of
// 0.1 seconds, about two minutes, for the old process to end. Exchange status 0 means swapped, 1,
// 2 and 4 give up, and anything else, such as 127 for a missing tool, falls back to two renames.
// fail() deletes the whole folder, so the old bundle must be out of it before fail() is called.
// launch() closes descriptor 9 so that the started application does not inherit the lock.
QByteArray AppUpdater::updaterScript() {
    return R"SCRIPT(#!/bin/bash
# Swaps the application bundle once the old process has ended: the two bundles trade places in
# one step (two renames where the file system refuses that). The journal beside the staged
# bundle gets a synced line before each step, so the next start can finish or undo a swap that
# was cut short. On failure the old bundle is put back, started again, and a record is left.
APP_PATH="$1"
TMP_APP="$2"
OLD_PID="$3"
RECORD="$4"
MARKER="$5"
VERSION="$6"
WORK="$(dirname "$TMP_APP")"
JOURNAL="$WORK/journal"
EXCHANGE="$WORK/bundle-exchange"
EXE="Contents/MacOS/Quorvane"
step() { printf 'step=%s\n' "$1" >>"$JOURNAL" && sync "$JOURNAL"; }
# A rename, then both folders synced, so that what the journal says next is never on disk
# before the rename it follows.
move() {
  mv -- "$1" "$2" || return 1
  sync -- "$(dirname -- "$1")" "$(dirname -- "$2")" 2>/dev/null
  return 0
}
launch() {
  if [ -x "$APP_PATH/$EXE" ]; then setsid "$APP_PATH/$EXE" </dev/null >/dev/null 2>&1 9<&- & fi
}
fail() {
  mkdir -p "$(dirname "$RECORD")" && printf '%s\n' "$1" >"$RECORD"
  step undone
  rm -rf "$WORK"
  launch
  exit 1
}
# Taken over from the application, which still runs: a start of another copy leaves the folder
# alone while the lock is held.
exec 9<"$WORK" && flock -w 30 9 || fail "the update folder is in use; the update was not installed"
case "$OLD_PID" in ''|*[!0-9]*|0|1) fail "no process id to wait for; the update was not installed" ;; esac
for _ in $(seq 1 1200); do
  kill -0 "$OLD_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$OLD_PID" 2>/dev/null && fail "the application did not quit; the update was not installed"
step swapping
"$EXCHANGE" "$APP_PATH" "$TMP_APP" 2>/dev/null
case $? in
0) OLD_APP="$TMP_APP" ;;
4)
  # Not a file system without the step: the two folders cannot trade places at all (overlay
  # file systems answer so for a folder of a lower layer), and a rename would copy.
  fail "the file system cannot move the application folder in place (renameat2: EXDEV, a folder of another layer or device); the old application was kept" ;;
1|2) fail "the new application could not be moved into place; the old one was kept" ;;
*)
  # The file system refuses the one-step swap (or the tool is missing): two renames.
  OLD_APP="$WORK/previous.app"
  move "$APP_PATH" "$OLD_APP" || fail "the old application could not be moved aside"
  if ! move "$TMP_APP" "$APP_PATH"; then
    move "$OLD_APP" "$APP_PATH"
    fail "the new application could not be moved into place; the old one was restored"
  fi
  ;;
esac
step swapped
if [ ! -x "$APP_PATH/$EXE" ]; then
  step restoring
  if ! "$EXCHANGE" "$APP_PATH" "$OLD_APP" 2>/dev/null; then
    move "$APP_PATH" "$WORK/rejected.app" && move "$OLD_APP" "$APP_PATH"
  fi
  fail "the new application has no executable; the old one was restored"
fi
if [ -n "$MARKER" ]; then
  # Only now that the new application stands: its first start reports the update.
  TMP_MARKER="$(mktemp "$(dirname "$MARKER")/.$(basename "$MARKER").XXXXXX")" &&
    printf '%s' "$VERSION" >"$TMP_MARKER" && sync "$TMP_MARKER" && mv -f "$TMP_MARKER" "$MARKER" ||
    rm -f "$TMP_MARKER"
fi
step complete
rm -rf "$WORK"
launch
)SCRIPT";
}

// An empty version leaves out only the usage event; the log line and the failed state are set
// regardless.
void AppUpdater::setFailed(const QString& version, const QString& reason) {
    logLine(kTag, "update failed: " + reason);
    state.set(UpdateState::failedWith(reason));
    if (!version.isEmpty() && environment_.track)
        environment_.track("update_failed",
                           {{"version", version}, {"type", "app"}, {"reason", reason}});
}

// The offer is captured by copy, so the run does not depend on the caller's object. The updater
// itself is captured by pointer and has to outlive the run.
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
    PrivateWorkDir work(QFileInfo(environment_.bundlePath).absolutePath(),
                        AppSwapRecovery::stagingPrefix);
    if (!work.isValid())
        return setFailed(version, UpdateDownload::downloadFailedPrefix + "no private folder");
    // A start of another copy leaves a locked folder alone; the script takes the lock over.
    FolderLock lock(work.path());
    const QString archive = work.filePath("quorvane-app-update.zip");
    // The download fills the first 55 percent of the bar: half of the archive shows as 0.275. The
    // fixed values further down cover unpacking, the script and the journal.
    if (auto failure = UpdateDownload::fetchVerified(
            offer, archive, [this](double fraction) { progress.set(fraction * 0.55); }))
        return setFailed(version, *failure);

    state.set({UpdatePhase::installing, {}});
    progress.set(0.6);
    if (environment_.track)
        environment_.track("update_install_start", {{"version", version}, {"type", "app"}});
    // A subfolder of its own keeps the archive's entries from meeting the names used beside it,
    // such as the journal and the script.
    const QString unpacked = work.filePath("unpacked");
    QDir().mkpath(unpacked);
    if (auto failure = ArchiveUnpacker::unpack(ArchiveUnpacker::Format::zip, archive, unpacked))
        return setFailed(version, *failure);
    const QFileInfo staged(unpacked + "/" + bundleName);
    // isDir() follows links, so a link to a folder has to be ruled out separately.
    if (!staged.isDir() || staged.isSymLink() ||
        !QFileInfo(staged.filePath() + "/Contents/MacOS/Quorvane").isFile())
        return setFailed(version, "解压后未找到 Quorvane.app");
    // The bundle has to lie directly in the staging folder: the script takes the parent of this
    // path as its working folder, and from "unpacked" it would miss the journal, the tool and the
    // lock.
    const QString tmpApp = work.filePath("Quorvane-update.app");
    if (!QDir().rename(staged.filePath(), tmpApp))
        return setFailed(version, "移动 app 失败：" + tmpApp);
    QFile::remove(archive);
    progress.set(0.8);

    const QString script = work.filePath("quorvane-updater.sh");
    if (!writeFileAtomically(script, updaterScript(), mode_t(0700)))
        return setFailed(version, "写入更新脚本失败：" + script);
    // The script runs from the folder; without the tool it swaps with two renames.
    if (!environment_.exchangeToolPath.isEmpty() &&
        !QFile::copy(environment_.exchangeToolPath, work.filePath("bundle-exchange")))
        logLine(kTag, "no one-step swap tool: " + environment_.exchangeToolPath);
    AppUpdateJournal journal;
    journal.appName = QFileInfo(environment_.bundlePath).fileName();
    journal.version = version;
    // Taken while the old bundle still stands at its path and the new one has its staged name.
    // Later renames change the names but not these identities.
    const auto oldBundle = FileIdentity::ofFolder(environment_.bundlePath);
    const auto newBundle = FileIdentity::ofFolder(tmpApp);
    if (oldBundle)
        journal.oldBundle = *oldBundle;
    if (newBundle)
        journal.newBundle = *newBundle;
    const QString journalPath = work.filePath(AppUpdateJournal::fileName);
    // The journal is written only when both identities were found, and it must be there before the
    // script starts, because the script only appends steps to it.
    if (!oldBundle || !newBundle || !journal.write(work.path()))
        return setFailed(version, "写入更新脚本失败：" + journalPath);
    progress.set(0.95);

    // The marker is the script's to write, once the new bundle stands in place.
    if (!environment_.startScript ||
        !environment_.startScript(
            script, {environment_.bundlePath, tmpApp, QString::number(environment_.processId),
                     environment_.failureRecordPath, environment_.updateMarkerPath, version}))
        return setFailed(version, "启动更新脚本失败：bash");
    // The script owns the folder from here on and removes it when it is done.
    work.release();
    // The script is already waiting for this lock and gives up after 30 seconds, so it is let go
    // as soon as the start has succeeded.
    lock.release();
    progress.set(1.0);
    state.set({UpdatePhase::done, {}});
    // Quitting comes last, after the done state is set, and only once a script is there to start
    // the application again. The function is copied into the closure, which therefore does not
    // need the updater.
    dispatch::onMain([quit = environment_.quit] {
        if (quit)
            quit();
    });
}

} // namespace qv
