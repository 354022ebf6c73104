// The dashboard's process: the window and its web engine, started by the application the
// first time the dashboard is shown, so the engine never loads into the application.
#include "dashboard/DashboardProcess.h"
#include "dashboard/DashboardWindowController.h"
#include "dashboard/SoftwareRendering.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

#include <QApplication>
#include <cstdio>
#include <optional>
#include <sys/stat.h>

int main(int argc, char** argv) {
    // The application hands its end of the link over as descriptor 3, a socket.
    struct stat link {};
    if (::fstat(3, &link) != 0 || !S_ISSOCK(link.st_mode)) {
        std::fputs("QuorvaneDashboard is started by Quorvane\n", stderr);
        return 2;
    }
    const std::optional<QString> software = qv::SoftwareRendering::chooseBeforeApplication();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The same names as the application's, so settings and the web profile's folders match.
    QApplication::setOrganizationName("Quorvane");
    QApplication::setApplicationName("Quorvane");
    // Its window belongs to the application's launcher entry (Wayland's app id).
    QGuiApplication::setDesktopFileName("quorvane");
    QApplication::setWindowIcon(qv::Bundle::appIcon());
    QApplication::setQuitOnLastWindowClosed(false);
    // The application relays this process's lines into its own log.
    qv::setLogFileEnabled(false);
    if (software)
        qv::logLine(QStringLiteral("DashboardWindowController"), *software);

    qv::DashboardProcess& process = qv::DashboardProcess::shared();
    if (!process.isConnected())
        return 2;
    // exit, not quit: quit first asks every window to close, and the dashboard's window
    // answers a close by miniaturising.
    QObject::connect(
        &process, &qv::DashboardProcess::finished, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);
    const int status = QApplication::exec();
    qv::DashboardWindowController::releaseShared();
    return status;
}
