#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QVector>

namespace qvtest {

// A tiny HTTP site on loopback, run by the test's own event loop: serves pages by path,
// closes connections without an answer, or sends the start of a page and then stalls.
class StandInSite : public QObject {
    Q_OBJECT
public:
    enum class Mode { Serve, Drop, Stall };

    struct Request {
        QString path;
        // The engine sends a User-Agent; the gateway probe does not.
        bool fromBrowser = false;
    };

    // Port 0 picks a free port.
    bool listen(quint16 port);
    quint16 port() const { return server_.serverPort(); }
    QString origin() const;

    void setMode(Mode mode) { mode_ = mode; }
    void page(const QString& path, const QByteArray& html);
    void redirect(const QString& path, const QString& location);

    const QVector<Request>& requests() const { return requests_; }
    int count(const QString& path, bool fromBrowser) const;

private:
    void accept();
    void answer(class QTcpSocket* socket, const QByteArray& head);

    struct Response {
        int status = 200;
        QByteArray location;
        QByteArray body;
    };

    QTcpServer server_;
    Mode mode_ = Mode::Serve;
    QMap<QString, Response> routes_;
    QVector<Request> requests_;
};

QByteArray titledPage(const QString& title, const QString& body = "page");

} // namespace qvtest
