/*
 * Checks the answers PortOwner gives about who holds a TCP port or one end of a connection. The
 * table cases feed it written-out rows in the layout of /proc/net/tcp and tcp6, so their results
 * do not depend on the machine's sockets; the live cases open real sockets and ask the kernel.
 * RefusedSockDiag can take the netlink answer away before the first test runs, which pushes the
 * live questions onto the /proc tables. Throughout, "nobody" is kept apart from "unknown", the
 * answer expected for a default Tables.
 */
#include "platform/PortOwner.h"
#include "support/other_user_listener.h"
#include "support/wait_until.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <memory>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using qv::PortOwner;
using Holder = PortOwner::Holder;

namespace {

// Rows as the kernel prints them on a little-endian machine: 8789 is 2255, 8799 is 225F.
const QByteArray kTcpHead = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                            "retrnsmt   uid  timeout inode\n";
const QByteArray kTcp6Head = "  sl  local_address                         remote_address        "
                             "                st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode\n";

// Builds one row from the four fields that the cases vary. The state is the kernel's hex code: 0A
// is listening, 01 established, 06 time-wait. The inode is fixed at 450202, so a row made here
// never looks like a socket its process has let go of. Addresses are pasted in as given, which
// lets the same helper write tcp6 rows.
QByteArray row4(const char* local, const char* remote, const char* state, int uid) {
    return QByteArray("   0: ") + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + QByteArray::number(uid) +
           "        0 450202 1 0000000000000000 100 0 0 10 0\n";
}

// Without rows the tables still hold their headings and the final true, and the expected answer is
// then "nobody". A default Tables{} has neither and must give "unknown".
PortOwner::Tables tables(const QByteArray& tcpRows, const QByteArray& tcp6Rows = {}) {
    return {kTcpHead + tcpRows, kTcp6Head + tcp6Rows, true};
}

// A fixed uid passed to the table questions in place of geteuid(), so that rows with 1000 are the
// user's own and rows with 65534 somebody else's, whoever runs the tests.
constexpr uid_t kSelf = 1000;
const QHostAddress kLoopback4(QHostAddress::LocalHost);
// A listener has no peer, so its remote address and port are all zeros. tcp6 writes an address
// with 32 hex digits where tcp uses 8.
constexpr const char* kAnyRemote4 = "00000000:0000";
constexpr const char* kAnyRemote6 = "00000000000000000000000000000000:0000";

#if defined(__x86_64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr __u32 kAuditArch = 0; // no filter written for this machine
#endif

// With QV_REFUSE_SOCK_DIAG set (a CTest entry of its own runs the live cases so), the process
// is refused the kernel's socket diagnostics, as a sandbox without netlink refuses them: a
// seccomp filter fails socket(AF_NETLINK, ..., NETLINK_SOCK_DIAG) with EPERM in every thread.
// Every owner question then takes its fallback, the kernel's socket tables under /proc.
class RefusedSockDiag : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QV_REFUSE_SOCK_DIAG"))
            return;
        // With an architecture of 0 the filter's first comparison would fail and let every call
        // through, so the run stops here instead of going on without the refusal.
        ASSERT_NE(kAuditArch, 0u) << "no seccomp filter for this machine's architecture";
        // The low 32 bits of a 64-bit argument.
        constexpr __u32 low = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
        // Each check has the same shape: load a 32-bit word, jump over the next line if it
        // matches, otherwise return ALLOW. A socket(AF_INET, ...) call passes the architecture and
        // call number checks and is allowed at the first argument; a NETLINK_SOCK_DIAG socket
        // matches all four times and reaches the EPERM at the end. The architecture has to come
        // first, because call numbers differ between machines. The socket type, args[1], is not
        // looked at.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]) + low),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2]) + low),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        };
        const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The kernel takes a filter from a process without CAP_SYS_ADMIN only once this flag is
        // set. Neither the flag nor the filter can be taken back, so both last until the process
        // ends.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        // TSYNC puts the filter on all threads or on none. If one thread cannot take it, the call
        // returns that thread's id, a positive number, so success has to be compared with 0 and
        // not merely told from -1.
        ASSERT_EQ(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0)
            << "seccomp: " << std::strerror(errno);
        // A refused query must come back without a value, which is different from an empty list of
        // listeners. Port 1 needs no socket for this, since only the refusal matters.
        ASSERT_FALSE(qv::sockdiag::listeners(1).has_value())
            << "the kernel's socket diagnostics still answer";
        ASSERT_FALSE(qv::sockdiag::connection({kLoopback4, 1}, {kLoopback4, 2}).has_value());
    }
};

