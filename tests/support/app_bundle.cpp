/*
 * Copies the built application bundle, found through QV_BUNDLE_DIR, to where a test wants it, and
 * fills the environment a test hands to the processes it starts. Both ways of installing end in
 * copyBundleTo. launchctl is run from the built bundle itself, so unloading agents needs no copy.
 */
#include "support/app_bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace qvtest {

namespace {

// A cp that cannot be started, is killed, or takes longer than five minutes counts as failed, like
// one with a non-zero exit code.
bool runCopy(const QStringList& arguments) {
    QProcess cp;
    cp.start("/bin/cp", arguments);
    return cp.waitForFinished(300000) && cp.exitStatus() == QProcess::NormalExit &&
           cp.exitCode() == 0;
}

} // namespace

QString copyBundleTo(const QString& bundlePath) {
    const QString built = qEnvironmentVariable("QV_BUNDLE_DIR");
    // Only the parent folder is made. If `bundlePath` itself existed, cp would put the bundle
    // inside it instead of at that path.
    if (built.isEmpty() || !QDir().mkpath(QFileInfo(bundlePath).absolutePath()))
        return {};
    if (runCopy({"-al", built, bundlePath}))
        return bundlePath;
    // A failed run with links may leave part of the tree, and the plain copy would then land
    // inside it.
    QDir(bundlePath).removeRecursively();
    if (runCopy({"-a", built, bundlePath}))
        return bundlePath;
    return {};
}

QString installBundleIntoApplications(const QString& home) {
    return copyBundleTo(home + "/Applications/Quorvane.app");
}

QString bundledLaunchctl() {
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/launchctl";
}

void unloadLaunchAgents(const QString& home, const QProcessEnvironment& env) {
    const QDir agents(home + "/Library/LaunchAgents");
    for (const QString& plist : agents.entryList({"*.plist"})) {
        QProcess unload;
        unload.setProcessEnvironment(env);
        unload.start(bundledLaunchctl(), {"unload", agents.filePath(plist)});
        // The result is ignored, so one agent that fails to unload does not keep the rest loaded.
        unload.waitForFinished(30000);
    }
}

void putHome(QProcessEnvironment& env, const QString& home) {
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", home + "/.local/share");
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    env.insert("XDG_STATE_HOME", home + "/.local/state");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("QUORVANE_UPDATE_MARKER", home + "/update-marker");
}

void putServiceAddresses(QProcessEnvironment& env, const std::string& api, const std::string& web,
                         const std::string& version) {
    env.insert("QUORVANE_API_BASE_URL", QString::fromStdString(api));
    env.insert("QUORVANE_WEB_BASE_URL", QString::fromStdString(web));
    env.insert("QUORVANE_VERSION_URL", QString::fromStdString(version));
}

} // namespace qvtest
