// Shows the dashboard as the application does (its process started on first show) and
// prints, in milliseconds since this process started, when its web view first finishes a
// load, as the line the dashboard's process logs then reaches this one.
#include "app/Dashboard.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const qint64 started = std::atoll(qgetenv("BENCH_T0_MS").constData());
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorvane");
    QApplication::setApplicationName("Quorvane");
    qv::Bundle::setBundlePathForTesting(QStringLiteral(QV_BUNDLE_PATH));
    const qint64 t0 = started > 0 ? started : QDateTime::currentMSecsSinceEpoch();
    // Loads that fail log nothing; the time-out below ends those runs.
    qv::setLogObserver([t0](const QString& line) {
        if (!line.startsWith(QLatin1String("[DashboardWindowController] loaded http")))
            return;
        std::printf("%lld ok\n", QDateTime::currentMSecsSinceEpoch() - t0);
        std::fflush(stdout);
        // The dashboard's process goes first: left running, it would still write into the
        // home the next run removes, and take the machine from that run.
        QMetaObject::invokeMethod(
            qApp,
            [] {
                qv::Dashboard::stop();
                std::_Exit(0);
            },
            Qt::QueuedConnection);
    });
    qv::Dashboard::show();
    QTimer::singleShot(60000, [] { std::_Exit(3); });
    return QApplication::exec();
}
