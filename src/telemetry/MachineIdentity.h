#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// How the telemetry components describe the machine, the system and the application. The
// error reporter and the event tracker each cache the expensive values themselves; these
// functions compute them afresh on every call and never fail.
class MachineIdentity {
public:
    // This application's own id of the machine (appSpecificId of the machine id), else a new
    // random one.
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
    // A version 4 UUID derived from the machine id's 16 bytes by HMAC-SHA256 keyed with them
    // over this application's fixed id, as an upper-case 8-4-4-4-12 text: stable for the
    // machine, and useless for linking to what other programs know by the machine id.
    static QString appSpecificId(const QByteArray& machineId);
};

} // namespace qv
