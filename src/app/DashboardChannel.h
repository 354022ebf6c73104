#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

class QLocalSocket;

namespace qv {

// One end of the private link between the application and its dashboard process: a socket
// pair made at the child's start, so no other process can reach it. Each message is a type
// and a map of values, framed with QDataStream so values keep their types across (an
// integer stays an integer). Main thread only.
class DashboardChannel : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `socketDescriptor`, a connected stream socket.
    explicit DashboardChannel(int socketDescriptor, QObject* parent = nullptr);
    ~DashboardChannel() override;
    DashboardChannel(const DashboardChannel&) = delete;
    DashboardChannel& operator=(const DashboardChannel&) = delete;

    bool isOpen() const;
    // Queues the message; it is written as soon as the socket takes it. Dropped when closed.
    void send(const QString& type, const QVariantMap& values = {});
    void close();

signals:
    void received(const QString& type, const QVariantMap& values);
    // The other end went away (or the socket failed); emitted once.
    void closed();

private:
    void readMessages();
    void markClosed();

    std::unique_ptr<QLocalSocket> socket_;
    bool closed_ = false;
};

} // namespace qv
