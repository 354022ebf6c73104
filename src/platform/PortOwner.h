#pragma once

#include "platform/SockDiag.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace qv {

// Which user holds a TCP port or socket on loopback. Loopback is shared by every user of the
// machine, so a token goes only to a socket of the user's own. Each question asks the kernel
// about the one port or connection (socket diagnostics over netlink: microseconds). Where the
// kernel refuses that, the socket tables /proc/net/tcp and tcp6 are read instead; reading them
// walks every connection of the machine. Nothing is remembered between questions.
class PortOwner {
public:
    enum class Holder {
        nobody,    // no such socket in the tables
        user,      // the user's own
        otherUser, // another user's process
        unknown,   // neither the kernel nor the tables answer
    };

    // Both tables, read once: the fallback, and what the overloads taking them parse.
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
    // Whether any socket listens on the port, on any address; none when nothing answers.
    static bool anyListener(const Tables& tables, quint16 port);
    static std::optional<bool> anyListener(quint16 port);

    // Who accepted the connection from 127.0.0.1:clientPort to 127.0.0.1:port: the accepted
    // socket carries the owner of the listener that took it, even one that has gone since.
    static Holder acceptor(const Tables& tables, quint16 port, quint16 clientPort, uid_t self);
    static Holder acceptor(quint16 port, quint16 clientPort);

    // One end of a TCP connection.
    using Endpoint = sockdiag::Endpoint;
    // The uid owning the open socket whose own end is `local` and whose peer is `remote`; none
    // when there is no such socket (closed already, let go of, or not of this machine).
    // A listener on loopback learns from it which user holds the other end of a connection.
    static std::optional<uid_t> socketOwner(const Tables& tables, const Endpoint& local,
                                            const Endpoint& remote);
    static std::optional<uid_t> socketOwner(const Endpoint& local, const Endpoint& remote);

    // What became of a process that a port clean-up asked to end.
    enum class Ending {
        ended,     // the user's own: SIGKILL sent
        otherUser, // another user's, or one whose owner cannot be read: left running
        gone,      // no such process any more
    };
    // Sends SIGKILL to the process when it is the user's own, that is when every uid it runs
    // with (real, effective, saved, file system) is the application's effective uid; a root
    // application could end any process of the machine. The owner read and the signal concern
    // the same process, even if its id passes to another meanwhile.
    static Ending killOwnProcess(qint64 pid);

    // What the user and the log are told: "port 8789 is held by another user's process".
    static QString heldByOtherUser(int port);
    // Why nothing was sent to the port: the line above, or that its owner could not be told.
    static QString refusal(int port, Holder holder);
};

} // namespace qv
