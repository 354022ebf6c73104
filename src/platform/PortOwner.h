#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace qv {

// Which user holds a TCP port or socket on loopback, from the kernel's socket tables (/proc/net/tcp
// and /proc/net/tcp6), whose uid column names the owner of every socket. Loopback is shared by
// every user of the machine, so a token goes only to a socket of the user's own.
class PortOwner {
public:
    enum class Holder {
        nobody,    // no such socket in the tables
        user,      // the user's own
        otherUser, // another user's process
        unknown,   // the tables cannot be read
    };

    // Both tables, read once.
    struct Tables {
        QByteArray tcp;
        QByteArray tcp6;
        bool readable = false;

        static Tables read();
    };

    // Who takes connections to 127.0.0.1:port: listeners bound to 127.0.0.1, to any address
    // (0.0.0.0, ::) or to ::ffff:127.0.0.1. One of another user's among them is enough for
    // otherUser.
    static Holder listener(const Tables& tables, quint16 port, uid_t self);
    static Holder listener(quint16 port);
    // Whether any socket listens on the port, on any address.
    static bool anyListener(const Tables& tables, quint16 port);

    // Who accepted the connection from 127.0.0.1:clientPort to 127.0.0.1:port: the accepted
    // socket carries the owner of the listener that took it, even one that has gone since.
    static Holder acceptor(const Tables& tables, quint16 port, quint16 clientPort, uid_t self);
    static Holder acceptor(quint16 port, quint16 clientPort);

    // One end of a TCP connection.
    struct Endpoint {
        QHostAddress address;
        quint16 port = 0;
    };
    // The uid owning the open socket whose own end is `local` and whose peer is `remote`; none
    // when no such socket is in the tables (closed already, let go of, or not of this machine).
    // A listener on loopback learns from it which user holds the other end of a connection.
    static std::optional<uid_t> socketOwner(const Tables& tables, const Endpoint& local,
                                            const Endpoint& remote);
    static std::optional<uid_t> socketOwner(const Endpoint& local, const Endpoint& remote);

    // What the user and the log are told: "port 8789 is held by another user's process".
    static QString heldByOtherUser(int port);
    // Why nothing was sent to the port: the line above, or that its owner could not be told.
    static QString refusal(int port, Holder holder);
};

} // namespace qv
