/*
 * Probes a loopback port with short-lived blocking sockets, from a bare connect up to reading a
 * whole HTTP answer. The yes-or-no HTTP checks build on the status probe, and the ownership check
 * adds a lookup of who holds the port. Each call opens its own socket and keeps nothing
 * afterwards.
 */
#include "platform/Reachability.h"

#include "platform/PortOwner.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <cmath>

namespace qv {

namespace {

int millis(double seconds) {
    return static_cast<int>(std::llround(seconds * 1000.0));
}

} // namespace

int Reachability::httpStatus(quint16 port, double timeoutSeconds, const QString& path) {
    // One deadline covers connecting and reading: each wait gets only what the earlier ones left.
    QDeadlineTimer deadline(millis(timeoutSeconds));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return 0;
    const QByteArray request = "GET " + path.toUtf8() +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                               "\r\nConnection: close\r\n\r\n";
    socket.write(request);
    QByteArray head;
    // The status stands in the first line, so reading stops at the first line break and the rest
    // is dropped.
    while (!head.contains("\r\n")) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0 || !socket.waitForReadyRead(static_cast<int>(left)))
            break;
        head += socket.readAll();
    }
    socket.abort();
    // "HTTP/1.1 200 OK"
    if (!head.startsWith("HTTP/"))
        return 0;
    // "HTTP/1.1 404 Not Found" splits at the blanks into four parts, and the second gives 404.
    const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
    if (parts.size() < 2)
        return 0;
    bool ok = false;
    const int status = parts[1].toInt(&ok);
    return ok ? status : 0;
}

std::optional<QByteArray> Reachability::httpBody(quint16 port, double timeoutSeconds,
                                                 const QString& path) {
    // Small answers only (a health report); the connection closes after it.
    constexpr qsizetype maxAnswer = 64 * 1024;
    QDeadlineTimer deadline(millis(timeoutSeconds));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return std::nullopt;
    // HTTP/1.0: the body arrives whole, never chunked, and ends with the connection.
    socket.write("GET " + path.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                 QByteArray::number(port) + "\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    // Reading stops once the answer passes the cap, which counts the headers as well as the body.
    // The size check below then rejects it, while exactly 65536 bytes still pass.
    while (socket.state() == QAbstractSocket::ConnectedState && answer.size() <= maxAnswer) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            return std::nullopt;
        if (!socket.waitForReadyRead(static_cast<int>(left)))
            break;
        answer += socket.readAll();
    }
    // Takes what was still buffered when the connection closed and ended the loop.
    answer += socket.readAll();
    socket.abort();
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/") || headEnd < 0 || answer.size() > maxAnswer)
        return std::nullopt;
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    // A missing or non-numeric status becomes 0 and fails the 2xx check.
    const int status = statusLine.size() > 1 ? statusLine[1].toInt() : 0;
    if (status < 200 || status > 299)
        return std::nullopt;
    // Header names may come in any case, so they are compared in lower case. A server that sends
    // chunks anyway is refused, as its body would hold chunk sizes among the data.
    const QByteArray head = answer.left(headEnd).toLower();
    if (head.contains("transfer-encoding: chunked"))
        return std::nullopt;
    // Skips the four bytes of the blank line. An empty body gives an empty array, which differs
    // from none.
    return answer.mid(headEnd + 4);
}

// An error status such as 404 or 500 counts too, since it shows that a server answers.
bool Reachability::httpResponds(quint16 port, double timeoutSeconds, const QString& path) {
    return httpStatus(port, timeoutSeconds, path) > 0;
}

bool Reachability::ownListenerResponds(quint16 port, double timeoutSeconds, const QString& path) {
    return httpResponds(port, timeoutSeconds, path) &&
           PortOwner::listener(port) == PortOwner::Holder::user;
}

// Sends no request, so a listener that accepts but never answers counts here, though not in
// httpResponds.
bool Reachability::isListening(quint16 port, double timeoutSeconds) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(millis(timeoutSeconds));
    socket.abort();
    return connected;
}

} // namespace qv
