#include "support/adopted_processes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

namespace {

// The parent's id from /proc/PID/stat; the command name in parentheses may hold spaces.
pid_t parentOf(const QString& pid) {
    QFile stat("/proc/" + pid + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : 0;
}

// Reaps it when it is a child that has ended; true while it still runs.
bool stillRuns(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
        return false;
    return ::kill(pid, 0) == 0;
}

} // namespace

void adoptOrphanedDescendants() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(entry.toInt(&numeric));
        if (numeric && pid != self && parentOf(entry) == self)
            children.push_back(pid);
    }
    return children;
}

void endProcesses(const std::vector<pid_t>& pids, int graceMs) {
    for (const pid_t pid : pids)
        ::kill(pid, SIGTERM);
    // An id is dropped as soon as its process is gone, so a reused one is never signalled.
    std::vector<pid_t> running = pids;
    auto dropEnded = [&] { std::erase_if(running, [](pid_t pid) { return !stillRuns(pid); }); };
    QElapsedTimer clock;
    clock.start();
    for (dropEnded(); !running.empty() && clock.elapsed() < graceMs; dropEnded())
        QThread::msleep(50);
    for (const pid_t pid : running) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace qvtest
