#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Unpacks a downloaded archive into an empty private folder and screens the result: no
// absolute names, no "..", no link that leads out of the tree (judged from its resolved
// parent), nothing but folders, files and links. Blocking; never on the main thread.
class ArchiveUnpacker {
public:
    enum class Format { tarGz, zip };

    // What an archive may unpack to, all entries together: several times a real bundle, far
    // below what fills a disk.
    static constexpr qint64 maxUnpackedBytes = qint64(1) << 30;

    // The failure text, or none when `targetDir` holds the archive's content and passed. An
    // archive whose listing sums past `maxBytes` is refused unread; an extraction that grows
    // past it anyway is stopped and `targetDir` emptied.
    static std::optional<QString> unpack(Format format, const QString& archivePath,
                                         const QString& targetDir,
                                         qint64 maxBytes = maxUnpackedBytes);

    // The first member name that is absolute or holds "..", if any.
    static std::optional<QString> hostileName(const QStringList& names);
    // The sum of the entry sizes in a verbose listing ("tar -tvf" or "unzip -Z -t"); none
    // when the listing gives no sizes.
    static std::optional<qint64> listedSize(Format format, const QByteArray& verboseListing);
    // The bytes of the files under `root` (links not followed), as far as they can be read.
    static qint64 treeSize(const QString& root);
    // The first entry under `root` that is neither a folder, a file nor a link inside `root`.
    static std::optional<QString> escapingEntry(const QString& root);

    static constexpr double toolTimeoutSeconds = 600;
};

} // namespace qv
