#pragma once

#include <QString>
#include <QStringList>
#include <vector>

namespace qv {

// One crash as the dying process wrote it down.
struct CrashRecord {
    QString name;   // the signal ("SIGSEGV") or the exception's type
    QString reason; // what went wrong, in words
    QStringList symbols;
};

// Writes down crashes of this process: an uncaught C++ exception (std::terminate) and the
// fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. A dying process can neither
// allocate nor take locks, so the record goes with async-signal-safe calls into a file
// opened at installation; the next start reads it.
class CrashRecorder {
public:
    // Opens (creates, mode 0600) the crash file and installs the handlers; once per process.
    static bool install(const QString& crashFilePath);
    static std::vector<CrashRecord> read(const QString& crashFilePath);
    static void clear(const QString& crashFilePath);

    static std::vector<CrashRecord> parse(const QByteArray& text);
};

} // namespace qv
