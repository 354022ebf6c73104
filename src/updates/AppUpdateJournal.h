#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>

namespace qv {

// Which folder a path names, whatever it is called: a rename keeps it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    // The folder at `path` itself (a link is not followed); none when there is no folder.
    static std::optional<FileIdentity> ofFolder(const QString& path);
    QString toText() const;
    static std::optional<FileIdentity> fromText(const QString& text);
    bool operator==(const FileIdentity&) const = default;
};

// What an application update keeps in its staging folder so that the next start can tell
// how far a swap got: written whole before the swap script starts, then the script appends
// (and syncs) one step line before each step. Which bundle stands where is decided from the
// two bundles' identities, so a step cut short between its line and its rename is harmless.
struct AppUpdateJournal {
    static inline const QString fileName = QStringLiteral("journal");
    // The steps, as the script appends them.
    static inline const QString staged = QStringLiteral("staged");
    static inline const QString complete = QStringLiteral("complete");
    static inline const QString undone = QStringLiteral("undone");

    QString appName; // the bundle's name in the folder that holds the staging folder
    QString version;
    FileIdentity oldBundle;
    FileIdentity newBundle;
    QString step; // the last whole step line

    // Writes the journal with the step "staged", synced; false when it could not, or when a
    // value would not fit on its line.
    bool write(const QString& workDir) const;
    // None when the file is missing, is not a regular file, or lacks a needed line.
    static std::optional<AppUpdateJournal> read(const QString& workDir);
    static bool appendStep(const QString& workDir, const QString& step);
};

} // namespace qv
