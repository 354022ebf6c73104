#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// What the system says about the machine.
class MachineInfo {
public:
    static QString unameMachine();     // e.g. "x86_64", "aarch64"
    static QString kernelRelease();    // e.g. "6.1.0-18-amd64"
    static QString architectureName(); // "arm64" or "x86_64", the bundle's names
    static QString architectureName(const QString& unameMachine);
    static QString model(); // hardware model, "" when unknown
    // The firmware's model text as the kernel gives it (DMI product name, else the device
    // tree's model), raw bytes; empty when neither is readable.
    static QByteArray rawModel();
    static QString osVersion(); // e.g. "12"
    static QString osName();    // e.g. "Debian GNU/Linux 12 (bookworm)"
    static quint64 physicalMemoryBytes();
    // The machine id's 16 bytes, or none when it is not readable. Never to be shown or sent
    // as it is: other programs' data is linked by it.
    static QByteArray machineId();
};

} // namespace qv
