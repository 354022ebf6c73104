#include "platform/SockDiag.h"

#include <QtEndian>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qv::sockdiag {

namespace {

// An open netlink socket to the kernel's socket diagnostics, closed with the object.
class Channel {
public:
    Channel() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ < 0)
            return;
        // The kernel answers at once; this only bounds a kernel that never does.
        const timeval limit{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Channel() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Sends one request; then calls `take` for every socket in the answer. False when the
    // kernel refuses or the exchange fails; true with no socket taken when none matched.
    template <typename Take> bool ask(const inet_diag_req_v2& request, bool dump, Take take) {
        struct {
            nlmsghdr head;
            inet_diag_req_v2 body;
        } message{};
        message.head.nlmsg_len = sizeof message;
        message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.head.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
        message.head.nlmsg_seq = ++sequence_;
        message.body = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) != static_cast<ssize_t>(sizeof message))
            return false;

        alignas(nlmsghdr) std::array<char, 32768> buffer{};
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            // Only the kernel speaks on this socket.
            if (from.nl_pid != 0)
                continue;
            auto length = static_cast<unsigned int>(got);
            for (auto* head = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(head, length);
                 head = NLMSG_NEXT(head, length)) {
                if (head->nlmsg_seq != sequence_)
                    continue;
                if (head->nlmsg_type == NLMSG_DONE)
                    return true;
                if (head->nlmsg_type == NLMSG_ERROR) {
                    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return false;
                    const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error;
                    // No socket of that four-tuple: an answer, not a refusal.
                    return error == 0 || error == -ENOENT;
                }
                if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    continue;
                take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(head)));
                if (!dump)
                    return true;
            }
        }
    }

private:
    int fd_;
    __u32 sequence_ = 0;
};

QHostAddress addressOf(int family, const __be32 (&words)[4]) {
    if (family == AF_INET)
        return QHostAddress(qFromBigEndian(words[0]));
    Q_IPV6ADDR bytes{};
    std::memcpy(bytes.c, words, sizeof bytes.c);
    return QHostAddress(bytes);
}

Socket socketOf(const inet_diag_msg& message) {
    Socket socket;
    socket.local = {addressOf(message.idiag_family, message.id.idiag_src),
                    qFromBigEndian(message.id.idiag_sport)};
    socket.remote = {addressOf(message.idiag_family, message.id.idiag_dst),
                     qFromBigEndian(message.id.idiag_dport)};
    socket.state = message.idiag_state;
    socket.uid = static_cast<uid_t>(message.idiag_uid);
    socket.inode = message.idiag_inode;
    return socket;
}

inet_diag_req_v2 request(int family, __u32 states) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<__u8>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = states;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// The address as the request carries it: in the family asked, in network order.
bool putAddress(const QHostAddress& address, int family, __be32 (&words)[4]) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4); // also takes ::ffff:a.b.c.d
    if (family == AF_INET) {
        if (!isV4)
            return false;
        words[0] = qToBigEndian(v4);
        return true;
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(words, bytes.c, sizeof bytes.c);
    return true;
}

bool same(const Endpoint& a, const Endpoint& b) {
    return a.port == b.port && a.address.isEqual(b.address, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace

std::optional<std::vector<Socket>> listeners(quint16 port) {
    Channel channel;
    if (!channel.isOpen())
        return std::nullopt;
    std::vector<Socket> found;
    for (const int family : {AF_INET, AF_INET6}) {
        // Listeners only, so the kernel walks its listening table and skips the connections;
        // it compares the source port itself.
        inet_diag_req_v2 ask = request(family, 1U << kListen);
        ask.id.idiag_sport = qToBigEndian(port);
        const bool answered = channel.ask(ask, true, [&](const inet_diag_msg& message) {
            const Socket socket = socketOf(message);
            if (socket.state == kListen && socket.local.port == port)
                found.push_back(socket);
        });
        if (!answered)
            return std::nullopt;
    }
    return found;
}

std::optional<std::vector<Socket>> connection(const Endpoint& local, const Endpoint& remote) {
    Channel channel;
    if (!channel.isOpen())
        return std::nullopt;
    bool localV4 = false;
    bool remoteV4 = false;
    local.address.toIPv4Address(&localV4);
    remote.address.toIPv4Address(&remoteV4);
    // A socket of either family with IPv4 ends is found by the IPv4 lookup.
    const int family = localV4 && remoteV4 ? AF_INET : AF_INET6;
    inet_diag_req_v2 ask = request(family, ~0U);
    ask.id.idiag_sport = qToBigEndian(local.port);
    ask.id.idiag_dport = qToBigEndian(remote.port);
    if (!putAddress(local.address, family, ask.id.idiag_src) ||
        !putAddress(remote.address, family, ask.id.idiag_dst))
        return std::vector<Socket>{};
    std::vector<Socket> found;
    const bool answered = channel.ask(ask, false, [&](const inet_diag_msg& message) {
        // Without a connection of that four-tuple the kernel's lookup falls back to the
        // listener on the local port: only the exact socket counts.
        const Socket socket = socketOf(message);
        if (socket.state != kListen && same(socket.local, local) && same(socket.remote, remote))
            found.push_back(socket);
    });
    if (!answered)
        return std::nullopt;
    return found;
}

} // namespace qv::sockdiag
