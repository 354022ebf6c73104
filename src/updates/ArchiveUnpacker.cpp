#include "updates/ArchiveUnpacker.h"

#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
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

} // namespace

std::optional<QString> ArchiveUnpacker::hostileName(const QStringList& names) {
    for (const QString& name : names) {
        if (name.startsWith('/') || name.contains(QChar(0)))
            return name;
        const QStringList parts = name.split('/');
        if (parts.contains(".."))
            return name;
    }
    return std::nullopt;
}

std::optional<qint64> ArchiveUnpacker::listedSize(Format format, const QByteArray& verboseListing) {
    const QString text = QString::fromUtf8(verboseListing);
    if (format == Format::zip) {
        // The summary line: "3 files, 4 bytes uncompressed, 4 bytes compressed:  0.0%".
        static const QRegularExpression summary(QStringLiteral("(\\d+) bytes uncompressed"));
        const QRegularExpressionMatch match = summary.match(text);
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

std::optional<QString> ArchiveUnpacker::escapingEntry(const QString& rootPath) {
    std::error_code error;
    const fs::path root = fs::canonical(native(rootPath), error);
    if (error)
        return rootPath;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
    if (error)
        return rootPath;
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            return rootPath;
        const fs::path& entry = it->path();
        const QString name = QFile::decodeName(entry.lexically_relative(root).c_str());
        const fs::file_status status = fs::symlink_status(entry, error);
        if (error)
            return name;
        if (fs::is_symlink(status)) {
            const fs::path target = fs::read_symlink(entry, error);
            if (error || target.is_absolute())
                return name;
            // Where the link really leads, resolved from its real parent the way the kernel would.
            const fs::path parent = fs::canonical(entry.parent_path(), error);
            if (error)
                return name;
            const fs::path resolved = fs::weakly_canonical(parent / target, error);
            if (error || !within(root, resolved))
                return name;
            continue;
        }
        if (!fs::is_directory(status) && !fs::is_regular_file(status))
            return name;
    }
    return std::nullopt;
}

std::optional<QString> ArchiveUnpacker::unpack(Format format, const QString& archivePath,
                                               const QString& targetDir, qint64 maxBytes) {
    const Tool tool = format == Format::tarGz ? Tool::Tar : Tool::Unzip;
    const ProcessResult listing = format == Format::tarGz ? runTool(tool, {"-tzf", archivePath})
                                                          : runTool(tool, {"-Z1", archivePath});
    if (!listing.succeeded())
        return "解压失败（exit code " + exitText(listing) + "）";
    const QStringList names =
        QString::fromUtf8(listing.standardOutput).split('\n', Qt::SkipEmptyParts);
    if (auto name = hostileName(names))
        return "解压失败：archive entry leaves its folder: " + *name;

    const ProcessResult sizes = format == Format::tarGz
                                    ? runTool(tool, {"-tzvf", archivePath, "--numeric-owner"})
                                    : runTool(tool, {"-Z", "-t", archivePath});
    if (!sizes.succeeded())
        return "解压失败（exit code " + exitText(sizes) + "）";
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
    if (!extraction.succeeded())
        return "解压失败（exit code " + exitText(extraction) + "）";
    if (auto entry = escapingEntry(targetDir))
        return "解压失败：archive entry not allowed: " + *entry;
    return std::nullopt;
}

} // namespace qv
