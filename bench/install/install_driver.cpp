// One install of the runtime under $HOME, with the app's own components except the final
// gateway restart and the guardian's start (they only start work that outlives the
// install); the old gateway is
// looked for on a free port. Prints the milliseconds
// from the start of the run to its end. The pauses are removed with QUORVANE_CLOCK_SCALE=0.
#include "guardian/GuardianManager.h"
#include "platform/Bundle.h"
#include "runtime/CLIInstaller.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_install BUNDLE.app\n");
        return 2;
    }
    qv::Bundle::setBundlePathForTesting(QString::fromLocal8Bit(argv[1]));
    const auto layout = qv::RuntimeLayout::current();
    auto hooks = qv::InstallHooks::system(layout);
    hooks.restartGateway = {};
    // Nothing starts the gateway here, so there is nothing to wait for.
    hooks.gatewayFailure = {};
    // The guardian's files are part of the install; starting it would leave a gateway running.
    hooks.installGuardian = [] { qv::GuardianManager::shared().installGuardian(); };
    // The same work on a port nobody uses: a benchmark never kills another process.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const int port = probe.serverPort();
    probe.close();
    hooks.stopOldGateway = [layout, port] { qv::CLIInstaller::stopOldGateway(layout, port); };
    qv::CLIInstaller installer(layout, hooks);

    QElapsedTimer timer;
    timer.start();
    installer.install([&] {
        const auto error = installer.errorMessage.get();
        if (error)
            std::fprintf(stderr, "install failed: %s\n", qPrintable(*error));
        std::printf("%lld\n", static_cast<long long>(timer.elapsed()));
        app.exit(error ? 1 : 0);
    });
    return app.exec();
}
