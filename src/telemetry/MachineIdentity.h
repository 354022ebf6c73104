#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// How the telemetry components describe the machine, the system and the application. The
// error reporter and the event tracker each cache the expensive values themselves; these
// functions compute them afresh on every call and never fail.
class MachineIdentity {
public:
    // The machine id as an upper-case 8-4-4-4-12 UUID, else a new random one.
    static QString readPlatformUUID();
    // Info.plist's CFBundleShortVersionString as it stands, else "unknown".
    static QString appVersion();
    // "Linux " and the kernel's major, minor and patch numbers.
    static QString osVersion();
    // The distribution's own name for itself with the kernel release.
    static QString osVersionLong();
    static QString archName(); // "arm64" or "x86_64"
    static QString archHint(); // the processor family: "ARM64" or "x86-64"
    static QString hardwareModel();
    static qint64 memoryGiB();

    // The rules, apart from where their input comes from.
    static QString osVersion(const QString& kernelRelease);
    static QString osVersionLong(const QString& prettyName, const QString& kernelRelease);
    static QString archName(const QString& unameMachine);
    static QString archHint(const QString& unameMachine);
    static QString hardwareModel(const QByteArray& raw);
    static qint64 memoryGiB(quint64 bytes);
    static QString randomUUID();
};

} // namespace qv
