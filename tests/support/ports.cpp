/*
 * Tells whether a port is taken by parsing the kernel's TCP tables as text, without binding or
 * connecting to anything.
 */
#include "support/ports.h"

#include <QFile>
#include <QList>

namespace qvtest {

bool somethingListensOn(quint16 port) {
    // The tables print a port as four upper-case hex digits, so 80 becomes ":0050"; the colon ties
    // the match to the whole port field.
    const QByteArray hexPort = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines.mid(1)) {
            // sl local_address rem_address st ...; state 0A is LISTEN.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[3] == "0A" && fields[1].endsWith(hexPort))
                return true;
        }
    }
    return false;
}

} // namespace qvtest
