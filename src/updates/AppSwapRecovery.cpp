/*
 * Settles application updates that were cut short around their swap. For each update folder,
 * settle takes the lock, reads the journal and lets Settling compare the bundle standing at the
 * application's path with the old and new identities, then finish the update or undo it. The
 * outcome is written to the marker or failure record first and to the journal last. settle only
 * returns the folders that are no longer needed; deleting one is the separate job of
 * removeLeftover. settleForStagedCopy runs the same steps for a copy started from inside an update
 * folder and answers with the application's proper path.
 */
#include "updates/AppSwapRecovery.h"

#include "platform/AtomicFile.h"
#include "platform/FolderLock.h"
#include "platform/Log.h"
#include "updates/AppUpdateJournal.h"
#include "updates/AppUpdater.h"
#include "updates/BundleExchange.h"
#include "updates/UpdateRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kTag = "AppUpdater";

// Whole means no more than this: the main executable is a file and may be run. The rest of the
// bundle is not examined.
bool isWhole(const QString& bundle) {
    const QFileInfo executable(bundle + "/Contents/MacOS/Quorvane");
    return executable.isFile() && executable.isExecutable();
}

// The folder directly inside `work` that is the bundle `identity`, wherever the swap left it.
std::optional<QString> findBundle(const QString& work, const FileIdentity& identity) {
    // Bundles are matched by identity because a swap or a rename can leave either one under
    // another name, such as "rejected.app". Hidden folders are searched too, while links are left
    // out.
    const QStringList names =
        QDir(work).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        const QString path = work + "/" + name;
        if (FileIdentity::ofFolder(path) == identity)
            return path;
    }
    return std::nullopt;
}

// The marker is this update's only while it holds its version; one left by another is kept.
void removeMarkerOf(const QString& markerPath, const QString& version) {
    if (markerPath.isEmpty())
        return;
    // Both sides are trimmed, so a marker holding "1.4.2" and a line break still matches version
    // "1.4.2". A marker that cannot be read stays.
    const auto text = readRegularFile(markerPath, 4096, true);
    if (text && QString::fromUtf8(*text).trimmed() == version.trimmed())
        ::unlink(QFile::encodeName(markerPath).constData());
}

// Decides the fate of one update folder from its journal and from what stands at the application's
// path. The caller must hold the folder's lock while it runs.
class Settling {
public:
    Settling(const AppSwapRecovery::Paths& paths, QString work, AppUpdateJournal journal)
        : paths_(paths), work_(std::move(work)), journal_(std::move(journal)),
          app_(paths.applicationsDir + "/" + journal_.appName) {}

    // True when the folder is left over, false when it must stay (the bundle path could not
    // be made whole from it).
    bool run() {
        // A closing step in the journal settles the matter without a look at the application,
        // which a later update may have replaced since.
        if (journal_.step == AppUpdateJournal::complete ||
            journal_.step == AppUpdateJournal::undone)
            return true;
        const std::optional<FileIdentity> standing = FileIdentity::ofFolder(app_);
        // The new bundle at the path means the swap took place, but it is accepted only if its
        // executable is there; otherwise the old bundle has to return.
        if (standing == journal_.newBundle)
            return isWhole(app_) ? finish() : putOldBack();
        if (standing == journal_.oldBundle)
            return undone("the swap had not happened");
        // A bundle that is neither the old nor the new one was put there by something else, so the
        // marker and the failure record are left as they are.
        if (standing) {
            logLine(kTag, "another application stands at " + app_ + "; its update folder goes");
            return true;
        }
        // Cut between the two renames of a file system without the one-step swap.
        if (const auto fresh = findBundle(work_, journal_.newBundle); fresh && isWhole(*fresh)) {
            if (UpdateRecovery::renameSynced(*fresh, app_, nullptr))
                return finish();
        } else if (const auto old = findBundle(work_, journal_.oldBundle)) {
            // Reached when the new bundle is missing or not whole. The old one goes back without a
            // check of its executable.
            if (UpdateRecovery::renameSynced(*old, app_, nullptr))
                return undone("the old application was put back");
        }
        logLine(kTag, "❌ no application at " + app_ + " and none to put there from " + work_);
        return false;
    }

private:
    bool finish() {
        // The update's own record, as the script would have written it after the swap.
        if (!paths_.markerPath.isEmpty() &&
            !writeFileAtomically(paths_.markerPath, journal_.version.toUtf8()))
            logLine(kTag, "cannot write the update marker");
        // The journal step comes last: if this run is cut short before it, the next one finds the
        // new bundle in place and writes the same marker again.
        AppUpdateJournal::appendStep(work_, AppUpdateJournal::complete);
        logLine(kTag, "finished the update to " + journal_.version + " that was cut short");
        return true;
    }

