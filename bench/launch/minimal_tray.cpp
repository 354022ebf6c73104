// A minimal Qt Widgets program: a tray icon and one HTTP request to the gateway's port from
// its event loop. It then idles until terminated.
#include <QApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::blue);
    QSystemTrayIcon tray{QIcon(pixmap)};
    tray.show();
    QNetworkAccessManager network;
    QTimer::singleShot(0, &app, [&] {
        QNetworkRequest request(QUrl("http://127.0.0.1:8789/"));
        request.setTransferTimeout(2000);
        QNetworkReply* reply = network.get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    });
    std::signal(SIGTERM, [](int) { QCoreApplication::quit(); });
    return QApplication::exec();
}
