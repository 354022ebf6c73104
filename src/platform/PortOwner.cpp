/*
 * Tells which uid holds a TCP port or connection, and ends a process only when it runs wholly as
 * the current effective user. The overloads without Tables ask sockdiag first; when that gives no
 * answer they read the /proc tables and pass them to the overload that parses them row by row
 * through eachRow(). For listeners and acceptors, matching sockets set two flags, which holderOf()
 * turns into a Holder. socketOwner() instead returns the uid of the first socket that still
 * belongs to a process.
 */
#include "platform/PortOwner.h"

#include "platform/SockDiag.h"

#include <QFile>
#include <QList>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <optional>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

namespace {

// State codes as the fourth column of the tables prints them, in hexadecimal.
constexpr int kListen = 0x0A;
constexpr int kTimeWait = 0x06;

using Address = std::array<quint8, 16>;

// The address bytes are in network order. An IPv4 address fills the first four and leaves the rest
// zero.
struct Endpoint {
    Address address{};
    bool v6 = false;
    quint16 port = 0;
};

struct Row {
    Endpoint local;
    Endpoint remote;
    int state = 0;
    uid_t uid = 0;
    // Empty when the column is missing or is no number; socketOwner() then skips the row.
    std::optional<qulonglong> inode;
};

// "0100007F:1F46": the address as the kernel prints its 32-bit words, each in the machine's
// own byte order, then the port.
std::optional<Endpoint> parseEndpoint(const QByteArray& text) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    const QByteArray hex = text.left(colon);
    // Eight digits are the single 32-bit word of an IPv4 address, 32 digits the four words of an
    // IPv6 one.
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xFFFF)
        return std::nullopt;
    Endpoint endpoint;
    endpoint.v6 = hex.size() == 32;
    endpoint.port = static_cast<quint16>(port);
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        // Storing the number in the machine's own byte order undoes the kernel's printing: on a
        // little-endian machine "0100007F" is read as 0x0100007F and lands in memory as 7F 00 00
        // 01, which is 127.0.0.1. The port is printed as a plain number and needs no such step:
        // "1F46" is 8006.
        std::memcpy(endpoint.address.data() + word * 4, &value, 4);
    }
    return endpoint;
}

std::optional<Row> parseRow(const QByteArray& line) {
    // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
    const QList<QByteArray> fields = line.simplified().split(' ');
    // The uid is field 7, so a usable row has at least eight fields. The empty piece after the
    // table's last newline is dropped here too.
    if (fields.size() < 8)
        return std::nullopt;
    const auto local = parseEndpoint(fields[1]);
    const auto remote = parseEndpoint(fields[2]);
    bool stateOk = false;
    bool uidOk = false;
    const int state = fields[3].toInt(&stateOk, 16);
    const uint uid = fields[7].toUInt(&uidOk);
    if (!local || !remote || !stateOk || !uidOk)
        return std::nullopt;
    Row row{*local, *remote, state, static_cast<uid_t>(uid), std::nullopt};
    bool inodeOk = false;
    // A missing inode does not spoil the row: the listener and acceptor checks do without it.
    if (fields.size() > 9) {
        if (const qulonglong inode = fields[9].toULongLong(&inodeOk); inodeOk)
            row.inode = inode;
    }
    return row;
}

template <typename Visit> void eachRow(const PortOwner::Tables& tables, Visit visit) {
    for (const QByteArray* table : {&tables.tcp, &tables.tcp6}) {
        const QList<QByteArray> lines = table->split('\n');
        // Starts at 1 because the first line holds the column headings. Lines that do not parse
        // are skipped without notice.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (const std::optional<Row> row = parseRow(lines[i]))
                visit(*row);
        }
    }
}

// The IPv4 address of an endpoint: its own, or the one inside ::ffff:a.b.c.d.
std::optional<std::array<quint8, 4>> ipv4Of(const Endpoint& endpoint) {
    const Address& a = endpoint.address;
    if (!endpoint.v6)
        return std::array<quint8, 4>{a[0], a[1], a[2], a[3]};
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0)
            return std::nullopt;
    }
    if (a[10] != 0xFF || a[11] != 0xFF)
        return std::nullopt;
    return std::array<quint8, 4>{a[12], a[13], a[14], a[15]};
}

QHostAddress hostAddress(const Endpoint& endpoint) {
    if (endpoint.v6)
        return QHostAddress(endpoint.address.data());
    quint32 networkOrder = 0;
    std::memcpy(&networkOrder, endpoint.address.data(), 4);
    // QHostAddress takes an IPv4 number in host order, so the bytes 7F 00 00 01 must become
    // 0x7F000001 on either kind of machine.
    return QHostAddress(qFromBigEndian(networkOrder));
}

