// The yardstick for the dashboard's memory: the least a Qt program that shows a page in a web
// view does. It loads the address given, prints "loaded" once the load has finished and
// idles until terminated.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_minimal_webview URL\n", stderr);
        return 2;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QWebEngineView view;
    view.resize(1200, 820);
    QObject::connect(&view, &QWebEngineView::loadFinished, [](bool ok) {
        std::puts(ok ? "loaded" : "failed");
        std::fflush(stdout);
    });
    view.show();
    view.load(QUrl(QString::fromLocal8Bit(argv[1])));
    return QApplication::exec();
}
