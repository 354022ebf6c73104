#include "updates/ArchiveUnpacker.h"

#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QStringList>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string_view>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

ProcessResult runTool(Tool tool, const QStringList& arguments,
                      std::function<bool()> keepRunning = {}) {
    ProcessRequest request;
    request.keepRunning = std::move(keepRunning);
    request.program = ToolPaths::path(tool);
    request.arguments = arguments;
    // Only the tool's own locations; its output is read (listing) or dropped, never shown.
    request.environment = QMap<QString, QString>{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    request.timeoutSeconds = ArchiveUnpacker::toolTimeoutSeconds;
    return ProcessRunner::run(request);
}

QString exitText(const ProcessResult& result) {
    if (!result.started)
        return QStringLiteral("-1");
    if (result.timedOut)
        return QStringLiteral("timed out");
    return QString::number(result.exitCode);
}

bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p)
            return false;
    }
    return true;
}

fs::path native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// Empties the folder but keeps it: it belongs to the caller.
void clearFolder(const QString& path) {
    std::error_code error;
    for (fs::directory_iterator it(native(path), error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Neither tool says so plainly: unzip ends with its "disk full" status (50), tar with "Wrote
// only N of M bytes"; and the file system holding the target has next to nothing left.
bool ranOutOfRoom(ArchiveUnpacker::Format format, const ProcessResult& result,
                  const QString& targetDir) {
    if (format == ArchiveUnpacker::Format::zip && result.exitCode == 50)
        return true;
    if (result.standardError.contains("No space left on device") ||
        result.standardError.contains("Wrote only"))
        return true;
    const QStorageInfo storage(targetDir);
    return storage.isValid() && storage.bytesAvailable() < 64 * 1024;
}

// A name as it is shown: as written, but a control character (a line end in a name) as its
// escape, so that the failure stays one line.
QString shown(const QString& name) {
    QString text;
    for (const QChar c : name) {
        const char16_t code = c.unicode();
        if (code == '\n')
            text += QStringLiteral("\\n");
        else if (code == '\t')
            text += QStringLiteral("\\t");
        else if (code < 0x20 || code == 0x7f)
            text += QStringLiteral("\\%1").arg(int(code), 3, 8, QChar('0'));
        else
            text += c;
    }
    return text;
}

// The parts of a path that lead somewhere: "./a//b/" is "a/b".
QString normalised(const QString& path) {
    QStringList parts = path.split('/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts.join('/');
}

} // namespace

QString ArchiveUnpacker::Refusal::text() const {
    return "解压失败：archive entry \"" + shown(name) + "\" refused: " + rule;
}

QString ArchiveUnpacker::unquotedTarName(const QString& listed) {
    const QByteArray in = listed.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] != '\\' || i + 1 == in.size()) {
            out += in[i];
            continue;
        }
        const char next = in[++i];
        static constexpr std::string_view letters = "abfnrtv";
        static constexpr std::string_view controls = "\a\b\f\n\r\t\v";
        const auto isOctal = [&](qsizetype at) {
            return at < in.size() && in[at] >= '0' && in[at] <= '7';
        };
        if (const size_t at = letters.find(next); at != std::string_view::npos) {
            out += controls[at];
        } else if (isOctal(i) && isOctal(i + 1) && isOctal(i + 2)) {
            out += char(((in[i] - '0') << 6) | ((in[i + 1] - '0') << 3) | (in[i + 2] - '0'));
            i += 2;
        } else {
            out += next; // "\\", and whatever else tar escapes by a backslash alone
        }
    }
    return QString::fromUtf8(out);
}

std::optional<QList<ArchiveUnpacker::HardLink>>
ArchiveUnpacker::hardLinks(const QStringList& listedNames, const QByteArray& verboseListing) {
    const QStringList lines = QString::fromUtf8(verboseListing).split('\n', Qt::SkipEmptyParts);
    if (lines.size() != listedNames.size())
        return std::nullopt;
    // "hrw-r--r-- 0/0 0 2026-12-17 12:37 NAME link to TARGET"; the name is known from the
    // plain listing, so a " link to " inside it cannot mislead.
    static const QRegularExpression head(QStringLiteral("^h\\S* +\\S+ +\\d+ +\\S+ +\\S+ "));
    QList<HardLink> found;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith('h'))
            continue;
        const QRegularExpressionMatch match = head.match(lines[i]);
        const QString rest = match.hasMatch() ? lines[i].mid(match.capturedLength()) : QString();
        const QString prefix = listedNames[i] + " link to ";
        if (!rest.startsWith(prefix))
            return std::nullopt;
        found.append({unquotedTarName(listedNames[i]), unquotedTarName(rest.mid(prefix.size()))});
    }
    return found;
}

