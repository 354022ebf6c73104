/*
 * Turns what MachineInfo and Bundle report into the ids, names and sizes that describe the
 * machine. Most values come as a pair: the overload without arguments fetches the raw input and
 * passes it to the overload that holds the rule. Missing or malformed input ends in a substitute
 * such as "unknown" or a random id, not in an error.
 */
#include "telemetry/MachineIdentity.h"

#include "platform/Bundle.h"
#include "platform/MachineInfo.h"

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUuid>

namespace qv {

QString MachineIdentity::randomUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString MachineIdentity::appSpecificId(const QByteArray& machineId) {
    // The application's id; changing it gives every machine a new identity.
    static const QByteArray appId = QByteArray::fromHex("68ab54aad14e4a5493392014fb245f49");
    // The message comes first and the key second, so the machine id is the key. The 32-byte digest
    // is cut to the 16 bytes a UUID holds.
    QByteArray id =
        QMessageAuthenticationCode::hash(appId, machineId, QCryptographicHash::Sha256).left(16);
    // Only the marker bits are replaced: a byte 6 of 0xA7 becomes 0x47, and a byte 8 of 0xE5
    // becomes 0xA5.
    id[6] = static_cast<char>((id[6] & 0x0F) | 0x40); // version 4
    id[8] = static_cast<char>((id[8] & 0x3F) | 0x80); // RFC 4122 variant
    return QUuid::fromRfc4122(id).toString(QUuid::WithoutBraces).toUpper();
}

QString MachineIdentity::readPlatformUUID() {
    const QByteArray machineId = MachineInfo::machineId();
    // With a machine id of any other length each call gives a different id, so a caller that needs
    // a steady one must keep the first.
    return machineId.size() == 16 ? appSpecificId(machineId) : randomUUID();
}

QString MachineIdentity::appVersion() {
    return Bundle::infoString("CFBundleShortVersionString").value_or(QStringLiteral("unknown"));
}

QString MachineIdentity::osVersion(const QString& kernelRelease) {
    // "6.1.0-18-amd64", "5.15.0", "6.8": the leading dotted numbers, padded to three.
    static const QRegularExpression numbers(R"(^(\d+)(?:\.(\d+))?(?:\.(\d+))?)");
    const auto match = numbers.match(kernelRelease);
    QString version = "Linux ";
    if (!match.hasMatch())
        return version + "0.0.0";
    for (int i = 1; i <= 3; ++i) {
        const QString part = match.captured(i);
        // A group that did not match is captured as empty and counts as 0, so "6.8" gives "Linux
        // 6.8.0".
        version += (part.isEmpty() ? QStringLiteral("0") : QString::number(part.toLongLong()));
        if (i < 3)
            version += '.';
    }
    return version;
}

QString MachineIdentity::osVersion() {
    return osVersion(MachineInfo::kernelRelease());
}

QString MachineIdentity::osVersionLong(const QString& prettyName, const QString& kernelRelease) {
    const QString name = prettyName.isEmpty() ? QStringLiteral("Linux") : prettyName;
    return kernelRelease.isEmpty() ? name : name + " (kernel " + kernelRelease + ")";
}

QString MachineIdentity::osVersionLong() {
    return osVersionLong(MachineInfo::osName(), MachineInfo::kernelRelease());
}

QString MachineIdentity::archName(const QString& unameMachine) {
    return MachineInfo::architectureName(unameMachine);
}

QString MachineIdentity::archHint(const QString& unameMachine) {
    return archName(unameMachine) == "arm64" ? QStringLiteral("ARM64") : QStringLiteral("x86-64");
}

QString MachineIdentity::archName() {
    return archName(MachineInfo::unameMachine());
}

QString MachineIdentity::archHint() {
    return archHint(MachineInfo::unameMachine());
}

QString MachineIdentity::hardwareModel(const QByteArray& raw) {
    const qsizetype end = raw.indexOf('\0');
    const QString text = QString::fromUtf8(end < 0 ? raw : raw.left(end)).trimmed();
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

QString MachineIdentity::hardwareModel() {
    return hardwareModel(MachineInfo::rawModel());
}

qint64 MachineIdentity::memoryGiB(quint64 bytes) {
    // The shift rounds down to whole GiB: 16,500,000,000 bytes give 15. Anything below 1 GiB, even
    // 0, is reported as 1.
    const quint64 gib = bytes >> 30;
    return gib == 0 ? 1 : static_cast<qint64>(gib);
}

qint64 MachineIdentity::memoryGiB() {
    return memoryGiB(MachineInfo::physicalMemoryBytes());
}

} // namespace qv
