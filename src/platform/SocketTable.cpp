#include "platform/SocketTable.h"

#include <QFile>
#include <QList>
#include <QtEndian>
#include <array>
#include <cstring>

namespace qv {

namespace {

// "0100007F:1F46": the address as the kernel prints its 32-bit words (each in the machine's
// own byte order), then the port.
std::optional<SocketTable::Endpoint> parseEndpoint(const QByteArray& text) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    const QByteArray hex = text.left(colon);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || port > 0xFFFF || (hex.size() != 8 && hex.size() != 32))
        return std::nullopt;
    std::array<quint8, 16> bytes{};
    for (qsizetype word = 0; word < hex.size() / 8; ++word) {
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &value, 4);
    }
    SocketTable::Endpoint endpoint;
    endpoint.port = static_cast<quint16>(port);
    if (hex.size() == 8) {
        quint32 networkOrder = 0;
        std::memcpy(&networkOrder, bytes.data(), 4);
        endpoint.address = QHostAddress(qFromBigEndian(networkOrder));
    } else {
        endpoint.address = QHostAddress(bytes.data());
    }
    return endpoint;
}

bool same(const SocketTable::Endpoint& a, const SocketTable::Endpoint& b) {
    return a.port == b.port && a.address.isEqual(b.address, QHostAddress::ConvertV4MappedToIPv4);
}

} // namespace

std::optional<uid_t> SocketTable::ownerIn(const QByteArray& table, const Endpoint& local,
                                          const Endpoint& remote) {
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 10)
            continue;
        const auto own = parseEndpoint(fields[1]);
        const auto peer = parseEndpoint(fields[2]);
        if (!own || !peer || !same(*own, local) || !same(*peer, remote))
            continue;
        // A socket its process has let go of (closing, time-wait) shows inode 0 and uid 0:
        // it says nothing of who made it.
        bool uidOk = false;
        bool inodeOk = false;
        const uint uid = fields[7].toUInt(&uidOk);
        const qulonglong inode = fields[9].toULongLong(&inodeOk);
        if (!uidOk || !inodeOk || inode == 0)
            continue;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> SocketTable::ownerOf(const Endpoint& local, const Endpoint& remote) {
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        if (const auto owner = ownerIn(file.readAll(), local, remote))
            return owner;
    }
    return std::nullopt;
}

} // namespace qv
