/*
 * Describes the machine and its system from files under /sys and /etc and from uname() and
 * sysconf(). Each call reads afresh. What cannot be read comes back empty or as 0, except that
 * architectureName() answers x86_64 for any machine name it does not recognise, an empty one
 * included.
 */
#include "platform/MachineInfo.h"

#include <QFile>
#include <QRegularExpression>
#include <sys/utsname.h>
#include <unistd.h>

namespace qv {

namespace {

QString readFirstLine(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readLine()).trimmed();
}

QString osReleaseField(const QString& field) {
    QFile f("/etc/os-release");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    for (const QString& line : lines) {
        // The equals sign is part of the match, so a field is not taken for a longer one: VERSION
        // does not match VERSION_ID.
        if (line.startsWith(field + "=")) {
            // A quoted "24.04" has 7 characters; mid(1, 5) below leaves 24.04.
            QString value = line.mid(field.size() + 1).trimmed();
            if (value.size() >= 2 && (value.startsWith('"') || value.startsWith('\'')))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

} // namespace

QString MachineInfo::unameMachine() {
    struct utsname info {};
    if (::uname(&info) != 0)
        return {};
    return QString::fromUtf8(info.machine);
}

QString MachineInfo::kernelRelease() {
    struct utsname info {};
    if (::uname(&info) != 0)
        return {};
    return QString::fromUtf8(info.release);
}

QByteArray MachineInfo::rawModel() {
    // x86 machines describe themselves through DMI; ARM boards through the device tree.
    for (const char* path :
         {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
        QFile f(QString::fromLatin1(path));
        if (f.open(QIODevice::ReadOnly)) {
            // The bytes are returned as read, untrimmed: a DMI name ends with a line break, a
            // device tree string with a NUL. An empty file moves on to the next path.
            const QByteArray data = f.read(4096);
            if (!data.isEmpty())
                return data;
        }
    }
    return {};
}

QString MachineInfo::architectureName(const QString& machine) {
    // Linux reports "aarch64" on ARM where the bundle's resources say "arm64".
    if (machine.contains("arm") || machine == "aarch64")
        return "arm64";
    return "x86_64";
}

QString MachineInfo::architectureName() {
    return architectureName(unameMachine());
}

QString MachineInfo::model() {
    return readFirstLine("/sys/class/dmi/id/product_name");
}

QString MachineInfo::osVersion() {
    const QString version = osReleaseField("VERSION_ID");
    // Rolling distributions may leave VERSION_ID out.
    return version.isEmpty() ? osReleaseField("BUILD_ID") : version;
}

QString MachineInfo::osName() {
    return osReleaseField("PRETTY_NAME");
}

quint64 MachineInfo::physicalMemoryBytes() {
    // sysconf() gives -1 for a value it cannot tell, which must not reach the unsigned product
    // below.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    // Widened before multiplying, as long may have only 32 bits: 4194304 pages of 4096 bytes are
    // 17179869184 bytes.
    return static_cast<quint64>(pages) * static_cast<quint64>(pageSize);
}

QByteArray MachineInfo::machineId() {
    static const QRegularExpression hex32("^[0-9a-fA-F]{32}$");
    for (const QString& path :
         {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")}) {
        const QString id = readFirstLine(path);
        // fromHex() skips characters that are not hex digits, so the form is checked first. A
        // placeholder such as "uninitialized" leads to the next file; 32 digits become 16 bytes.
        if (hex32.match(id).hasMatch())
            return QByteArray::fromHex(id.toLatin1());
    }
    return {};
}

} // namespace qv