// Initialising this pointer is what registers the environment, before main() can start the tests.
// GoogleTest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] const ::testing::Environment* const kRefusedSockDiag =
    ::testing::AddGlobalTestEnvironment(new RefusedSockDiag);

} // namespace

TEST(PortOwnerTables, WhoListensForLoopbackOne) {
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        GTEST_SKIP() << "the rows are written in little-endian order";
    struct Case {
        const char* name;
        QByteArray tcp;
        QByteArray tcp6;
        Holder expected;
    };
    const Case cases[] = {
        {"own uid on 127.0.0.1", row4("0100007F:2255", kAnyRemote4, "0A", 1000), {}, Holder::user},
        {"other uid on 127.0.0.1",
         row4("0100007F:2255", kAnyRemote4, "0A", 65534),
         {},
         Holder::otherUser},
        {"other uid on 0.0.0.0",
         row4("00000000:2255", kAnyRemote4, "0A", 65534),
         {},
         Holder::otherUser},
        {"other uid on ::",
         {},
         row4("00000000000000000000000000000000:2255", kAnyRemote6, "0A", 65534),
         Holder::otherUser},
        {"other uid on ::ffff:127.0.0.1",
         {},
         row4("0000000000000000FFFF00000100007F:2255", kAnyRemote6, "0A", 65534),
         Holder::otherUser},
        {"own on 127.0.0.1 beside another user's on 0.0.0.0",
         row4("0100007F:2255", kAnyRemote4, "0A", 1000) +
             row4("00000000:2255", kAnyRemote4, "0A", 65534),
         {},
         Holder::otherUser},
        // Addresses that never take a connection to 127.0.0.1.
        {"other uid on 127.0.0.2",
         row4("0200007F:2255", kAnyRemote4, "0A", 65534),
         {},
         Holder::nobody},
        {"other uid on ::1",
         {},
         row4("00000000000000000000000001000000:2255", kAnyRemote6, "0A", 65534),
         Holder::nobody},
        {"other uid on 192.168.1.5",
         row4("0501A8C0:2255", kAnyRemote4, "0A", 65534),
         {},
         Holder::nobody},
        {"other uid listening on 8799 only",
         row4("0100007F:225F", kAnyRemote4, "0A", 65534),
         {},
         Holder::nobody},
        {"other uid's established socket, not a listener",
         row4("0100007F:2255", "0100007F:A6E6", "01", 65534),
         {},
         Holder::nobody},
        {"rows that do not parse",
         "garbage\n   0: 0100007F 0A\n   1: 0100007F:2255 x 0A\n",
         {},
         Holder::nobody},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortOwner::listener(tables(c.tcp, c.tcp6), 8789, kSelf), c.expected) << c.name;
    // Tables that were never filled say nothing about the port, so the answer must not be
    // "nobody", which a caller could take for a free port.
    EXPECT_EQ(PortOwner::listener(PortOwner::Tables{}, 8789, kSelf), Holder::unknown);
}

TEST(PortOwnerTables, WhoAcceptedAConnection) {
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        GTEST_SKIP() << "the rows are written in little-endian order";
    // Our client end is 127.0.0.1:42726 (A6E6), connected to 8789.
    const QByteArray client = row4("0100007F:A6E6", "0100007F:2255", "01", 1000);
    struct Case {
        const char* name;
        QByteArray tcp;
        QByteArray tcp6;
        Holder expected;
    };
    // The accepting socket is the row with local port 8789 and remote port 42726. The client's own
    // row has the same ports the other way round and must not be taken for it, so that row alone
    // gives "nobody". A6E7 is 42727, one port off, and belongs to a different connection.
    const Case cases[] = {
        {"accepted by the user's listener",
         client + row4("0100007F:2255", "0100007F:A6E6", "01", 1000),
         {},
         Holder::user},
        {"accepted by another user's listener, which has gone since",
         client + row4("0100007F:2255", "0100007F:A6E6", "01", 65534),
         {},
         Holder::otherUser},
        {"accepted by another user's listener on ::", client,
         row4("0000000000000000FFFF00000100007F:2255", "0000000000000000FFFF00000100007F:A6E6",
              "01", 65534),
         Holder::otherUser},
        {"a time-wait socket of an earlier connection says nothing",
         client + row4("0100007F:2255", "0100007F:A6E6", "06", 0) +
             row4("0100007F:2255", "0100007F:A6E6", "01", 65534),
         {},
         Holder::otherUser},
        {"only our own client end", client, {}, Holder::nobody},
        {"another client of the same port",
         client + row4("0100007F:2255", "0100007F:A6E7", "01", 65534),
         {},
         Holder::nobody},
    };
    // The server's port goes first and the client's second; the answer concerns the socket at the
    // server's end.
    for (const Case& c : cases)
        EXPECT_EQ(PortOwner::acceptor(tables(c.tcp, c.tcp6), 8789, 42726, kSelf), c.expected)
            << c.name;
    EXPECT_EQ(PortOwner::acceptor(PortOwner::Tables{}, 8789, 42726, kSelf), Holder::unknown);
}

