#pragma once

#include <QHostAddress>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace qv::sockdiag {

// The kernel's socket diagnostics (a NETLINK_SOCK_DIAG socket): one question about the TCP
// sockets of one port or of one connection, answered from the kernel's hash tables without
// walking every connection of the machine, as reading /proc/net/tcp does.

struct Endpoint {
    QHostAddress address;
    quint16 port = 0;
};

struct Socket {
    Endpoint local;
    Endpoint remote;
    int state = 0; // the kernel's TCP state: 1 established, 6 time-wait, 10 listen ...
    uid_t uid = 0;
    quint32 inode = 0; // 0 once its process has let go of the socket
};

inline constexpr int kEstablished = 1;
inline constexpr int kTimeWait = 6;
inline constexpr int kListen = 10;

// Every listening socket on the port, IPv4 and IPv6. None when the kernel refuses the
// question (no such netlink family, not permitted): the caller then reads /proc instead.
std::optional<std::vector<Socket>> listeners(quint16 port);

// The socket whose own end is `local` and whose peer is `remote` (at most one). None when
// the kernel refuses the question.
std::optional<std::vector<Socket>> connection(const Endpoint& local, const Endpoint& remote);

} // namespace qv::sockdiag
