#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

// Unpacks a downloaded archive into an empty private folder and screens the result: no
// absolute names, no "..", no hard link to an absolute path, with ".." or through a link, no
// link that leads out of the tree (judged from its resolved parent), nothing but folders,
// files and links. Blocking; never on the main thread.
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

    // Why an entry of an archive is refused: its name and the rule it broke.
    struct Refusal {
        QString name;
        QString rule;
        bool operator==(const Refusal&) const = default;
        // The failure text an updater reports.
        QString text() const;
    };

    // The first member name that is absolute or holds ".." (with "/" or "\" as separator:
    // unzip reads both), if any.
    static std::optional<Refusal> hostileName(const QStringList& names);
    // The entries that are links, from a verbose listing ("tar -tvf" or "unzip -Z") whose
    // entry lines are in the order of `names`; none when the two do not line up.
    static std::optional<QStringList> linkNames(Format format, const QStringList& names,
                                                const QByteArray& verboseListing);
    // The first entry that would be written through an entry that is a link.
    static std::optional<Refusal> throughLink(const QStringList& names, const QStringList& links);

    // A name as GNU tar lists it (its "escape" quoting: "\\" for a backslash, "\n", "\t" or
    // three octal digits for other control characters), as the archive holds it.
    static QString unquotedTarName(const QString& listed);
    // A hard link of a tar archive: its name and the entry it names, unquoted.
    struct HardLink {
        QString name;
        QString target;
        bool operator==(const HardLink&) const = default;
    };
    // The hard links of a verbose listing ("tar -tvf"), whose entry lines are in the order of
    // `listedNames` (quoted as tar lists them); none when the two do not line up.
    static std::optional<QList<HardLink>> hardLinks(const QStringList& listedNames,
                                                    const QByteArray& verboseListing);
    // The first hard link whose target is absolute, holds "..", or lies through one of `links`:
    // tar refuses each, but only with its exit status.
    static std::optional<Refusal> hostileHardLink(const QList<HardLink>& hardLinks,
                                                  const QStringList& links);
    // The sum of the entry sizes in a verbose listing ("tar -tvf" or "unzip -Z -t"); none
    // when the listing gives no sizes.
    static std::optional<qint64> listedSize(Format format, const QByteArray& verboseListing);
    // The bytes of the files under `root` (links not followed), as far as they can be read.
    static qint64 treeSize(const QString& root);
    // The first entry under `root` that is neither a folder, a file nor a link inside `root`.
    static std::optional<Refusal> escapingEntry(const QString& root);

    static constexpr double toolTimeoutSeconds = 600;
};

} // namespace qv
