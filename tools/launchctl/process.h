#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lctl {

// One process as /proc/PID/stat describes it.
struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
    unsigned long long startTime = 0; // clock ticks after boot; tells a reused pid apart
    bool live() const { return state != 'Z' && state != 'X'; }
};

std::optional<ProcStat> readProcStat(pid_t pid);

// Every process /proc lists, with its stat.
std::vector<std::pair<pid_t, ProcStat>> allProcesses();

// The job process a keeper started, recorded in the job's folder (file "job.pid") while it runs,
// so that its process group can be found and ended once that keeper is gone.
struct JobProcess {
    pid_t pgid = 0;    // the job's leader, leading its own process group
    pid_t session = 0; // the keeper's session, which the job shares
    unsigned long long startTime = 0;

    std::string toText() const;
    static std::optional<JobProcess> fromText(const std::string& text);
    // Live members of the job's process group. Empty when the group is now someone else's: its
    // leader alive with another start time, or members from another session or started earlier.
    std::vector<pid_t> liveMembers() const;
};

// SIGTERM to what is left of a job whose keeper is gone, SIGKILL after exitTimeout seconds.
// True once no member is left.
bool endOrphanedJob(const JobProcess& job, int exitTimeout);

} // namespace lctl
