#include "support/app_bundle.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace qvtest {

namespace {

bool runCopy(const QStringList& arguments) {
    QProcess cp;
    cp.start("/bin/cp", arguments);
    return cp.waitForFinished(300000) && cp.exitStatus() == QProcess::NormalExit &&
           cp.exitCode() == 0;
}

} // namespace

QString copyBundleTo(const QString& bundlePath) {
    const QString built = qEnvironmentVariable("QV_BUNDLE_DIR");
    if (built.isEmpty() || !QDir().mkpath(QFileInfo(bundlePath).absolutePath()))
        return {};
    if (runCopy({"-al", built, bundlePath}))
        return bundlePath;
    QDir(bundlePath).removeRecursively();
    if (runCopy({"-a", built, bundlePath}))
        return bundlePath;
    return {};
}

QString installBundleIntoApplications(const QString& home) {
    return copyBundleTo(home + "/Applications/Quorvane.app");
}

} // namespace qvtest
