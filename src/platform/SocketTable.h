#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <optional>
#include <sys/types.h>

namespace qv {

// The kernel's tables of TCP sockets (/proc/net/tcp and /proc/net/tcp6) name the owner of
// each socket of this network namespace. A listener on loopback learns from them which user
// holds the other end of a connection.
class SocketTable {
public:
    struct Endpoint {
        QHostAddress address;
        quint16 port = 0;
    };

    // The uid owning the open socket whose own end is `local` and whose peer is `remote`;
    // none when no such socket is in the tables (closed already, or not of this machine).
    static std::optional<uid_t> ownerOf(const Endpoint& local, const Endpoint& remote);
    // The same over the text of one table.
    static std::optional<uid_t> ownerIn(const QByteArray& table, const Endpoint& local,
                                        const Endpoint& remote);
};

} // namespace qv
