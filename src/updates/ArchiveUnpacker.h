#pragma once

#include <QString>
#include <optional>

namespace qv {

// Unpacks a downloaded archive into an empty private folder and screens the result: no
// absolute names, no "..", no link that leads out of the tree (judged from its resolved
// parent), nothing but folders, files and links. Blocking; never on the main thread.
class ArchiveUnpacker {
public:
    enum class Format { tarGz, zip };

    // The failure text, or none when `targetDir` holds the archive's content and passed.
    static std::optional<QString> unpack(Format format, const QString& archivePath,
                                         const QString& targetDir);

    // The first member name that is absolute or holds "..", if any.
    static std::optional<QString> hostileName(const QStringList& names);
    // The first entry under `root` that is neither a folder, a file nor a link inside `root`.
    static std::optional<QString> escapingEntry(const QString& root);

    static constexpr double toolTimeoutSeconds = 600;
};

} // namespace qv
