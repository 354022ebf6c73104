#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// What a runtime or skills update cut short (a kill, a crash, a power loss) leaves behind is
// mended at the next start, before the gateway is restarted: a runtime swap that never passed
// its check is undone from its journal, a skill folder moved aside is put back, and the hidden
// folders the updates work in are removed. Only folders of the exact staging shape are
// touched, and no link is followed.
class UpdateRecovery {
public:
    // The hidden folders the updates work in, beside what they replace, named prefix +
    // "-XXXXXX" (mkdtemp's six letters or digits). Everything of a run lives in its folder:
    // the download and its ".part", the unpacked content, the parked old version.
    static inline const QString runtimeStagingPrefix = QStringLiteral(".vantorix-update");
    static inline const QString skillsStagingPrefix = QStringLiteral(".skills-update");

    // The runtime update's journal in its staging folder; `step` is the last one begun.
    enum class Step { verified, parked, inPlace, passed };
    struct Journal {
        QString version;
        Step step = Step::verified;
    };
    // Written atomically and synced, folder included, before it returns true.
    static bool writeJournal(const QString& stagingDir, const Journal& journal);
    static std::optional<Journal> readJournal(const QString& stagingDir);

    // Folders directly under `dir` named prefix + "-" + six letters or digits that are real
    // folders (not links) of this user that no other user may write in. Every other entry of
    // that shape is left alone, with a log line saying why.
    static QStringList stagingFolders(const QString& dir, const QString& prefix);

    // Blocking but quick (renames only). Each returns the staging folders left to remove; a
    // folder that still holds the only copy of something is kept for the next start.
    static QStringList recoverRuntime(const QString& runtimePackageDir);
    static QStringList recoverSkills(const QString& skillsDir);
    // Blocking. A parked runtime goes first, so that a removal cut short in turn never looks
    // like a swap to undo.
    static void removeLeftovers(const QStringList& folders);

    // The profile's runtime and skills: the renames at once, the removal on a utility thread.
    // Called at launch, before any update can start.
    static void recoverAtStart();

    // rename(2), then both folders synced, so the order of renames and journal entries
    // survives a power loss. False with `error` (and errno) set when the rename failed.
    static bool renameSynced(const QString& from, const QString& to, QString* error);
};

} // namespace qv
