#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <memory>

namespace qvtest {

// A process of another user of the machine (uid 65534) listening on 127.0.0.1:port, as one
// that took a port of ours while our listener was away. It answers HTTP with a page that
// sends the address's fragment and the page's local storage back to it, answers a WebSocket
// upgrade with a "connect.challenge" event, and records every request head and every
// WebSocket frame (unmasked) it receives. It gives up after two minutes on its own.
class OtherUserListener {
public:
    // With `respawn`, a process killed (as the port clean-up of a root user kills it) is
    // started again at once, as a squatter's own loop would.
    explicit OtherUserListener(quint16 port, bool respawn = false);
    ~OtherUserListener();
    OtherUserListener(const OtherUserListener&) = delete;
    OtherUserListener& operator=(const OtherUserListener&) = delete;

    // Only root can act as another user; tests skip elsewhere.
    static bool available();

    // Starts it and waits until it listens; it retries the bind every 10 ms while the port
    // is taken, up to `bindTimeoutMs`.
    bool start(int bindTimeoutMs = 10000);
    // Stops listening; connections already accepted stay open.
    void stopListening();
    // Everything it recorded so far, one JSON object a line.
    QByteArray received();
    // The same once it has said nothing more for `quietMs`: what a client sent has had time
    // to arrive.
    QByteArray settled(int quietMs = 500);
    // Connections it accepted so far.
    int connections();

private:
    quint16 port_;
    bool respawn_;
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
};

} // namespace qvtest
