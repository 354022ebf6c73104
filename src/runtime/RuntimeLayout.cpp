#include "runtime/RuntimeLayout.h"

#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/MachineInfo.h"
#include "platform/ToolPaths.h"
#include "runtime/CLIInstaller.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv {

RuntimeLayout RuntimeLayout::current() {
    RuntimeLayout layout;
    layout.home = Paths::home();
    layout.installDir = Paths::installDir();
    layout.stateDir = Paths::stateDir();
    layout.cliPath = Paths::cliPath();
    layout.runtimePackageDir = Paths::runtimePackageDir();
    layout.runtimeEntryPath = Paths::runtimeEntryPath();
    layout.versionStampPath = Paths::versionStampPath();
    layout.privateNodePath = Paths::privateNodePath();
    layout.gatewayConfigPath = Paths::gatewayConfigPath();
    layout.skillsDir = Paths::skillsDir();
    layout.extensionsDir = Paths::extensionsDir();
    layout.launchAgentPlistPath = Paths::launchAgentPlistPath();
    layout.resourcesDir = Bundle::resourcesDir();
    layout.launchctlPath = ToolPaths::path(Tool::Launchctl);
    layout.appVersion = Bundle::shortVersion();
    layout.updateMarkerPath = CLIInstaller::updateMarkerPath;
    layout.architecture = MachineInfo::architectureName();
    return layout;
}

RuntimeLayout RuntimeLayout::under(const QString& home, const QString& resourcesDir,
                                   const QString& appVersion) {
    RuntimeLayout layout;
    layout.home = home;
    layout.installDir = home + "/.vantorix-quorvane";
    layout.stateDir = home + "/.vantorix-" + Paths::mainProfile();
    layout.cliPath = layout.installDir + "/bin/vantorix";
    layout.runtimePackageDir = layout.installDir + "/lib/node_modules/vantorix";
    layout.runtimeEntryPath = layout.runtimePackageDir + "/vantorix.mjs";
    layout.versionStampPath = layout.installDir + "/version";
    layout.privateNodePath = layout.installDir + "/tools/node/bin/node";
    layout.gatewayConfigPath = layout.stateDir + "/vantorix.json";
    layout.skillsDir = layout.stateDir + "/skills";
    layout.extensionsDir = layout.stateDir + "/extensions";
    layout.launchAgentPlistPath = home + "/Library/LaunchAgents/ai.quorvane.gateway.plist";
    layout.resourcesDir = resourcesDir;
    layout.launchctlPath = ToolPaths::path(Tool::Launchctl);
    layout.appVersion = appVersion;
    layout.updateMarkerPath = home + "/update-marker";
    layout.architecture = MachineInfo::architectureName();
    return layout;
}

QString RuntimeLayout::resource(const QString& nameWithType) const {
    if (resourcesDir.isEmpty())
        return {};
    const QString path = resourcesDir + "/" + nameWithType;
    return QFileInfo::exists(path) ? path : QString();
}

QString CLIInstaller::nodePath(const RuntimeLayout& layout) {
    const QString bundled = layout.resource("node/" + layout.architecture + "/node");
    if (!bundled.isEmpty())
        return bundled;
    if (QFileInfo::exists(layout.privateNodePath))
        return layout.privateNodePath;
    return QStringLiteral("/usr/local/bin/node");
}

StepResult CLIInstaller::createDirectories(const RuntimeLayout& layout) {
    for (const char* relative : {"/bin", "/lib/node_modules", "/logs"}) {
        const QString dir = layout.installDir + relative;
        std::error_code error;
        std::filesystem::create_directories(QFile::encodeName(dir).toStdString(), error);
        if (error)
            return StepFailure::system("Could not create the folder " + dir + ": " +
                                       QString::fromStdString(error.message()));
    }
    return std::nullopt;
}

QString CLIInstaller::cliWrapperText(const RuntimeLayout& layout) {
    const QString profile = Paths::mainProfile();
    return QStringList{
        "#!/bin/sh",
        QString::fromUtf8("# Quorvane — vantorix CLI wrapper"),
        QString::fromUtf8("# 自动生成，请勿手动修改"),
        QString::fromUtf8("# --profile ") + profile +
            QString::fromUtf8(" 让所有数据写入 ~/.vantorix-") + profile,
        QString::fromUtf8("# 与本地 ~/.vantorix 完全隔离"),
        "exec \"" + nodePath(layout) + "\" \"" + layout.runtimeEntryPath + "\" --profile " +
            profile + " \"$@\"",
    }
        .join('\n');
}

StepResult CLIInstaller::writeCLIWrapper(const RuntimeLayout& layout) {
    // The mode is given at creation, so an older wrapper's mode never survives.
    if (!writeFileAtomically(layout.cliPath, cliWrapperText(layout).toUtf8(), 0755))
        return StepFailure::system("Could not write " + layout.cliPath + ": " +
                                   QString::fromLocal8Bit(std::strerror(errno)));
    return std::nullopt;
}

void CLIInstaller::writeVersionFile(const RuntimeLayout& layout) {
    writeFileAtomically(layout.versionStampPath, layout.appVersion.toUtf8());
}

std::optional<QString> CLIInstaller::installedVersion(const RuntimeLayout& layout) {
    QFile file(layout.versionStampPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool CLIInstaller::needsInstall(const RuntimeLayout& layout) {
    if (!QFileInfo::exists(layout.cliPath) || !QFileInfo::exists(layout.runtimeEntryPath))
        return true;
    const auto installed = installedVersion(layout);
    return !installed || *installed != layout.appVersion;
}

bool CLIInstaller::needsInstall() {
    return needsInstall(RuntimeLayout::current());
}

} // namespace qv
