// Memory held by a group of processes, two ways:
//  - "pss": the sum of the kernel's proportional set size (smaps_rollup "Pss:"), and of its
//    anonymous part ("Pss_Anon:"). A page shared with a process outside the group counts only
//    in part, so the figure falls whenever other programs on the machine map the same
//    libraries (another web engine program running a test) and rises when they end.
//  - "alone": the distinct physical pages the group maps (each counted once, however many of
//    the group map it), which is what the group's PSS would be if nothing else on the machine
//    shared a page with it. It needs the page frame numbers of /proc/PID/pagemap, which the
//    kernel shows only to a privileged reader; otherwise it prints "alone=unavailable".
//
// Usage: bench_tree_memory PID...
// Prints one line: "pss=KB anon=KB alone=KB" (kB).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

struct Area {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct Rollup {
    long long pss = 0;
    long long anon = 0;
};

Rollup rollupOf(int pid) {
    Rollup rollup;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        long long value = 0;
        if (!(fields >> key >> value))
            continue;
        if (key == "Pss:")
            rollup.pss = value;
        else if (key == "Pss_Anon:")
            rollup.anon = value;
    }
    return rollup;
}

// The areas with resident pages: the engine reserves gigabytes of address space it never
// touches, and reading their page table entries would take seconds.
std::vector<Area> residentAreas(int pid) {
    std::vector<Area> areas;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::optional<Area> current;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find(':') > space) {
            current = Area{std::stoull(line.substr(0, dash), nullptr, 16),
                           std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16)};
            continue;
        }
        if (current && line.rfind("Rss:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            long long rss = 0;
            fields >> rss;
            if (rss > 0)
                areas.push_back(*current);
            current.reset();
        }
    }
    return areas;
}

constexpr std::uint64_t kPresent = 1ULL << 63;
constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;

// Adds the frames `pid` maps to `frames`. Without the privilege the kernel shows every frame
// number as 0, and `sawFrame` stays false. A process that has ended adds nothing.
void addFrames(int pid, std::unordered_set<std::uint64_t>& frames, bool& sawFrame) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY);
    if (fd < 0)
        return;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::uint64_t> entries;
    for (const Area& area : residentAreas(pid)) {
        const std::uint64_t pages = (area.end - area.start) / page;
        constexpr std::uint64_t kChunk = 1 << 16;
        for (std::uint64_t first = 0; first < pages; first += kChunk) {
            const std::uint64_t count = std::min(kChunk, pages - first);
            entries.resize(count);
            const off_t offset = static_cast<off_t>((area.start / page + first) * 8);
            const ssize_t got = ::pread(fd, entries.data(), count * 8, offset);
            if (got <= 0)
                break;
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
                if (!(entries[i] & kPresent))
                    continue;
                const std::uint64_t frame = entries[i] & kFrameMask;
                if (frame == 0)
                    continue;
                sawFrame = true;
                frames.insert(frame);
            }
        }
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_tree_memory PID...\n", stderr);
        return 2;
    }
    long long pss = 0;
    long long anon = 0;
    std::unordered_set<std::uint64_t> frames;
    bool sawFrame = false;
    for (int i = 1; i < argc; ++i) {
        const int pid = std::atoi(argv[i]);
        if (pid <= 0)
            continue;
        const Rollup rollup = rollupOf(pid);
        pss += rollup.pss;
        anon += rollup.anon;
        addFrames(pid, frames, sawFrame);
    }
    std::printf("pss=%lld anon=%lld", pss, anon);
    if (sawFrame)
        std::printf(" alone=%llu\n", static_cast<unsigned long long>(frames.size()) *
                                         static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) /
                                         1024);
    else
        std::printf(" alone=unavailable\n");
    return 0;
}
