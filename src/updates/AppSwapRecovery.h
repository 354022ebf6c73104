#pragma once

#include <QString>
#include <QStringList>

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
    // Removes a left-over staging folder; links inside it are removed, never followed. Slow
    // for a whole bundle: off the main thread.
    static void removeLeftover(const QString& folder);
    // ".quorvane-update-" and the six letters or digits of a private folder's random name.
    static bool isStagingFolderName(const QString& name);
    // What an update's staging folder is named after, beside the bundle it replaces.
    static inline const QString stagingPrefix = QStringLiteral(".quorvane-update");

    static inline const QString cutShortText =
        QStringLiteral("the update was cut short; the old application was kept");
};

} // namespace qv
