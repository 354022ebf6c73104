#pragma once

#include <QString>
#include <sys/types.h>
#include <vector>

namespace qv {

// The processes of this user that run one executable file, found by what each process
// actually executes (/proc/PID/exe), never by a command-line pattern, so an unrelated
// process whose arguments merely mention the path is never touched.
class ExecutableProcesses {
public:
    // Ids of this user's processes running `executablePath`, this process left out.
    static std::vector<pid_t> find(const QString& executablePath);
    // Sends SIGTERM to each of them by id; returns how many were signalled. A process id
    // that was reused between the lookup and the signal is recognised and left alone.
    static int terminate(const QString& executablePath);
};

} // namespace qv
