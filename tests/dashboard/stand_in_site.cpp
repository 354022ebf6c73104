/*
 * A small HTTP server on the loopback address that serves pages and redirects registered by path.
 * Each request is recorded once its headers are complete, then held, stalled, dropped or answered
 * according to the current mode. Held requests wait until release() sets a new mode and settles
 * them under it.
 */
#include "stand_in_site.h"

#include <QTcpSocket>
#include <utility>

namespace qvtest {

// The unique connection keeps a repeated call from running accept() twice for each signal.
bool StandInSite::listen(quint16 port) {
    connect(&server_, &QTcpServer::newConnection, this, &StandInSite::accept, Qt::UniqueConnection);
    return server_.listen(QHostAddress::LocalHost, port);
}

QString StandInSite::origin() const {
    return "http://127.0.0.1:" + QString::number(port());
}

void StandInSite::page(const QString& path, const QByteArray& html) {
    routes_[path] = Response{200, {}, html};
}

void StandInSite::redirect(const QString& path, const QString& location) {
    routes_[path] = Response{302, location.toUtf8(), {}};
}

int StandInSite::count(const QString& path, bool fromBrowser) const {
    int n = 0;
    for (const auto& request : requests_)
        n += request.path == path && request.fromBrowser == fromBrowser ? 1 : 0;
    return n;
}

void StandInSite::accept() {
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // Headers may arrive in pieces, so each socket has a buffer that lasts from one read to
        // the next.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            answer(socket, head);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void StandInSite::answer(QTcpSocket* socket, const QByteArray& head) {
    // From "GET /a?x=1 HTTP/1.1" the target is "/a?x=1" and the path "/a", so routes and counts
    // ignore the query.
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    const QString target = requestLine.size() > 1 ? QString::fromUtf8(requestLine[1]) : "/";
    const QString path = target.section('?', 0, 0);
    // A request counts as the browser's if it has a User-Agent header, in any letter case. It is
    // recorded before the mode is looked at, so held requests count too.
    requests_.push_back({path, head.toLower().contains("\r\nuser-agent:")});

    if (mode_ == Mode::Hold) {
        held_.push_back({socket, path});
        return;
    }
    respond(socket, path);
}

void StandInSite::release(Mode mode) {
    mode_ = mode;
    // The list is emptied first, so a later release cannot answer the same request again.
    const auto held = std::exchange(held_, {});
    for (const auto& [socket, path] : held) {
        if (socket)
            respond(socket, path);
    }
}

void StandInSite::respond(QTcpSocket* socket, const QString& path) {
    if (mode_ == Mode::Stall) {
        // Headers and a first piece of the page, then silence: the browser has committed.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n"
                      "\r\n<!doctype html><html><head>");
        return;
    }
    if (mode_ == Mode::Drop) {
        socket->disconnectFromHost();
        return;
    }
    const auto route = routes_.constFind(path);
    // A path that was never registered gets a 404.
    const Response response = route != routes_.cend() ? *route : Response{404, {}, "missing"};
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + " X\r\n";
    if (!response.location.isEmpty())
        reply += "Location: " + response.location + "\r\n";
    reply += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
             "Connection: close\r\nContent-Length: " +
             QByteArray::number(response.body.size()) + "\r\n\r\n" + response.body;
    socket->write(reply);
    // Qt sends what is still waiting to be written before it closes the connection.
    socket->disconnectFromHost();
}

QByteArray titledPage(const QString& title, const QString& body) {
    // A null title leaves the element out, while an empty one gives an empty title element.
    const QString head = title.isNull() ? QString() : "<title>" + title + "</title>";
    return ("<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>")
        .toUtf8();
}

} // namespace qvtest
