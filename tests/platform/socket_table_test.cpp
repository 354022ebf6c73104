/*
 * Tests finding the user id that owns one end of a TCP connection by looking it up in the kernel's
 * socket tables. ownerIn searches table text passed to it, so the first test can use fixed rows,
 * while ownerOf is tried on a real loopback connection. Both take the wanted socket's own end
 * first and its remote end second, and give nullopt when no live row has both.
 */
#include "platform/SocketTable.h"
#include "support/wait_until.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <unistd.h>

using qv::SocketTable;

namespace {

const QHostAddress kLoopback(QHostAddress::LocalHost);

} // namespace

// An address is printed as a 32-bit word in the machine's byte order, so on a little-endian
// machine the bytes 7F 00 00 01 appear as 0100007F. Ports read normally: 2256 is 8192 + 512 + 80 +
// 6 = 8790.
TEST(SocketTable, OwnerIsTheRowWithBothEndsAndALiveSocket) {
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
    // An IPv6 address is four such words, each swapped on its own, so ::1 ends in 01000000. An
    // IPv4 connection can also appear here in mapped form, with FFFF0000 before the IPv4 word, and
    // must be found by its plain IPv4 address.
    const QByteArray tcp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:2256 01 "
        "00000000:00000000 00:00000000 00000000  4321 0 105 1 0000000000000000 20 4 30 10 -1\n"
        "   1: 00000000000000000000000001000000:D434 00000000000000000000000001000000:2256 01 "
        "00000000:00000000 00:00000000 00000000  5678 0 106 1 0000000000000000 20 4 30 10 -1\n"
        "   2: garbage\n";
    const SocketTable::Endpoint listener{kLoopback, 8790};
    const QHostAddress second("127.0.0.2");
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    // The table is held by reference, so the texts above must outlive the cases. Rows that could
    // be confused carry different user ids, so a wrong match shows in the result. The row let go
    // of lists uid 0, which must come back as nullopt and not as root.
    struct Case {
        const char* name;
        const QByteArray& table;
        SocketTable::Endpoint peer;
        SocketTable::Endpoint remote;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"the peer's row, not the listener's", tcp, {kLoopback, 54321}, listener, 65534},
        {"the listener's own end", tcp, listener, {kLoopback, 54321}, 1000},
        {"a socket let go of", tcp, {kLoopback, 54322}, listener, std::nullopt},
        {"another address", tcp, {second, 54321}, listener, 1234},
        {"an unknown port", tcp, {kLoopback, 54399}, listener, std::nullopt},
        {"another remote port", tcp, {kLoopback, 54321}, {kLoopback, 8791}, std::nullopt},
        {"a mapped address in tcp6", tcp6, {kLoopback, 54323}, listener, 4321},
        {"IPv6 loopback", tcp6, {v6, 54324}, {v6, 8790}, 5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SocketTable::ownerIn(c.table, c.peer, c.remote), c.owner);
    }
}

TEST(SocketTable, FindsTheOwnerOfALiveLoopbackConnection) {
    QTcpServer server;
    // Port 0 lets the system choose a free port, which serverPort() then reports.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(kLoopback, server.serverPort());
    ASSERT_TRUE(qvtest::waitUntil([&] { return server.hasPendingConnections(); }, 5000));
    // The server object owns this socket, so the test does not delete it.
    QTcpSocket* accepted = server.nextPendingConnection();
    const SocketTable::Endpoint peer{accepted->peerAddress(), accepted->peerPort()};
    const SocketTable::Endpoint local{accepted->localAddress(), accepted->localPort()};
    // This process holds both ends, so the lookup must give its own user in either direction. Both
    // sockets are still open here, which keeps their rows live.
    EXPECT_EQ(SocketTable::ownerOf(peer, local), ::geteuid());
    EXPECT_EQ(SocketTable::ownerOf(local, peer), ::geteuid());
    EXPECT_EQ(SocketTable::ownerOf({kLoopback, 1}, local), std::nullopt);
}
