#include "updates/ArchiveUnpacker.h"

#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"

#include <QFile>
#include <QStringList>
#include <filesystem>

namespace qv {

namespace fs = std::filesystem;

namespace {

ProcessResult runTool(Tool tool, const QStringList& arguments) {
    ProcessRequest request;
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
                                               const QString& targetDir) {
    const Tool tool = format == Format::tarGz ? Tool::Tar : Tool::Unzip;
    const ProcessResult listing = format == Format::tarGz ? runTool(tool, {"-tzf", archivePath})
                                                          : runTool(tool, {"-Z1", archivePath});
    if (!listing.succeeded())
        return "解压失败（exit code " + exitText(listing) + "）";
    const QStringList names =
        QString::fromUtf8(listing.standardOutput).split('\n', Qt::SkipEmptyParts);
    if (auto name = hostileName(names))
        return "解压失败：archive entry leaves its folder: " + *name;

    const ProcessResult extraction =
        format == Format::tarGz
            ? runTool(tool, {"-xzf", archivePath, "-C", targetDir, "--no-same-owner"})
            : runTool(tool, {"-q", "-o", archivePath, "-d", targetDir});
    if (!extraction.succeeded())
        return "解压失败（exit code " + exitText(extraction) + "）";
    if (auto entry = escapingEntry(targetDir))
        return "解压失败：archive entry not allowed: " + *entry;
    return std::nullopt;
}

} // namespace qv
