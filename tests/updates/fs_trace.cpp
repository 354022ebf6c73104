/*
 * Reads the trace that the preloaded shim writes and judges whether renames between folders were
 * made durable. The trace is taken line by line in call order, because a sync counts only for the
 * rename before it.
 */
#include "fs_trace.h"

#include "support/temp_home.h"

#include <QFileInfo>
#include <optional>

namespace qvtest {

namespace {

struct Rename {
    QString line;
    QString fromFolder;
    QString toFolder;
};

QString folderOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

// "rename FROM TO" or "exchange FROM TO", tab-separated.
std::optional<Rename> renameIn(const QString& line) {
    const QStringList words = line.split('\t');
    // Sync lines have two fields and end here too, so callers can pass any line of the trace.
    if (words.size() != 3 || (words[0] != "rename" && words[0] != "exchange"))
        return std::nullopt;
    return Rename{line, folderOf(words[1]), folderOf(words[2])};
}

} // namespace

QProcessEnvironment withFsShim(QProcessEnvironment env, const QString& tracePath,
                               const QString& exchangeErrno) {
    // Replaces an LD_PRELOAD that env already has. The caller's own environment is unchanged, as
    // env is a copy.
    env.insert("LD_PRELOAD", QV_UPDATE_FS_SHIM);
    if (!tracePath.isEmpty())
        env.insert("QV_FS_TRACE", tracePath);
    if (!exchangeErrno.isEmpty())
        env.insert("QV_EXCHANGE_ERRNO", exchangeErrno);
    return env;
}

QStringList renamesWithoutSync(const QString& tracePath) {
    const QStringList lines =
        QString::fromUtf8(readFile(tracePath)).split('\n', Qt::SkipEmptyParts);
    QStringList unsynced;
    std::optional<Rename> open;
    QStringList synced;
    // Ends the wait for syncs of the open rename. After "rename /a/x /b/x" and "fsync /b", /a is
    // missing from synced, so the rename is reported.
    const auto close = [&] {
        if (open && (!synced.contains(open->fromFolder) || !synced.contains(open->toFolder)))
            unsynced << open->line;
        open.reset();
        synced.clear();
    };
    for (const QString& line : lines) {
        if (line.startsWith("fsync\t")) {
            // Cuts off "fsync" and the tab, six characters.
            synced << line.mid(6);
            continue;
        }
        const std::optional<Rename> rename = renameIn(line);
        if (!rename)
            continue;
        close();
        // A rename within one folder (a file written through a temporary name) is that
        // file's own business.
        if (rename->fromFolder != rename->toFolder)
            open = rename;
    }
    // The last rename has no later one to close it.
    close();
    return unsynced;
}

int crossFolderRenames(const QString& tracePath) {
    int count = 0;
    for (const QString& line :
         QString::fromUtf8(readFile(tracePath)).split('\n', Qt::SkipEmptyParts)) {
        if (const auto rename = renameIn(line); rename && rename->fromFolder != rename->toFolder)
            ++count;
    }
    return count;
}

} // namespace qvtest
