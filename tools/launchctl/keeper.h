#pragma once

#include <string>

namespace lctl {

// Runs the keeper of the job recorded in jobDir ("launchctl __keeper JOBDIR READYFD"): binds the
// job's control socket, starts the job when its spec says so, reports "ok" on readyFd, then
// supervises it until unloaded. Returns the process exit status.
int runKeeper(const std::string& jobDir, int readyFd);

} // namespace lctl
