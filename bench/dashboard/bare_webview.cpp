// The yardstick: a bare web view loading the page given, printing in milliseconds since the
// process started when the load finishes. The steps on the way come first, one
// "step NAME MS" line each.
#include <QApplication>
#include <QDateTime>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const qint64 started = std::atoll(qgetenv("BENCH_T0_MS").constData());
    const qint64 t0 = started > 0 ? started : QDateTime::currentMSecsSinceEpoch();
    const auto step = [t0](const char* name) {
        std::printf("step %s %lld\n", name, QDateTime::currentMSecsSinceEpoch() - t0);
    };
    step("main");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    step("application");
    QWebEngineView view;
    view.resize(1200, 820);
    QObject::connect(&view, &QWebEngineView::loadStarted, [step] { step("navigation"); });
    QObject::connect(&view, &QWebEngineView::loadFinished, [t0](bool ok) {
        std::printf("%lld %s\n", QDateTime::currentMSecsSinceEpoch() - t0, ok ? "ok" : "failed");
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
    });
    view.show();
    step("window");
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    QTimer::singleShot(60000, [] { std::_Exit(3); });
    return QApplication::exec();
}
