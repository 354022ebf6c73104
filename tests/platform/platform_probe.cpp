// A small program for the platform tests that need a fresh process: `write PATH TEXT`
// replaces PATH atomically, `log TEXT` writes one log line, `log-encoded TEXT` one whose text
// is percent-encoded (a NUL cannot be an argument), `log-secret SECRET TEXT` one with SECRET
// known to the log by value.
#include "platform/AtomicFile.h"
#include "platform/Log.h"

#include <QString>
#include <QUrl>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0)
        return qv::writeFileAtomically(QString::fromLocal8Bit(argv[2]), argv[3]) ? 0 : 1;
    if (argc == 3 && std::strcmp(argv[1], "log") == 0) {
        qv::logLine("Probe", QString::fromLocal8Bit(argv[2]));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "log-encoded") == 0) {
        qv::logLine("Probe", QUrl::fromPercentEncoding(argv[2]));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "log-secret") == 0) {
        const QString secret = QString::fromLocal8Bit(argv[2]);
        qv::setLogSecrets([secret] { return QStringList{secret}; });
        qv::logLine("Probe", QString::fromLocal8Bit(argv[3]));
        return 0;
    }
    return 2;
}