bool same(const Endpoint& row, const PortOwner::Endpoint& wanted) {
    return row.port == wanted.port &&
           hostAddress(row).isEqual(wanted.address, QHostAddress::ConvertV4MappedToIPv4);
}

bool isLoopbackOne(const Endpoint& endpoint) {
    return ipv4Of(endpoint) == std::array<quint8, 4>{127, 0, 0, 1};
}

// The same for an address the kernel named.
bool servesLoopbackOne(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return v4 == 0x7F000001 || v4 == 0;
    return address == QHostAddress(QHostAddress::AnyIPv6);
}

bool servesLoopbackOne(const Endpoint& endpoint) {
    // A listener on :: can take IPv4 connections as well, so it counts as serving 127.0.0.1.
    if (endpoint.v6 && endpoint.address == Address{})
        return true;
    const auto v4 = ipv4Of(endpoint);
    return v4 &&
           (*v4 == std::array<quint8, 4>{127, 0, 0, 1} || *v4 == std::array<quint8, 4>{0, 0, 0, 0});
}

// The uids a process runs with ("Uid:" of its status: real, effective, saved, file system),
// or none when they cannot be read.
std::optional<std::array<uid_t, 4>> processUids(pid_t pid) {
    QFile status("/proc/" + QString::number(pid) + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        // Anything but four numbers counts as unreadable, and killOwnProcess() then sends no
        // SIGKILL.
        if (fields.size() != 4)
            return std::nullopt;
        std::array<uid_t, 4> uids{};
        for (size_t i = 0; i < uids.size(); ++i) {
            bool ok = false;
            uids[i] = static_cast<uid_t>(fields[static_cast<qsizetype>(i)].toUInt(&ok));
            if (!ok)
                return std::nullopt;
        }
        return uids;
    }
    return std::nullopt;
}

// A handle on the process itself, not on its id; -1 where the kernel has none (before 5.3).
int openProcess(pid_t pid) {
    // On failure ::syscall sets errno, which killOwnProcess() reads right after this call to tell
    // a process that has ended from a kernel without handles.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signalProcess(int handle, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}

PortOwner::Holder holderOf(bool sawUser, bool sawOther) {
    if (sawOther)
        return PortOwner::Holder::otherUser;
    return sawUser ? PortOwner::Holder::user : PortOwner::Holder::nobody;
}

} // namespace

PortOwner::Tables PortOwner::Tables::read() {
    Tables tables;
    for (auto [path, text] :
         {std::pair{"/proc/net/tcp", &tables.tcp}, std::pair{"/proc/net/tcp6", &tables.tcp6}}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        *text = file.readAll();
        // One file is enough: where tcp6 cannot be opened, tcp alone still gives answers.
        tables.readable = true;
    }
    return tables;
}

PortOwner::Holder PortOwner::listener(const Tables& tables, quint16 port, uid_t self) {
    // Without this check, tables that could not be read would look like empty ones and answer
    // nobody.
    if (!tables.readable)
        return Holder::unknown;
    bool sawUser = false;
    bool sawOther = false;
    eachRow(tables, [&](const Row& row) {
        if (row.state != kListen || row.local.port != port || !servesLoopbackOne(row.local))
            return;
        (row.uid == self ? sawUser : sawOther) = true;
    });
    return holderOf(sawUser, sawOther);
}

PortOwner::Holder PortOwner::listener(quint16 port) {
    const std::optional<std::vector<sockdiag::Socket>> sockets = sockdiag::listeners(port);
    // An empty list is an answer and ends in nobody; only a missing list leads to the tables.
    if (!sockets)
        return listener(Tables::read(), port, ::geteuid());
    const uid_t self = ::geteuid();
    bool sawUser = false;
    bool sawOther = false;
    for (const sockdiag::Socket& socket : *sockets) {
        // The sockets were asked for by port alone, so listeners on other addresses of the machine
        // are left out here.
        if (servesLoopbackOne(socket.local.address))
            (socket.uid == self ? sawUser : sawOther) = true;
    }
    return holderOf(sawUser, sawOther);
}

// Gives false for unreadable tables as well, so a caller must look at tables.readable first, as
// the overload below does.
bool PortOwner::anyListener(const Tables& tables, quint16 port) {
    bool found = false;
    eachRow(tables, [&](const Row& row) {
        if (row.state == kListen && row.local.port == port)
            found = true;
    });
    return found;
}

std::optional<bool> PortOwner::anyListener(quint16 port) {
    if (const auto sockets = sockdiag::listeners(port))
        return !sockets->empty();
    const Tables tables = Tables::read();
    if (!tables.readable)
        return std::nullopt;
    return anyListener(tables, port);
}

