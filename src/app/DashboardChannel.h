#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <memory>
#include <utility>

class QLocalSocket;

namespace qv {

// One end of the private link between the application and its dashboard process: a socket
// pair made at the child's start, so no other process can reach it. Each message is a type
// and a map of values, framed with QDataStream so values keep their types across (an
// integer stays an integer). Main thread only.
//
// Whole frames are read as soon as they come and handed out one per turn of the event loop,
// so a handler that runs a modal alert (a nested event loop) never stops the reading: the
// messages that follow are handled inside that alert's loop, in order.
class DashboardChannel : public QObject {
    Q_OBJECT
public:
    // Takes ownership of `socketDescriptor`, a connected stream socket.
    explicit DashboardChannel(int socketDescriptor, QObject* parent = nullptr);
    ~DashboardChannel() override;
    DashboardChannel(const DashboardChannel&) = delete;
    DashboardChannel& operator=(const DashboardChannel&) = delete;

    bool isOpen() const;
    // `closed` has been emitted: everything read has been handed out.
    bool hasClosed() const { return closedEmitted_; }
    // Queues the message; it is written as soon as the socket takes it. Dropped when closed.
    void send(const QString& type, const QVariantMap& values = {});
    // Writes what is queued now, for a sender about to hold its thread for a while.
    void flush();
    // Ends the link from this side: what was read and not yet handed out is dropped.
    void close();
    // Blocks until a message that `matches` arrives, at most `timeoutMs`; messages read on the
    // way are handed out later as usual. For the quit path, where no event loop runs.
    bool waitForMessage(const std::function<bool(const QString&, const QVariantMap&)>& matches,
                        int timeoutMs);

signals:
    void received(const QString& type, const QVariantMap& values);
    // The other end went away (or the socket failed); emitted once, after every message
    // read before it.
    void closed();

private:
    void readMessages();
    void peerGone();
    void scheduleDelivery();
    void deliverNext();

    std::unique_ptr<QLocalSocket> socket_;
    std::deque<std::pair<QString, QVariantMap>> inbox_;
    bool deliveryScheduled_ = false;
    // The other end went away; `closed` follows the messages still in the inbox.
    bool peerGone_ = false;
    bool closedEmitted_ = false;
    // Nothing more is sent.
    bool closed_ = false;
};

} // namespace qv