TEST(PortOwnerTables, AnyListenerOnAnyAddress) {
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN)
        GTEST_SKIP() << "the rows are written in little-endian order";
    const auto t = tables(row4("0501A8C0:2255", kAnyRemote4, "0A", 65534) +
                              row4("0100007F:225F", "0100007F:A6E6", "01", 1000),
                          row4("00000000000000000000000001000000:1F46", kAnyRemote6, "0A", 0));
    EXPECT_TRUE(PortOwner::anyListener(t, 8789));
    EXPECT_TRUE(PortOwner::anyListener(t, 8006));
    EXPECT_FALSE(PortOwner::anyListener(t, 8799)); // only a connection there
}

// The kernel's own tables: a listener of this process and one of another user, and a
// connection whose listener has let the port go by the time we look.
TEST(PortOwnerLive, OwnAndOtherUsersSockets) {
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost));
    EXPECT_EQ(PortOwner::listener(own.serverPort()), Holder::user);
    own.close();
    EXPECT_EQ(PortOwner::listener(own.serverPort()), Holder::nobody);

    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    // Given no port, listen() lets the system choose a free one. The probe has to close before the
    // other user's listener starts, since that one binds the same number.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    qvtest::OtherUserListener other(port);
    ASSERT_TRUE(other.start());
    EXPECT_EQ(PortOwner::listener(port), Holder::otherUser);
    EXPECT_EQ(PortOwner::anyListener(port), true);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(client.waitForConnected(5000));
    // Its end of the connection is its own once it has taken it from the queue.
    const PortOwner::Endpoint theirs{kLoopback4, port};
    const PortOwner::Endpoint ours{kLoopback4, client.localPort()};
    // The handshake completes in the kernel, so the client can be connected before the other
    // process has accepted anything. Asking just once could come too early.
    EXPECT_TRUE(qvtest::waitUntil(
        [&] { return PortOwner::socketOwner(theirs, ours) == uid_t(65534); }, 10000))
        << "the other user's end of the connection was never named as theirs";
    EXPECT_EQ(PortOwner::socketOwner(ours, theirs), ::geteuid());
    // Only the listening socket goes; the accepted connection stays open. From here the two
    // questions differ: nobody listens on the port, yet the client is still talking to another
    // user's process, which only acceptor() can tell.
    other.stopListening();
    EXPECT_EQ(PortOwner::listener(port), Holder::nobody);
    EXPECT_EQ(PortOwner::acceptor(port, client.localPort()), Holder::otherUser);
}

TEST(PortOwner, SaysWhichPort) {
    EXPECT_EQ(PortOwner::heldByOtherUser(8799), "port 8799 is held by another user's process");
    EXPECT_EQ(PortOwner::refusal(8789, Holder::otherUser),
              "port 8789 is held by another user's process");
    // An unknown owner gets its own wording, because the text for another user would claim
    // something that was not established.
    EXPECT_EQ(PortOwner::refusal(8789, Holder::unknown),
              "the owner of port 8789 cannot be confirmed");
}

