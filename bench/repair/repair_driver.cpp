// The guardian's repair against the bare runtime. Under $HOME it installs the runtime with
// the app's own components, loads the main gateway's launch agent and then, run after run:
//  - repair: unloads the agent (gateway gone, port free), calls triggerManualRepair and
//    measures until "/healthz" answers 200 again;
//  - bare: starts the runtime's gateway directly and measures from exec to the same answer.
// Prints both medians in milliseconds and their ratio. Fixed pauses come from
// QUORVANE_CLOCK_SCALE (0 removes them).
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "platform/Bundle.h"
#include "platform/Reachability.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kPollMs = 10;
constexpr qint64 kGiveUpMs = 120000;

bool healthy() {
    return qv::Reachability::httpStatus(qv::Paths::mainPort, 0.5, "/healthz") == 200;
}

// Milliseconds until "/healthz" answers 200, or -1.
qint64 untilHealthy(const QElapsedTimer& since) {
    while (since.elapsed() < kGiveUpMs) {
        if (healthy())
            return since.elapsed();
        QThread::msleep(kPollMs);
    }
    return -1;
}

bool untilDown() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000) {
        if (!qv::GatewayManager::anyListenerOn(qv::Paths::mainPort))
            return true;
        QThread::msleep(kPollMs);
    }
    return false;
}

qint64 median(std::vector<qint64> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void spin(QEventLoop& loop) {
    loop.processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_repair BUNDLE.app [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;
    qv::Bundle::setBundlePathForTesting(
        QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    if (qv::GatewayManager::anyListenerOn(qv::Paths::mainPort)) {
        std::fprintf(stderr, "port %d is in use: run where it is free (unshare --net)\n",
                     qv::Paths::mainPort);
        return 1;
    }

    // The installation, without the guardian's start or the final restart.
    const auto layout = qv::RuntimeLayout::current();
    auto hooks = qv::InstallHooks::system(layout);
    hooks.restartGateway = {};
    // Nothing starts the gateway here, so there is nothing to wait for.
    hooks.gatewayFailure = {};
    hooks.installGuardian = {};
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int freePort = probe.serverPort();
    probe.close();
    hooks.stopOldGateway = [layout, freePort] {
        qv::CLIInstaller::stopOldGateway(layout, freePort);
    };
    qv::CLIInstaller installer(layout, hooks);
    bool installed = false;
    installer.install([&] { installed = true; });
    QEventLoop loop;
    while (!installed)
        spin(loop);
    if (installer.errorMessage.get()) {
        std::fprintf(stderr, "install failed: %s\n", qPrintable(*installer.errorMessage.get()));
        return 1;
    }
    // The repair script finds launchctl beside the application; here, on its PATH.
    QFile::link(qv::Bundle::executableDir() + "/launchctl", layout.installDir + "/bin/launchctl");

    const QString plist = qv::Paths::launchAgentPlistPath();
    qv::runLaunchctl({"launchctl", "load", "-w", plist});
    QElapsedTimer first;
    first.start();
    if (untilHealthy(first) < 0) {
        std::fprintf(stderr, "the gateway did not start under its launch agent\n");
        return 1;
    }

    auto& guardian = qv::GuardianManager::shared();
    std::vector<qint64> repairMs;
    std::vector<qint64> bareMs;
    for (int run = 0; run < runs; ++run) {
        qv::runLaunchctl({"launchctl", "unload", plist});
        if (!untilDown()) {
            std::fprintf(stderr, "the gateway did not stop\n");
            return 1;
        }
        QElapsedTimer timer;
        timer.start();
        guardian.triggerManualRepair();
        const qint64 repaired = untilHealthy(timer);
        while (guardian.repairInProgress())
            spin(loop);
        if (repaired < 0) {
            std::fprintf(stderr, "the repair did not bring the gateway back\n");
            return 1;
        }
        repairMs.push_back(repaired);

        qv::runLaunchctl({"launchctl", "unload", plist});
        untilDown();
        QProcess bare;
        bare.setProgram(qv::CLIInstaller::nodePath(layout));
        bare.setArguments({layout.runtimeEntryPath, "--profile", qv::Paths::mainProfile(),
                           "gateway", "--port", QString::number(qv::Paths::mainPort),
                           "--allow-unconfigured"});
        bare.setStandardOutputFile(QProcess::nullDevice());
        bare.setStandardErrorFile(QProcess::nullDevice());
        QElapsedTimer exec;
        exec.start();
        bare.start();
        const qint64 up = untilHealthy(exec);
        bare.terminate();
        bare.waitForFinished(10000);
        if (up < 0) {
            std::fprintf(stderr, "the bare runtime did not answer\n");
            return 1;
        }
        bareMs.push_back(up);
        qv::runLaunchctl({"launchctl", "load", "-w", plist});
        QElapsedTimer again;
        again.start();
        untilHealthy(again);
    }
    qv::runLaunchctl({"launchctl", "unload", plist});
    const qint64 repair = median(repairMs);
    const qint64 bare = median(bareMs);
    std::printf("repair, trigger to /healthz (median of %d): %lld ms\n", runs,
                static_cast<long long>(repair));
    std::printf("bare runtime, exec to /healthz (median of %d): %lld ms\n", runs,
                static_cast<long long>(bare));
    std::printf("ratio: %.2f\n", static_cast<double>(repair) / static_cast<double>(bare));
    return 0;
}