std::optional<ArchiveUnpacker::Refusal>
ArchiveUnpacker::hostileHardLink(const QList<HardLink>& hardLinks, const QStringList& links) {
    for (const HardLink& link : hardLinks) {
        const QString target = "\"" + shown(link.target) + "\"";
        if (link.target.startsWith('/'))
            return Refusal{link.name, "it is a hard link to the absolute path " + target};
        if (link.target.split('/').contains(QStringLiteral("..")))
            return Refusal{link.name, "it is a hard link to " + target +
                                          ", whose \"..\" part leads out of the folder"};
        const QString path = normalised(link.target);
        for (const QString& symlink : links) {
            if (path.startsWith(normalised(symlink) + "/"))
                return Refusal{link.name, "it is a hard link to " + target +
                                              " through the link \"" + shown(symlink) +
                                              "\", which may lead anywhere"};
        }
    }
    return std::nullopt;
}

std::optional<ArchiveUnpacker::Refusal> ArchiveUnpacker::hostileName(const QStringList& names) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    for (const QString& name : names) {
        if (name.startsWith('/') || name.startsWith('\\'))
            return Refusal{name, QStringLiteral("its name is absolute")};
        if (name.contains(QChar(0)))
            return Refusal{name, QStringLiteral("its name holds a NUL character")};
        if (name.split(separators).contains(".."))
            return Refusal{name, QStringLiteral("its name holds a \"..\" part, which leads out "
                                                "of the folder")};
    }
    return std::nullopt;
}

std::optional<QStringList> ArchiveUnpacker::linkNames(Format format, const QStringList& names,
                                                      const QByteArray& verboseListing) {
    QStringList lines = QString::fromUtf8(verboseListing).split('\n', Qt::SkipEmptyParts);
    // unzip -Z: "Archive: ...", "Zip file size: ..." above the entries, a summary below.
    if (format == Format::zip) {
        if (lines.size() < 3)
            return names.isEmpty() ? std::optional(QStringList()) : std::nullopt;
        lines = lines.mid(2, lines.size() - 3);
    }
    if (lines.size() != names.size())
        return std::nullopt;
    QStringList links;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].startsWith('l'))
            links << names[i];
    }
    return links;
}

std::optional<ArchiveUnpacker::Refusal> ArchiveUnpacker::throughLink(const QStringList& names,
                                                                     const QStringList& links) {
    for (const QString& link : links) {
        QString folder = link;
        while (folder.endsWith('/'))
            folder.chop(1);
        for (const QString& name : names) {
            if (name.startsWith(folder + "/") || name.startsWith(folder + "\\"))
                return Refusal{name, "it would be written through the link \"" + link +
                                         "\", which may lead anywhere"};
        }
    }
    return std::nullopt;
}

std::optional<qint64> ArchiveUnpacker::listedSize(Format format, const QByteArray& verboseListing) {
    const QString text = QString::fromUtf8(verboseListing);
    if (format == Format::zip) {
        // The summary line, the last: "3 files, 4 bytes uncompressed, 4 bytes compressed:
        // 0.0%". Only there: an entry's name above it may read the same.
        static const QRegularExpression summary(
            QStringLiteral("^\\d+ files?, (\\d+) bytes uncompressed"));
        const QRegularExpressionMatch match = summary.match(text.trimmed().section('\n', -1, -1));
        if (!match.hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 total = match.captured(1).toLongLong(&ok);
        return ok ? std::optional(total) : std::nullopt;
    }
    // "-rw-r--r-- 0/0 3221225472 2026-12-17 12:37 name": the third column, per entry. Devices
    // give "major,minor" there and hold no data.
    static const QRegularExpression entry(QStringLiteral("^\\S+\\s+\\S+\\s+(\\d+)\\s"));
    qint64 total = 0;
    bool any = false;
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = entry.match(line);
        if (!match.hasMatch())
            continue;
        bool ok = false;
        const qint64 size = match.captured(1).toLongLong(&ok);
        // A size past 64 bits is past any bound as well.
        if (!ok || size > std::numeric_limits<qint64>::max() - total)
            return std::numeric_limits<qint64>::max();
        total += size;
        any = true;
    }
    if (!any && !text.trimmed().isEmpty())
        return std::nullopt;
    return total;
}

qint64 ArchiveUnpacker::treeSize(const QString& rootPath) {
    std::error_code error;
    qint64 total = 0;
    // A file with several names takes its room once.
    std::set<std::pair<dev_t, ino_t>> linked;
    fs::recursive_directory_iterator it(native(rootPath), fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (info.st_nlink > 1 && !linked.insert({info.st_dev, info.st_ino}).second)
            continue;
        total += static_cast<qint64>(info.st_size);
    }
    return total;
}