    bool putOldBack() {
        // The old bundle is located before anything moves, so when it is gone the incomplete new
        // one stays where it is.
        const auto old = findBundle(work_, journal_.oldBundle);
        if (!old) {
            logLine(kTag,
                    "❌ the new application at " + app_ + " is not whole and the old one is gone");
            return false;
        }
        const QByteArray appName = QFile::encodeName(app_);
        const QByteArray oldName = QFile::encodeName(*old);
        // A successful exchange leaves the old bundle at the application's path and the new one in
        // the update folder in a single step.
        const auto result = bundle_exchange::exchange(appName.constData(), oldName.constData());
        bool back = result.outcome == bundle_exchange::Outcome::exchanged;
        // Without the exchange, two renames do the work, and for a moment nothing stands at the
        // path. If the second fails or never runs, the next settling finds no application there,
        // passes over the incomplete "rejected.app" and puts the old bundle back.
        if (result.outcome == bundle_exchange::Outcome::refused)
            back = UpdateRecovery::renameSynced(app_, work_ + "/rejected.app", nullptr) &&
                   UpdateRecovery::renameSynced(*old, app_, nullptr);
        if (!back) {
            logLine(kTag, "❌ could not put the old application back at " + app_);
            return false;
        }
        return undone("the new application was not whole; the old one was put back");
    }

    bool undone(const QString& why) {
        removeMarkerOf(paths_.markerPath, journal_.version);
        // A reason the script recorded before it was cut short says more; it stays.
        if (!paths_.failureRecordPath.isEmpty() && !QFileInfo::exists(paths_.failureRecordPath)) {
            // The record's folder may not exist yet, and the write needs it.
            QDir().mkpath(QFileInfo(paths_.failureRecordPath).absolutePath());
            writeFileAtomically(paths_.failureRecordPath,
                                (AppSwapRecovery::cutShortText + "\n").toUtf8());
        }
        // Written last, as in finish: a repeated run finds the old bundle standing, comes here
        // again and keeps the failure record that already exists.
        AppUpdateJournal::appendStep(work_, AppUpdateJournal::undone);
        logLine(kTag, "undid the update to " + journal_.version + " that was cut short: " + why);
        return true;
    }

    // Held by reference, so the Paths given to the constructor must outlive this object.
    const AppSwapRecovery::Paths& paths_;
    const QString work_;
    const AppUpdateJournal journal_;
    // Declared after journal_ because its initializer reads journal_.appName, and members are
    // initialized in the order of their declaration.
    const QString app_;
};

} // namespace

// Accepts exactly six letters or digits after the prefix: ".quorvane-update-a1B2c3" passes,
// ".quorvane-update-old" does not. removeLeftover relies on this before it deletes a folder.
bool AppSwapRecovery::isStagingFolderName(const QString& name) {
    static const QRegularExpression shape(QStringLiteral("^\\.quorvane-update-[A-Za-z0-9]{6}$"));
    return shape.match(name).hasMatch();
}

QStringList AppSwapRecovery::settle(const Paths& paths) {
    QStringList leftovers;
    if (paths.applicationsDir.isEmpty())
        return leftovers;
    // A held folder means an update may be writing its marker right now, and its temporary file
    // would look like a leftover. One such folder is enough to skip the marker cleanup below.
    bool anyHeld = false;
    for (const QString& work :
         UpdateRecovery::stagingFolders(paths.applicationsDir, stagingPrefix)) {
        const QString name = QFileInfo(work).fileName();
        // A running update (the application, then its script) holds its folder's lock.
        const FolderLock lock(work);
        if (!lock.held()) {
            logLine(kTag, "leaving " + work + " alone: a running update holds it");
            anyHeld = true;
            continue;
        }
        const std::optional<AppUpdateJournal> journal = AppUpdateJournal::read(work);
        if (!journal) {
            // Cut short before there was anything to swap: a download, an unpacking.
            logLine(kTag, "removing the folder of an update that never reached its swap: " + name);
            leftovers << work;
            continue;
        }
        // A folder for which run returns false is not listed for removal, since it may hold the
        // only copy from which the application can be restored.
        if (Settling(paths, work, *journal).run())
            leftovers << work;
    }
    if (!anyHeld)
        removeMarkerLeftovers(paths.markerPath);
    return leftovers;
}

