#pragma once

#include <QString>

namespace qv {

// What the system says about the machine.
class MachineInfo {
public:
    static QString unameMachine();     // e.g. "x86_64", "aarch64"
    static QString architectureName(); // "arm64" or "x86_64", the bundle's names
    static QString architectureName(const QString& unameMachine);
    static QString model();     // hardware model, "" when unknown
    static QString osVersion(); // e.g. "12"
    static QString osName();    // e.g. "Debian GNU/Linux 12 (bookworm)"
    static quint64 physicalMemoryBytes();
    // The machine id as an upper-case 8-4-4-4-12 UUID, or "" when none is readable.
    static QString hardwareUUID();
};

} // namespace qv
