/*
 * Composes the paths of a private installation under a home folder and carries out installation
 * steps on them: folders, the shell wrapper and the version stamp. The steps take a RuntimeLayout,
 * so the same code works on the process-wide paths or on a separate home. A step that reports its
 * outcome returns an empty optional on success and a failure with the system's error text
 * otherwise. The wrapper and the stamp go into folders that createDirectories() makes, so that
 * step belongs first. needsInstall() compares the stamp with the app's version to decide whether
 * the work has to be done again.
 */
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
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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
    layout.updateMarkerPath = CLIInstaller::currentUpdateMarkerPath();
    layout.architecture = MachineInfo::architectureName();
    return layout;
}

// The folders are built from `home`, but the profile name, the launchctl path and the architecture
// still come from the process and this machine. With home "/tmp/h" the wrapper lies at
// "/tmp/h/.vantorix-quorvane/bin/vantorix".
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
    // Kept inside `home`; the environment override that current() honours is not consulted here.
    layout.updateMarkerPath = home + "/update-marker";
    layout.architecture = MachineInfo::architectureName();
    return layout;
}

QString CLIInstaller::currentUpdateMarkerPath() {
    // A variable that is set but empty counts as unset, so the built-in path is used.
    const QString markerOverride = qEnvironmentVariable("QUORVANE_UPDATE_MARKER");
    return markerOverride.isEmpty() ? updateMarkerPath : markerOverride;
}

QString RuntimeLayout::resource(const QString& nameWithType) const {
    // Without this check an empty folder would give "/" plus the name and look at the root of the
    // file system.
    if (resourcesDir.isEmpty())
        return {};
    const QString path = resourcesDir + "/" + nameWithType;
    return QFileInfo::exists(path) ? path : QString();
}

// The bundled runtime for this architecture wins, then the installation's own copy. The last path
// is returned without a check, so a result is no proof that node is present.
QString CLIInstaller::nodePath(const RuntimeLayout& layout) {
    const QString bundled = layout.resource("node/" + layout.architecture + "/node");
    if (!bundled.isEmpty())
        return bundled;
    if (QFileInfo::exists(layout.privateNodePath))
        return layout.privateNodePath;
    return QStringLiteral("/usr/local/bin/node");
}

namespace {

StepResult folderFailure(const QString& what, const QString& dir, int error) {
    return StepFailure::system(what + dir + ": " + QString::fromLocal8Bit(std::strerror(error)));
}

// Creates `dir` with `mode` (its missing parents with the default one); an existing folder
// is kept.
StepResult makeDirectory(const QString& dir, mode_t mode) {
    // Only the missing parents are made here. The last folder is left to mkdir(), which takes the
    // mode at creation, so it is not open wider even for a moment.
    const std::filesystem::path path = QFile::encodeName(dir).toStdString();
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return folderFailure("Could not create the folder ", dir, error.value());
    // EEXIST counts as success so that a repeated run passes; the existing folder's mode stays as
    // it was, which is why makePrivate() follows where privacy matters.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return folderFailure("Could not create the folder ", dir, errno);
    return std::nullopt;
}

// Takes group and other access away from an existing folder of this user.
StepResult makePrivate(const QString& dir) {
    const QByteArray name = QFile::encodeName(dir);
    // Check and change go through one descriptor, so both apply to the same folder even if its
    // name is moved meanwhile. O_DIRECTORY makes a plain file fail here.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return folderFailure("Could not open the folder ", dir, errno);
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    // Owner bits are kept and none are added: 0755 & 077 is 055, so the mode becomes 0700, while
    // 0500 has no such bits and is left alone.
    if (error == 0 && (info.st_mode & 077) != 0 && ::fchmod(fd, info.st_mode & 0700) != 0)
        error = errno;
    ::close(fd);
    if (error != 0)
        return folderFailure("Could not make the folder private: ", dir, error);
    return std::nullopt;
}

// Inside double quotes the shell still expands these four.
QString shellQuoted(const QString& text) {
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (const QChar c : text) {
        // A text a$b comes out as "a\$b", so a path with such characters reaches the command as
        // one literal argument.
        if (c == '"' || c == '$' || c == '`' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

} // namespace

StepResult CLIInstaller::createPrivateDirectory(const QString& dir) {
    if (auto failure = makeDirectory(dir, 0700))
        return failure;
    return makePrivate(dir);
}

StepResult CLIInstaller::createDirectories(const RuntimeLayout& layout) {
    // The root and its logs hold the gateway's tokens, credentials and conversations: owner
    // only from their creation on, and an older, looser one is tightened.
    if (auto failure = makeDirectory(layout.installDir, 0700))
        return failure;
    // The root already exists as 0700 at this point; otherwise it would be made as a missing
    // parent with the default mode, as "/lib" is here.
    for (const char* relative : {"/bin", "/lib/node_modules"}) {
        if (auto failure = makeDirectory(layout.installDir + relative, 0755))
            return failure;
    }
    if (auto failure = createPrivateDirectory(layout.installDir + "/logs"))
        return failure;
    // This is for a root that existed before with a wider mode; a new one already has 0700.
    return makePrivate(layout.installDir);
}

// The node path is resolved now and written into the script as text, so the wrapper must be
// written again when node moves. exec replaces the shell with node, which then receives signals
// and gives the exit status directly; "$@" passes the arguments on unsplit.
QString CLIInstaller::cliWrapperText(const RuntimeLayout& layout) {
    const QString profile = Paths::mainProfile();
    return QStringList{
        "#!/bin/sh",
        QString::fromUtf8("# Quorvane — vantorix CLI wrapper"),
        QString::fromUtf8("# 自动生成，请勿手动修改"),
        QString::fromUtf8("# --profile ") + profile +
            QString::fromUtf8(" 让所有数据写入 ~/.vantorix-") + profile,
        QString::fromUtf8("# 与本地 ~/.vantorix 完全隔离"),
        "exec " + shellQuoted(nodePath(layout)) + " " + shellQuoted(layout.runtimeEntryPath) +
            " --profile " + profile + " \"$@\"",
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

// The outcome is not reported. The stamp marks the installation as current, so it belongs after
// the other steps; with none in place needsInstall() stays true.
void CLIInstaller::writeVersionFile(const RuntimeLayout& layout) {
    writeFileAtomically(layout.versionStampPath, layout.appVersion.toUtf8());
}

// None means that the file could not be opened; an empty file gives an empty string. Trimming lets
// "1.2.0\n" equal "1.2.0".
std::optional<QString> CLIInstaller::installedVersion(const RuntimeLayout& layout) {
    QFile file(layout.versionStampPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return QString::fromUtf8(file.readAll()).trimmed();
}

bool CLIInstaller::needsInstall(const RuntimeLayout& layout) {
    if (!QFileInfo::exists(layout.cliPath) || !QFileInfo::exists(layout.runtimeEntryPath))
        return true;
    // Versions are compared as text for equality, not order: with a stamp of "1.3.0" an app at
    // "1.2.0" asks for an install as well.
    const auto installed = installedVersion(layout);
    return !installed || *installed != layout.appVersion;
}

bool CLIInstaller::needsInstall() {
    return needsInstall(RuntimeLayout::current());
}

} // namespace qv
