#pragma once

#include <QString>

namespace qv {

// Where the installer reads and writes: the private installation under a home folder, the
// app's resources and the tools it runs. The app uses current(); tests build one under a
// temporary home so they never depend on the process-wide paths.
struct RuntimeLayout {
    QString home;
    QString installDir;
    QString stateDir;
    QString cliPath;
    QString runtimePackageDir;
    QString runtimeEntryPath;
    QString versionStampPath;
    QString privateNodePath;
    QString gatewayConfigPath;
    QString skillsDir;
    QString extensionsDir;
    QString launchAgentPlistPath;

    QString resourcesDir;  // Contents/Resources of the bundle
    QString launchctlPath; // the launch-agent tool
    QString appVersion;    // the bundle's short version
    QString updateMarkerPath;
    QString architecture; // "arm64" or "x86_64"

    // The process-wide paths, this bundle and this machine.
    static RuntimeLayout current();
    // The same composition under another home folder and another resources folder.
    static RuntimeLayout under(const QString& home, const QString& resourcesDir,
                               const QString& appVersion);

    // Resources are looked up by name and type; "" when absent.
    QString resource(const QString& nameWithType) const;
};

} // namespace qv
