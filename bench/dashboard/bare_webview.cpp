// The yardstick: a bare web view loading the page given, printing in milliseconds since the
// process started when the load finishes.
#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const qint64 started = std::atoll(qgetenv("BENCH_T0_MS").constData());
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const qint64 t0 = started > 0 ? started : QDateTime::currentMSecsSinceEpoch();
    QWebEngineView view;
    view.resize(1200, 820);
    QObject::connect(&view, &QWebEngineView::loadFinished, [t0](bool ok) {
        std::printf("%lld %s\n", QDateTime::currentMSecsSinceEpoch() - t0, ok ? "ok" : "failed");
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
    });
    view.show();
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    QTimer::singleShot(60000, [] { std::_Exit(3); });
    return QApplication::exec();
}
