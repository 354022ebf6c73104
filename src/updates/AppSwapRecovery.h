#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// At start: the staging folders that application updates leave beside the bundle. A swap that
// was cut short (the script killed, the machine off) is finished when the new bundle stands
// whole, else undone, so the bundle path always holds a whole application; then what is left
// of each folder no update holds goes.
class AppSwapRecovery {
public:
    struct Paths {
        QString applicationsDir; // the folder holding the running bundle
        QString markerPath;
        QString failureRecordPath;
    };

    // Settles every staging folder that no running update holds (they lock theirs) and
    // returns those now left over. Quick (renames, small files): run it before anything reads
    // the update marker or the failure record.
    static QStringList settle(const Paths& paths);
    // Removes what a write of the marker cut short between its temporary file and the rename
    // leaves beside it: "." + the marker's name + "." + six letters or digits, when it is a
    // regular file of this user (the marker's folder is usually the shared /tmp). settle()
    // calls it when no update holds its folder, as a running one may be writing the marker.
    static void removeMarkerLeftovers(const QString& markerPath);
    // Removes a left-over staging folder; links inside it are removed, never followed. Slow
    // for a whole bundle: off the main thread.
    static void removeLeftover(const QString& folder);
    // ".quorvane-update-" and the six letters or digits of a private folder's random name.
    static bool isStagingFolderName(const QString& name);
    // The staging folder a bundle lies in (at any depth), or none. A swap cut short between
    // its two renames leaves the only copies there.
    static std::optional<QString> stagingFolderHolding(const QString& bundlePath);
    // The folder whose staging folders concern the bundle: the one holding it or, for a
    // bundle inside a staging folder, the one holding that folder.
    static QString applicationsDirFor(const QString& bundlePath);
    // For a copy started from inside a staging folder: settles the swaps beside it so that
    // the bundle path holds a whole application again, and returns that path; none when
    // it could not. Quick (renames); the left-over folders are for the next start.
    static std::optional<QString> settleForStagedCopy(const QString& bundlePath,
                                                      const QString& markerPath,
                                                      const QString& failureRecordPath);
    // What an update's staging folder is named after, beside the bundle it replaces.
    static inline const QString stagingPrefix = QStringLiteral(".quorvane-update");

    static inline const QString cutShortText =
        QStringLiteral("the update was cut short; the old application was kept");
};

} // namespace qv
