#include "platform/ProcessActivity.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

namespace qv {

namespace {

// A web engine runs a handful of processes; this bounds a walk of a runaway tree.
constexpr int kMaxProcesses = 64;

QByteArray readProcFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size: read to the end.
    return file.readAll();
}

// The fields after the command name, which may itself hold spaces and parentheses.
std::optional<ProcessActivity> statOf(pid_t pid) {
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    // From field 3 (state) on: majflt is field 12, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return ProcessActivity{fields[11].toULongLong() + fields[12].toULongLong(),
                           fields[9].toULongLong()};
}

QList<pid_t> childrenOf(pid_t pid) {
    QList<pid_t> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        for (const QByteArray& child :
             readProcFile(tasks + '/' + task + QStringLiteral("/children")).split(' '))
            if (const pid_t id = child.trimmed().toInt(); id > 0)
                children << id;
    return children;
}

} // namespace

std::optional<ProcessActivity> ProcessActivity::of(pid_t pid) {
    std::optional<ProcessActivity> total = statOf(pid);
    if (!total)
        return std::nullopt;
    QList<pid_t> pending = childrenOf(pid);
    for (int visited = 0; !pending.isEmpty() && visited < kMaxProcesses; ++visited) {
        const pid_t next = pending.takeFirst();
        if (const std::optional<ProcessActivity> one = statOf(next)) {
            total->cpuTicks += one->cpuTicks;
            total->majorFaults += one->majorFaults;
            pending << childrenOf(next);
        }
    }
    return total;
}

} // namespace qv
