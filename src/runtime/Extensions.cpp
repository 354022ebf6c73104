/*
 * Unpacks the bundled plug-in archive into the layout's extensions folder and switches plug-ins on
 * in the gateway's configuration. The two public steps share no state in memory: one runs tar into
 * a private temporary folder and moves the top-level folders into place, the other edits the JSON
 * document through VantorixConfig. Neither returns a result, so a failure shows in the log only
 * and the caller carries on. Which plug-ins are switched on depends on the fixed table below, not
 * on what the archive held.
 */
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"
#include "runtime/VantorixConfig.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv {

namespace {

namespace fs = std::filesystem;

struct PluginSwitch {
    const char* pluginId;
    const char* replacesBuiltIn; // nullptr when it replaces none
};

// Rows are applied in order. The first one sets plugins.entries.feishu.enabled to false and
// plugins.entries.vantorix-lark.enabled to true.
constexpr PluginSwitch kPluginSwitches[] = {
    {"vantorix-lark", "feishu"},
    {"vantorix-weixin", "weixin"},
};

void log(const QString& message) {
    logLine("CLIInstaller", message);
}

fs::path fsPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// A rename, or a copy and a removal when the two folders lie on different file systems
// (the temporary folder often does).
void moveDirectory(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error)
        return;
    // Only a cross-device failure has a way round; the rest is thrown as the exception type that
    // the installing loop catches.
    if (error != std::errc::cross_device_link)
        throw fs::filesystem_error("move", from, to, error);
    // Links are copied as links, not as the files they point to. A failed copy throws, so the
    // source is removed only after a complete one.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(from);
}

// A tool's output goes through the log, which masks it, line by line.
void forward(const QByteArray& bytes) {
    for (const QByteArray& line : bytes.split('\n')) {
        // Output ending in a newline splits into a last empty piece, which is dropped here.
        if (!line.trimmed().isEmpty())
            log(QString::fromUtf8(line));
    }
}

} // namespace

void CLIInstaller::installExtensionsBundle(const RuntimeLayout& layout, double timeoutSeconds) {
    const QString archive = layout.resource("extensions-bundle.tar.gz");
    if (archive.isEmpty()) {
        log(QString::fromUtf8("extensions-bundle.tar.gz 不存在，跳过"));
        return;
    }
    const auto failed = [](const QString& why) {
        log(QString::fromUtf8("❌ extensions-bundle 解压异常: ") + why);
    };

    // Private (0700) and unguessable, so nobody else can plant or swap plug-ins while they
    // sit here; removed when this scope ends, whatever happens.
    QTemporaryDir unpackDir(QDir::tempPath() + "/vantorix-ext-XXXXXX");
    if (!unpackDir.isValid())
        return failed(unpackDir.errorString());

    ProcessRequest request;
    request.program = ToolPaths::path(Tool::Tar);
    request.arguments = {"-xzf", archive, "-C", unpackDir.path()};
    request.environment = QMap<QString, QString>{{"PATH", "/usr/bin:/bin"}};
    request.timeoutSeconds = timeoutSeconds;
    ProcessResult result;
    if (request.program.isEmpty())
        result.errorText = "tar is not installed";
    else
        result = ProcessRunner::run(request);
    // Logged before the checks, so tar's own words stand above the failure line they explain.
    forward(result.standardOutput);
    forward(result.standardError);
    if (!result.started)
        return failed(result.errorText);
    if (result.timedOut)
        return failed("tar did not finish within " + QString::number(timeoutSeconds) + " s");
    if (result.exitCode != 0) {
        log(QString::fromUtf8("❌ extensions-bundle 解压失败，exit=") +
            QString::number(result.exitCode));
        return;
    }

    const QDir source(unpackDir.path());
    const QStringList names = source.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    int installed = 0;
    try {
        for (const QString& name : names) {
            // Only top-level folders count as plug-ins; loose files and dot names stay behind and
            // go with the temporary folder.
            if (name.startsWith('.') || !QFileInfo(source.filePath(name)).isDir())
                continue;
            const fs::path target = fsPath(layout.extensionsDir + "/" + name);
            fs::create_directories(fsPath(layout.extensionsDir));
            // symlink_status looks at the link itself, so a dangling link is found too, and
            // remove_all then deletes the link, not its target. A rename onto a folder that still
            // has content would fail.
            if (fs::exists(fs::symlink_status(target)))
                fs::remove_all(target);
            moveDirectory(fsPath(source.filePath(name)), target);
            log(QString::fromUtf8("✅ 插件已安装: ") + name);
            ++installed;
        }
    } catch (const fs::filesystem_error& error) {
        // The first failure ends the loop: plug-ins moved before it stay installed, later ones are
        // not tried, and no total is logged.
        return failed(QString::fromLocal8Bit(error.what()));
    }
    log(QString::fromUtf8("✅ extensions-bundle 解压完成，共安装 ") + QString::number(installed) +
        QString::fromUtf8(" 个插件"));
}

void CLIInstaller::configureAllExtensions(const RuntimeLayout& layout) {
    const auto result =
        VantorixConfig::updateSorted(layout.gatewayConfigPath, [](nlohmann::json& document) {
            auto& plugins = VantorixConfig::objectAt(document, "plugins");
            auto& entries = VantorixConfig::objectAt(plugins, "entries");
            for (const auto& row : kPluginSwitches) {
                // The built-in one first, so the replacing switch is written last.
                if (row.replacesBuiltIn != nullptr)
                    VantorixConfig::objectAt(entries, row.replacesBuiltIn)["enabled"] = false;
                VantorixConfig::objectAt(entries, row.pluginId)["enabled"] = true;
                QString line =
                    QString::fromUtf8("✅ 插件配置: ") + row.pluginId + QString::fromUtf8(" 已启用");
                if (row.replacesBuiltIn != nullptr)
                    line += QString::fromUtf8("，内置 ") + row.replacesBuiltIn +
                            QString::fromUtf8(" 已禁用");
                // Logged while the document is still being edited; the result below tells whether
                // the change reached the file.
                log(line);
            }
        });
    switch (result) {
    case VantorixConfig::UpdateResult::unreadable:
        log(QString::fromUtf8("configureAllExtensions: vantorix.json 不存在，跳过"));
        break;
    case VantorixConfig::UpdateResult::serialisationFailed:
        log(QString::fromUtf8("configureAllExtensions: JSON 序列化失败"));
        break;
    case VantorixConfig::UpdateResult::writeFailed:
        log(QString::fromUtf8("❌ 写入插件配置失败: ") +
            QString::fromLocal8Bit(std::strerror(errno)));
        break;
    case VantorixConfig::UpdateResult::written:
        log(QString::fromUtf8("✅ 所有插件配置完成（共 ") +
            QString::number(std::size(kPluginSwitches)) + QString::fromUtf8(" 个）"));
        break;
    }
}

} // namespace qv