TEST(PortOwnerTables, SocketOwnerIsTheRowWithBothEndsAndALiveSocket) {
    // As this machine's kernel prints them: 127.0.0.1 is 0100007F, 8790 is 2256, 54321 D431.
    const QByteArray tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:2256 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 "
        "101 1 0000000000000000 100 0 0 10 0\n"
        // The listener's own end of the connection: the same ports, the other way round.
        "   1: 0100007F:2256 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 "
        "102 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:D431 0100007F:2256 01 00000000:00000000 00:00000000 00000000 65534 0 "
        "103 1 0000000000000000 20 4 30 10 -1\n"
        // Let go of by its process: uid and inode 0.
        "   3: 0100007F:D432 0100007F:2256 06 00000000:00000000 03:00001770 00000000     0 0 "
        "0 3 0000000000000000\n"
        // Another loopback address with the same port.
        "   4: 0200007F:D431 0100007F:2256 01 00000000:00000000 00:00000000 00000000  1234 0 "
        "104 1 0000000000000000 20 4 30 10 -1\n";
    // In the same notation D433 is 54323 and D434 is 54324. The first row holds IPv4 loopback in
    // mapped form, the second ::1, and the last checks that an unreadable row does no harm to the
    // others.
    const QByteArray tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:2256 01 "
        "00000000:00000000 00:00000000 00000000  4321 0 105 1 0000000000000000 20 4 30 10 -1\n"
        "   1: 00000000000000000000000001000000:D434 00000000000000000000000001000000:2256 01 "
        "00000000:00000000 00:00000000 00000000  5678 0 106 1 0000000000000000 20 4 30 10 -1\n"
        "   2: garbage\n";
    const PortOwner::Endpoint listener{kLoopback4, 8790};
    const QHostAddress second("127.0.0.2");
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    const PortOwner::Tables v4{tcp, {}, true};
    const PortOwner::Tables v6Tables{{}, tcp6, true};
    struct Case {
        const char* name;
        // A reference, so the tables have to outlive the cases; both are locals declared before
        // the array.
        const PortOwner::Tables& table;
        PortOwner::Endpoint peer;
        PortOwner::Endpoint remote;
        // No value covers both ways of having no owner: no row with these two ends, or a row whose
        // inode is 0. Port 54322 (D432) is the second kind: its row reads uid 0, which must not be
        // reported as root.
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"the peer's row, not the listener's", v4, {kLoopback4, 54321}, listener, 65534},
        {"the listener's own end", v4, listener, {kLoopback4, 54321}, 1000},
        {"a socket let go of", v4, {kLoopback4, 54322}, listener, std::nullopt},
        {"another address", v4, {second, 54321}, listener, 1234},
        {"an unknown port", v4, {kLoopback4, 54399}, listener, std::nullopt},
        {"another remote port", v4, {kLoopback4, 54321}, {kLoopback4, 8791}, std::nullopt},
        {"a mapped address in tcp6", v6Tables, {kLoopback4, 54323}, listener, 4321},
        {"IPv6 loopback", v6Tables, {v6, 54324}, {v6, 8790}, 5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first endpoint is the end whose owner is wanted, the second is what it is connected
        // to. Asking for 54321 towards 8790 picks row 2 and uid 65534; swapping the two picks row
        // 1 and uid 1000.
        EXPECT_EQ(PortOwner::socketOwner(c.table, c.peer, c.remote), c.owner);
    }
}

TEST(PortOwnerLive, SocketOwnerOfALiveLoopbackConnection) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(kLoopback4, server.serverPort());
    ASSERT_TRUE(qvtest::waitUntil([&] { return server.hasPendingConnections(); }, 5000));
    QTcpSocket* accepted = server.nextPendingConnection();
    // Both endpoints are read from the accepted socket, so "peer" is the client's end. This
    // process holds both ends, and the question must succeed in either direction.
    const PortOwner::Endpoint peer{accepted->peerAddress(), accepted->peerPort()};
    const PortOwner::Endpoint local{accepted->localAddress(), accepted->localPort()};
    EXPECT_EQ(PortOwner::socketOwner(peer, local), ::geteuid());
    EXPECT_EQ(PortOwner::socketOwner(local, peer), ::geteuid());
    EXPECT_EQ(PortOwner::socketOwner({kLoopback4, 1}, local), std::nullopt);
}