PortOwner::Holder PortOwner::acceptor(const Tables& tables, quint16 port, quint16 clientPort,
                                      uid_t self) {
    if (!tables.readable)
        return Holder::unknown;
    bool sawUser = false;
    bool sawOther = false;
    eachRow(tables, [&](const Row& row) {
        // A socket in time-wait no longer names its owner (its uid reads 0).
        if (row.state == kListen || row.state == kTimeWait || row.local.port != port ||
            row.remote.port != clientPort || !isLoopbackOne(row.local) ||
            !isLoopbackOne(row.remote))
            return;
        (row.uid == self ? sawUser : sawOther) = true;
    });
    return holderOf(sawUser, sawOther);
}

PortOwner::Holder PortOwner::acceptor(quint16 port, quint16 clientPort) {
    const QHostAddress loopback(QHostAddress::LocalHost);
    const auto sockets = sockdiag::connection({loopback, port}, {loopback, clientPort});
    if (!sockets)
        return acceptor(Tables::read(), port, clientPort, ::geteuid());
    bool sawUser = false;
    bool sawOther = false;
    for (const sockdiag::Socket& socket : *sockets) {
        // A socket in time-wait no longer names its owner (its uid reads 0).
        if (socket.state != sockdiag::kTimeWait)
            (socket.uid == ::geteuid() ? sawUser : sawOther) = true;
    }
    return holderOf(sawUser, sawOther);
}

std::optional<uid_t> PortOwner::socketOwner(const Tables& tables, const Endpoint& local,
                                            const Endpoint& remote) {
    // The first matching row settles it. eachRow() cannot be stopped early, so once the owner is
    // set the visitor ignores the remaining rows.
    std::optional<uid_t> owner;
    eachRow(tables, [&](const Row& row) {
        // A socket its process has let go of (closing, time-wait) shows inode 0 and uid 0: it
        // says nothing of who made it.
        if (owner || !row.inode || *row.inode == 0 || !same(row.local, local) ||
            !same(row.remote, remote))
            return;
        owner = row.uid;
    });
    return owner;
}

std::optional<uid_t> PortOwner::socketOwner(const Endpoint& local, const Endpoint& remote) {
    const auto sockets = sockdiag::connection(local, remote);
    if (!sockets)
        return socketOwner(Tables::read(), local, remote);
    for (const sockdiag::Socket& socket : *sockets) {
        // A socket its process has let go of (closing, time-wait) shows inode 0; its uid
        // then says nothing of who made it.
        if (socket.inode != 0)
            return socket.uid;
    }
    return std::nullopt;
}

PortOwner::Ending PortOwner::killOwnProcess(qint64 pid) {
    // Zero and negative ids must not reach kill(), where they name groups of processes, and the
    // cast below could turn an id above INT_MAX into another one.
    if (pid <= 0 || pid > INT_MAX)
        return Ending::gone;
    const auto id = static_cast<pid_t>(pid);
    // The handle is taken before the owner is read, and the signal goes through it: it reaches
    // the process whose owner was read, or, when that one has ended, nobody. A process cannot
    // end and come back, and its id is not reused while it lives.
    const int handle = openProcess(id);
    // Any other failure leaves the handle negative, and the signals below go by process id
    // instead.
    if (handle < 0 && errno == ESRCH)
        return Ending::gone;
    const auto signal = [&](int number) {
        return handle >= 0 ? signalProcess(handle, number) : ::kill(id, number);
    };
    // The process counts as another user's until its four uids prove otherwise, so doubt leaves it
    // running.
    Ending ending = Ending::otherUser;
    const uid_t self = ::geteuid();
    if (const auto uids = processUids(id)) {
        // One differing uid is enough to refuse: a set-uid program started by the user has the
        // user's real uid but another effective one.
        const bool own =
            std::all_of(uids->begin(), uids->end(), [&](uid_t u) { return u == self; });
        if (own)
            ending = signal(SIGKILL) == 0 ? Ending::ended : Ending::gone;
    } else if (signal(0) != 0 && errno == ESRCH) {
        // Signal 0 delivers nothing and only tests whether the process exists. One that exists but
        // whose status cannot be read stays otherUser.
        ending = Ending::gone;
    }
    if (handle >= 0)
        ::close(handle);
    return ending;
}

QString PortOwner::heldByOtherUser(int port) {
    return "port " + QString::number(port) + " is held by another user's process";
}

// Every holder but otherUser gets the second wording, so this suits a caller that has already
// decided to send nothing.
QString PortOwner::refusal(int port, Holder holder) {
    if (holder == Holder::otherUser)
        return heldByOtherUser(port);
    return "the owner of port " + QString::number(port) + " cannot be confirmed";
}

} // namespace qv