std::optional<ArchiveUnpacker::Refusal> ArchiveUnpacker::escapingEntry(const QString& rootPath) {
    const auto unreadable = [](const QString& name) {
        return Refusal{name, QStringLiteral("it could not be read back after unpacking")};
    };
    std::error_code error;
    const fs::path root = fs::canonical(native(rootPath), error);
    if (error)
        return unreadable(rootPath);
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
    if (error)
        return unreadable(rootPath);
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            return unreadable(rootPath);
        const fs::path& entry = it->path();
        const QString name = QFile::decodeName(entry.lexically_relative(root).c_str());
        const fs::file_status status = fs::symlink_status(entry, error);
        if (error)
            return unreadable(name);
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(entry, error);
            if (error)
                return unreadable(name);
            if (target.is_absolute())
                return Refusal{name, QStringLiteral("it is a link to an absolute path")};
            // Where the link really leads, resolved from its real parent the way the kernel would.
            const fs::path parent = fs::canonical(entry.parent_path(), error);
            if (error)
                return unreadable(name);
            const fs::path resolved = fs::weakly_canonical(parent / target, error);
            if (error || !within(root, resolved))
                return Refusal{name, QStringLiteral("it is a link that leads out of the folder")};
            continue;
        }
        if (!fs::is_directory(status) && !fs::is_regular_file(status))
            return Refusal{name, QStringLiteral("it is neither a folder, a file nor a link")};
    }
    return std::nullopt;
}

std::optional<QString> ArchiveUnpacker::unpack(Format format, const QString& archivePath,
                                               const QString& targetDir, qint64 maxBytes) {
    const Tool tool = format == Format::tarGz ? Tool::Tar : Tool::Unzip;
    // Listed as the archive holds them: without --absolute-names tar strips what it would
    // strip when unpacking from the hard links' targets (not from the names), and hides them.
    const ProcessResult listing = format == Format::tarGz
                                      ? runTool(tool, {"-tzf", archivePath, "--absolute-names"})
                                      : runTool(tool, {"-Z1", archivePath});
    if (!listing.succeeded())
        return "解压失败（exit code " + exitText(listing) + "）";
    // tar quotes what it lists; the checks and the failure texts take the names as written.
    const QStringList listedNames =
        QString::fromUtf8(listing.standardOutput).split('\n', Qt::SkipEmptyParts);
    QStringList names = listedNames;
    if (format == Format::tarGz)
        std::transform(names.begin(), names.end(), names.begin(), unquotedTarName);
    if (auto refusal = hostileName(names))
        return refusal->text();

    const ProcessResult sizes =
        format == Format::tarGz
            ? runTool(tool, {"-tzvf", archivePath, "--numeric-owner", "--absolute-names"})
            : runTool(tool, {"-Z", archivePath});
    if (!sizes.succeeded())
        return "解压失败（exit code " + exitText(sizes) + "）";
    // An entry written through a link would land wherever the link leads; the tools refuse
    // it, but only with their exit status.
    if (const auto links = linkNames(format, names, sizes.standardOutput)) {
        if (auto refusal = throughLink(names, *links))
            return refusal->text();
        if (format == Format::tarGz)
            if (const auto hard = hardLinks(listedNames, sizes.standardOutput))
                if (auto refusal = hostileHardLink(*hard, *links))
                    return refusal->text();
    }
    const std::optional<qint64> listed = listedSize(format, sizes.standardOutput);
    if (!listed)
        return QStringLiteral("解压失败：the archive lists no sizes");
    if (*listed > maxBytes)
        return "解压失败：the archive unpacks to more than " + QString::number(maxBytes) + " bytes";

    // A listing can understate what the data inflates to: the target is watched as it grows.
    bool outgrown = false;
    const auto withinBound = [&] {
        outgrown = treeSize(targetDir) > maxBytes;
        return !outgrown;
    };
    const ProcessResult extraction =
        format == Format::tarGz
            ? runTool(tool, {"-xzf", archivePath, "-C", targetDir, "--no-same-owner"}, withinBound)
            : runTool(tool, {"-q", "-o", archivePath, "-d", targetDir}, withinBound);
    if (outgrown || treeSize(targetDir) > maxBytes) {
        clearFolder(targetDir);
        return "解压失败：the archive grew past " + QString::number(maxBytes) +
               " bytes while unpacking" + (outgrown ? "; stopped" : "");
    }
    if (!extraction.succeeded()) {
        // A full disk is said as such, and what was written of the archive goes at once.
        if (ranOutOfRoom(format, extraction, targetDir)) {
            clearFolder(targetDir);
            return "解压失败：no space left on the device while unpacking into " + targetDir;
        }
        return "解压失败（exit code " + exitText(extraction) + "）";
    }
    if (auto refusal = escapingEntry(targetDir))
        return refusal->text();
    return std::nullopt;
}

} // namespace qv
