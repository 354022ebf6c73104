#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVector>

namespace qvtest {

// A tiny HTTP site on loopback, run by the test's own event loop: serves pages by path,
// closes connections without an answer, sends the start of a page and then stalls, or holds
// requests unanswered until released.
class StandInSite : public QObject {
    Q_OBJECT
public:
    enum class Mode { Serve, Drop, Stall, Hold };

    struct Request {
        QString path;
        // The engine sends a User-Agent; the gateway probe does not.
        bool fromBrowser = false;
    };

    // Port 0 picks a free port.
    bool listen(quint16 port);
    // Stops listening: the port is free for someone else.
    void close() { server_.close(); }
    quint16 port() const { return server_.serverPort(); }
    QString origin() const;

    void setMode(Mode mode) { mode_ = mode; }
    // Answers the held requests, and those that follow, as `mode` does.
    void release(Mode mode = Mode::Serve);
    void page(const QString& path, const QByteArray& html);
    void redirect(const QString& path, const QString& location);

    const QVector<Request>& requests() const { return requests_; }
    int count(const QString& path, bool fromBrowser) const;

private:
    void accept();
    void answer(class QTcpSocket* socket, const QByteArray& head);
    void respond(class QTcpSocket* socket, const QString& path);

    struct Response {
        int status = 200;
        QByteArray location;
        QByteArray body;
    };

    QTcpServer server_;
    Mode mode_ = Mode::Serve;
    QMap<QString, Response> routes_;
    QVector<Request> requests_;
    QVector<QPair<QPointer<QTcpSocket>, QString>> held_;
};

QByteArray titledPage(const QString& title, const QString& body = "page");

} // namespace qvtest