// The kernel answers about exactly the socket asked for: not the listener its lookup falls
// back to, not a socket its process has let go of, and the same as the tables say.
TEST(PortOwnerLive, TheKernelNamesOnlyTheSocketAskedFor) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const PortOwner::Endpoint listening{kLoopback4, server.serverPort()};
    QTcpSocket client;
    client.connectToHost(kLoopback4, server.serverPort());
    ASSERT_TRUE(qvtest::waitUntil([&] { return server.hasPendingConnections(); }, 5000));
    // The socket is also a child of server. Declared after it, this pointer is destroyed first and
    // takes the socket off its parent, so it is not deleted twice.
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    const PortOwner::Endpoint clientEnd{kLoopback4, client.localPort()};

    // No connection from port 1: the listener on that port is no answer.
    EXPECT_EQ(PortOwner::socketOwner(listening, {kLoopback4, 1}), std::nullopt);
    // This asks netlink directly, without the fallback to the tables, so the test cannot pass with
    // QV_REFUSE_SOCK_DIAG set.
    const auto kernel = qv::sockdiag::connection(clientEnd, listening);
    ASSERT_TRUE(kernel.has_value()) << "netlink socket diagnostics refused";
    ASSERT_EQ(kernel->size(), 1u);
    EXPECT_EQ(kernel->front().state, qv::sockdiag::kEstablished);
    EXPECT_EQ(kernel->front().uid, ::geteuid());
    EXPECT_NE(kernel->front().inode, 0u);
    // The same question by both routes: the overload without tables, and the one that searches a
    // fresh reading of /proc.
    EXPECT_EQ(PortOwner::socketOwner(clientEnd, listening),
              PortOwner::socketOwner(PortOwner::Tables::read(), clientEnd, listening));
    EXPECT_EQ(PortOwner::acceptor(server.serverPort(), client.localPort()), Holder::user);

    // The client closes: its socket lingers, let go of, and names nobody (as root it would
    // read uid 0, which is this process's own).
    client.abort();
    QTcpSocket closing;
    closing.connectToHost(kLoopback4, server.serverPort());
    ASSERT_TRUE(qvtest::waitUntil([&] { return server.hasPendingConnections(); }, 5000));
    std::unique_ptr<QTcpSocket> second(server.nextPendingConnection());
    const PortOwner::Endpoint closingEnd{kLoopback4, closing.localPort()};
    // The client closes first while the server's end is still held by second, and in TCP the end
    // that closes first is the one that lingers.
    closing.disconnectFromHost();
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            const auto sockets = qv::sockdiag::connection(closingEnd, listening);
            // An inode of 0 marks the socket as let go of. Before that it still belongs to this
            // process and would rightly name its uid, so the final check has to wait. The test for
            // an empty list must precede front().
            return sockets && !sockets->empty() && sockets->front().inode == 0;
        },
        5000));
    EXPECT_EQ(PortOwner::socketOwner(closingEnd, listening), std::nullopt);
}

TEST(PortOwnerLive, TheKernelAndTheTablesAgreeOnListeners) {
    QTcpServer own4;
    QTcpServer own6;
    ASSERT_TRUE(own4.listen(QHostAddress::LocalHost, 0));
    // Any IPv6 address, on another port: it takes connections to 127.0.0.1 as well.
    ASSERT_TRUE(own6.listen(QHostAddress::AnyIPv6, 0));
    QTcpServer onlyV6Loopback;
    // Not asserted, because a machine may lack ::1; the checks that need it are then left out.
    const bool v6 = onlyV6Loopback.listen(QHostAddress::LocalHostIPv6, 0);
    const uid_t self = ::geteuid();
    // A snapshot, so it has to be read after the listeners above are open. It does not follow
    // later changes, which is why the checks after own4 closes use only the live questions.
    const auto tables = PortOwner::Tables::read();
    for (const quint16 port : {own4.serverPort(), own6.serverPort()}) {
        EXPECT_EQ(PortOwner::listener(port), Holder::user) << port;
        EXPECT_EQ(PortOwner::listener(tables, port, self), Holder::user) << port;
        EXPECT_EQ(PortOwner::anyListener(port), true);
    }
    if (v6) {
        // ::1 never takes a connection to 127.0.0.1, but it does listen.
        EXPECT_EQ(PortOwner::listener(onlyV6Loopback.serverPort()), Holder::nobody);
        EXPECT_EQ(PortOwner::anyListener(onlyV6Loopback.serverPort()), true);
    }
    const quint16 closed = own4.serverPort();
    own4.close();
    EXPECT_EQ(PortOwner::listener(closed), Holder::nobody);
    // With the listener gone the answer is a definite false.
    EXPECT_EQ(PortOwner::anyListener(closed), false);
}
