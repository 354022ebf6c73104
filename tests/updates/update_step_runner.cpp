// Runs one runtime or skills update as the application runs it and ends itself with SIGKILL
// when the update reaches the named step, so that a test sees what a kill there leaves and
// what the next start makes of it.
//
//   qv_update_step_runner runtime PACKAGE_DIR URL SHA256 VERSION STEP [fake|fake-fails|app]
//   qv_update_step_runner skills SKILLS_DIR URL SHA256 VERSION STEP
//
// "fake" has no gateway: the check passes when the package's "--version" names the offer
// ("fake-fails": it never passes). "app" drives the application's own components for the
// profile of $HOME (its launchctl, gateway restart and health probe). Exit status 0 when the
// update ended done, 1 when it failed, 2 for a wrong command line.
#include "platform/Bundle.h"
#include "platform/MachineInfo.h"
#include "updates/BundleUpdater.h"
#include "updates/SkillsUpdater.h"

#include <QApplication>
#include <QProcess>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

std::optional<QString> packageVersion(const QString& packageDir) {
    const QString node = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources/node/" +
                         qv::MachineInfo::architectureName() + "/node";
    QProcess process;
    process.start(node, {packageDir + "/vantorix.mjs", "--version"});
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return std::nullopt;
    const QString text = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (!text.startsWith("vantorix "))
        return std::nullopt;
    return text.mid(9);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() < 6 || (args[0] != "runtime" && args[0] != "skills")) {
        std::fprintf(stderr, "usage: qv_update_step_runner runtime|skills DIR URL SHA256 "
                             "VERSION STEP [fake|fake-fails|app]\n");
        return 2;
    }
    const QString target = args[1];
    qv::VersionInfo offer;
    offer.downloadUrl = args[2];
    offer.sha256 = args[3];
    offer.version = args[4];
    const QString killAt = args[5];
    const QString mode = args.value(6, "fake");
    auto reached = [killAt](const QString& step) {
        if (step == killAt)
            ::kill(::getpid(), SIGKILL);
    };
    if (!qEnvironmentVariable("QV_BUNDLE_DIR").isEmpty())
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));

    int status = 1;
    if (args[0] == "skills") {
        qv::SkillsUpdater updater(target, reached);
        updater.performUpdate(offer, [&] {
            status = updater.state.get().phase == qv::UpdatePhase::done ? 0 : 1;
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
        return status;
    }

    qv::BundleUpdater::Environment environment;
    if (mode == "app") {
        environment = qv::BundleUpdater::applicationEnvironment();
    } else {
        const bool fails = mode == "fake-fails";
        environment.runtimePackageDir = target;
        environment.stopGateway = [] {};
        environment.restartGateway = [] {};
        environment.waitForGateway = [fails](const QString&, double) { return !fails; };
        environment.installedVersion = [target] { return packageVersion(target); };
    }
    environment.reachedStep = reached;
    qv::BundleUpdater updater(environment);
    updater.performUpdate(offer, [&] {
        status = updater.state.get().phase == qv::UpdatePhase::done ? 0 : 1;
        QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return status;
}
