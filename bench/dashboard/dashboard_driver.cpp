// Shows the dashboard as the application does (its library loaded on first show) and prints,
// in milliseconds since the process started, when its web view first finishes a load.
#include "app/Dashboard.h"
#include "platform/Bundle.h"

#include <QApplication>
#include <QDateTime>
#include <QMetaMethod>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>

namespace {

class Stopwatch : public QObject {
    Q_OBJECT
public:
    explicit Stopwatch(qint64 startedMs) : startedMs_(startedMs) {}

public slots:
    void finished(bool ok) {
        std::printf("%lld %s\n", QDateTime::currentMSecsSinceEpoch() - startedMs_,
                    ok ? "ok" : "failed");
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
    }

private:
    qint64 startedMs_;
};

} // namespace

int main(int argc, char** argv) {
    const qint64 started = std::atoll(qgetenv("BENCH_T0_MS").constData());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quorvane");
    QApplication::setApplicationName("Quorvane");
    qv::Bundle::setBundlePathForTesting(QStringLiteral(QV_BUNDLE_PATH));
    Stopwatch stopwatch(started > 0 ? started : QDateTime::currentMSecsSinceEpoch());

    qv::Dashboard::show();
    QWidget* window = qv::Dashboard::window();
    if (window == nullptr)
        return 2;
    // The view is found by its class name, so this program links no web engine itself.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        if (!child->inherits("QWebEngineView"))
            continue;
        const QMetaObject* meta = child->metaObject();
        const QMetaMethod signal = meta->method(meta->indexOfSignal("loadFinished(bool)"));
        const QMetaMethod slot =
            stopwatch.metaObject()->method(stopwatch.metaObject()->indexOfSlot("finished(bool)"));
        QObject::connect(child, signal, &stopwatch, slot);
        break;
    }
    QTimer::singleShot(60000, [] { std::_Exit(3); });
    return QApplication::exec();
}

#include "dashboard_driver.moc"
