#pragma once

#include <sys/types.h>
#include <vector>

namespace qvtest {

// Makes this process the reaper of its orphaned descendants: what a detached script starts
// (and leaves behind when it ends) becomes a child of the test, which can then find it and
// end it by its id, wherever its executable has moved since.
void adoptOrphanedDescendants();
// The ids of this process's children, as /proc lists them.
std::vector<pid_t> childProcesses();
// Sends SIGTERM to each process, waits up to `graceMs` for them to end, then SIGKILL to the
// rest; the children among them are reaped.
void endProcesses(const std::vector<pid_t>& pids, int graceMs);

} // namespace qvtest
