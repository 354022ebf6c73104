#pragma once

#include <QtGlobal>
#include <optional>
#include <sys/types.h>

namespace qv {

// What a process and the processes it started have done so far, read from /proc: CPU time
// and page faults that waited for the disk. Two samples that differ mean it did something in
// between, however slowly, which is how a busy machine's slow start is told from a hang.
struct ProcessActivity {
    // User and system time, in clock ticks.
    quint64 cpuTicks = 0;
    quint64 majorFaults = 0;

    bool operator==(const ProcessActivity&) const = default;

    // The process `pid` with its descendants; nothing when the process is gone.
    static std::optional<ProcessActivity> of(pid_t pid);
};

} // namespace qv