void AppSwapRecovery::removeMarkerLeftovers(const QString& markerPath) {
    if (markerPath.isEmpty())
        return;
    const QFileInfo marker(markerPath);
    // The marker's name is escaped so that its dots match only dots: for "update.marker" the
    // pattern fits ".update.marker.a1B2c3".
    const QRegularExpression shape("^\\." + QRegularExpression::escape(marker.fileName()) +
                                   "\\.[A-Za-z0-9]{6}$");
    const QByteArray folderName = QFile::encodeName(marker.absolutePath());
    const int folder = ::open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    // Each entry is judged and removed by its name in the one folder opened, never through a
    // path that a link could redirect.
    for (const QString& name :
         QDir(marker.absolutePath())
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!shape.match(name).hasMatch())
            continue;
        const QByteArray entry = QFile::encodeName(name);
        struct stat info {};
        // A link is examined itself, not its target, so the test for a regular file below leaves
        // it alone.
        if (::fstatat(folder, entry.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
            logLine(kTag, "leaving " + name + " alone: not a file of this user");
            continue;
        }
        if (::unlinkat(folder, entry.constData(), 0) == 0)
            logLine(kTag, "removed the leftover of an update marker's write: " + name);
    }
    ::close(folder);
}

// Climbs from the bundle's parent towards the root and returns the nearest folder with an update
// folder's name: "/apps/.quorvane-update-a1B2c3/New.app" gives "/apps/.quorvane-update-a1B2c3".
std::optional<QString> AppSwapRecovery::stagingFolderHolding(const QString& bundlePath) {
    QString folder = QFileInfo(bundlePath).absolutePath();
    while (!folder.isEmpty() && folder != "/") {
        if (isStagingFolderName(QFileInfo(folder).fileName()))
            return folder;
        folder = QFileInfo(folder).absolutePath();
    }
    return std::nullopt;
}

// For a copy inside an update folder this is the folder that holds the update folder, not the
// update folder itself, so both kinds of start lead to the same place.
QString AppSwapRecovery::applicationsDirFor(const QString& bundlePath) {
    if (const auto staging = stagingFolderHolding(bundlePath))
        return QFileInfo(*staging).absolutePath();
    return QFileInfo(bundlePath).absolutePath();
}

// An empty result has two meanings: the bundle is not in an update folder, or no whole application
// stands at the target after settling.
std::optional<QString> AppSwapRecovery::settleForStagedCopy(const QString& bundlePath,
                                                            const QString& markerPath,
                                                            const QString& failureRecordPath) {
    const std::optional<QString> staging = stagingFolderHolding(bundlePath);
    if (!staging)
        return std::nullopt;
    const QString applications = QFileInfo(*staging).absolutePath();
    // The journal names the bundle the update replaced; without one, the usual name.
    const std::optional<AppUpdateJournal> journal = AppUpdateJournal::read(*staging);
    const QString target =
        applications + "/" + (journal ? journal->appName : AppUpdater::bundleName);
    logLine(kTag,
            "started from inside an update folder; settling it before anything else: " + *staging);
    // This settles every update folder beside this one too. The returned list is dropped, so
    // nothing is deleted while this copy still runs from one of them.
    settle({applications, markerPath, failureRecordPath});
    if (!isWhole(target)) {
        logLine(kTag, "❌ no whole application at " + target + " after settling " + *staging);
        return std::nullopt;
    }
    return target;
}

void AppSwapRecovery::removeLeftover(const QString& folder) {
    if (!isStagingFolderName(QFileInfo(folder).fileName()))
        return;
    struct stat info {};
    const QByteArray name = QFile::encodeName(folder);
    // Only a real folder owned by this user goes on to the recursive removal; a link with a
    // fitting name stops here.
    if (::lstat(name.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
        return;
    // remove_all removes a link itself, never what it points to.
    std::error_code error;
    std::filesystem::remove_all(name.toStdString(), error);
    if (error)
        logLine(kTag, "cannot remove " + folder + ": " + QString::fromStdString(error.message()));
    else
        logLine(kTag, "removed the leftovers of an application update: " + folder);
}

} // namespace qv
