/*
 * Reads process facts out of /proc and uses them to find and end the process group of a job whose
 * keeper is gone. endOrphanedJob polls liveMembers, which filters a fresh allProcesses scan by
 * group, session and start time, so that a recycled pid is not taken for the job.
 */
#include "process.h"

#include "state.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sstream>
#include <thread>

namespace lctl {

std::optional<ProcStat> readProcStat(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    const auto text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name, in parentheses, may hold spaces and parentheses: fields follow the last.
    const auto close = text ? text->rfind(')') : std::string::npos;
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text->substr(close + 1));
    ProcStat s;
    std::string skip;
    if (!(fields >> s.state >> s.ppid >> s.pgrp >> s.session))
        return std::nullopt;
    // Counting from the pid as field 1, the state was field 3; this skips fields 7 to 21, and the
    // start time is field 22.
    for (int i = 0; i < 15; ++i) // tty_nr ... nice, num_threads, itrealvalue
        fields >> skip;
    if (!(fields >> s.startTime))
        return std::nullopt;
    return s;
}

std::vector<std::pair<pid_t, ProcStat>> allProcesses() {
    std::vector<std::pair<pid_t, ProcStat>> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const pid_t pid = std::atoi(e->d_name);
        // A process may exit between the listing and this read; it is then left out.
        if (const auto s = readProcStat(pid))
            out.emplace_back(pid, *s);
    }
    closedir(d);
    return out;
}

std::string JobProcess::toText() const {
    return std::to_string(pgid) + " " + std::to_string(session) + " " + std::to_string(startTime) +
           "\n";
}

std::optional<JobProcess> JobProcess::fromText(const std::string& text) {
    std::istringstream in(text);
    JobProcess j;
    // Text with fewer than three numbers is refused, and so is a group id of 1 or less.
    if (!(in >> j.pgid >> j.session >> j.startTime) || j.pgid <= 1)
        return std::nullopt;
    return j;
}

std::vector<pid_t> JobProcess::liveMembers() const {
    std::vector<pid_t> members;
    for (const auto& [pid, s] : allProcesses()) {
        if (s.pgrp != pgid)
            continue;
        if (pid == pgid && s.startTime != startTime)
            return {}; // the pid was reused: not our job's group
        if (pid != pgid && (s.session != session || s.startTime < startTime))
            continue;
        // Zombies do not count, so a leader nobody has reaped yet does not keep endOrphanedJob
        // waiting.
        if (s.live())
            members.push_back(pid);
    }
    return members;
}

bool endOrphanedJob(const JobProcess& job, int exitTimeout) {
    using Clock = std::chrono::steady_clock;
    // With exitTimeout 20, SIGTERM goes out at once, SIGKILL from second 20, and false comes back
    // from second 23 if members remain.
    const auto killAt = Clock::now() + std::chrono::seconds(exitTimeout);
    const auto giveUpAt = killAt + std::chrono::seconds(3);
    std::set<pid_t> termed;
    for (;;) {
        const auto members = job.liveMembers();
        if (members.empty())
            return true;
        const auto now = Clock::now();
        if (now >= giveUpAt)
            return false;
        // A pid gets SIGTERM once, even if it first shows up in a later round; SIGKILL is repeated
        // each round.
        for (pid_t pid : members) {
            if (now >= killAt)
                kill(pid, SIGKILL);
            else if (termed.insert(pid).second)
                kill(pid, SIGTERM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace lctl
