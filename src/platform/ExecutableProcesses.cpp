#include "platform/ExecutableProcesses.h"

#include <QDir>
#include <QFileInfo>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

namespace {

// The executable a process runs; a file replaced or removed since its start still names
// its old path, with the kernel's " (deleted)" mark taken off.
QString executableOf(const QString& procEntry) {
    QString target = QFileInfo(procEntry + "/exe").symLinkTarget();
    const QString deleted = " (deleted)";
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

bool ownedByUs(const QString& procEntry) {
    struct stat info {};
    return ::stat(procEntry.toLocal8Bit().constData(), &info) == 0 && info.st_uid == ::getuid();
}

} // namespace

std::vector<pid_t> ExecutableProcesses::find(const QString& executablePath) {
    std::vector<pid_t> pids;
    const QString wanted = QFileInfo(executablePath).absoluteFilePath();
    const QString wantedResolved = QFileInfo(executablePath).canonicalFilePath();
    const pid_t self = ::getpid();
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        bool isNumber = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&isNumber));
        if (!isNumber || pid == self)
            continue;
        const QString entry = "/proc/" + name;
        if (!ownedByUs(entry))
            continue;
        const QString running = executableOf(entry);
        if (!running.isEmpty() &&
            (running == wanted || (!wantedResolved.isEmpty() && running == wantedResolved)))
            pids.push_back(pid);
    }
    return pids;
}

int ExecutableProcesses::terminate(const QString& executablePath) {
    const QString wanted = QFileInfo(executablePath).canonicalFilePath();
    int signalled = 0;
    for (const pid_t pid : find(executablePath)) {
        // Hold the process by a descriptor first, then check it is still the one we found:
        // a signal through the descriptor cannot reach a newcomer with a reused id.
        const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (descriptor < 0)
            continue;
        const QString running = executableOf("/proc/" + QString::number(pid));
        const bool same = running == QFileInfo(executablePath).absoluteFilePath() ||
                          (!wanted.isEmpty() && running == wanted);
        if (same && ::syscall(SYS_pidfd_send_signal, descriptor, SIGTERM, nullptr, 0) == 0)
            ++signalled;
        ::close(descriptor);
    }
    return signalled;
}

} // namespace qv
