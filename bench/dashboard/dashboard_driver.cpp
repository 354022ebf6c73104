// Shows the dashboard as the application does (its process started on first show) and
// prints, in milliseconds since this process started, when its web view first finishes a
// load, as the line the dashboard's process logs then reaches this one. The steps on the way
// come first, one "step NAME MS" line each, as this process sees them.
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
    const qint64 t0 = started > 0 ? started : QDateTime::currentMSecsSinceEpoch();
    const auto step = [t0](const char* name) {
        std::printf("step %s %lld\n", name, QDateTime::currentMSecsSinceEpoch() - t0);
    };
    step("main");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorvane");
    QApplication::setApplicationName("Quorvane");
    qv::Bundle::setBundlePathForTesting(QStringLiteral(QV_BUNDLE_PATH));
    step("application");
    // Loads that fail log nothing; the time-out below ends those runs.
    bool asked = false;
    qv::setLogObserver([t0, step, &asked](const QString& line) {
        // The engine asks whether it may go to the gateway's page: the load has begun.
        if (!asked && line.startsWith(QLatin1String("[SkillLauncher] decidePolicyFor(new): "
                                                    "scheme=http url=http://127.0.0.1:8789"))) {
            asked = true;
            step("navigation");
        }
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
    bool shown = false;
    qv::Dashboard::observeWindowState(&app, [step, &shown] {
        if (!shown && qv::Dashboard::windowState().visible) {
            shown = true;
            step("window");
        }
    });
    qv::Dashboard::show();
    step("spawned");
    QTimer::singleShot(60000, [] { std::_Exit(3); });
    return QApplication::exec();
}
