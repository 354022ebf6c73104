#pragma once

#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

namespace lctl {

// The user's home: $HOME, else the password database.
std::string homeDir();
// 16 hex digits of a 64-bit FNV-1a hash.
std::string shortHash(const std::string& text);
// This executable's absolute path (/proc/self/exe).
std::string selfExe();

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of the user's that no one else may
// enter; nullopt otherwise.
std::optional<std::string> runtimeDir();
// The private state folder: <base>/quorvane-launchd/<hash of HOME>, base = runtimeDir(), else
// $HOME/.local/state (0700, never a symlink). Created on demand. Jobs are given the runtime
// folder, so a job with a bare environment finds the same state.
std::optional<std::string> stateDir(std::string* error);
std::string jobsDir(const std::string& state);
std::string jobDirFor(const std::string& state, const std::string& label);

// Exclusive flock on <state>/lock for the life of the object; serialises every state change.
class StateLock {
public:
    explicit StateLock(const std::string& state);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A keeper holds an exclusive flock on <jobDir>/keeper.lock for as long as it lives, with its pid
// and start time written in it. A keeper's life is judged by that lock, never by a reply in time: a
// stopped or busy keeper is alive, a killed one is not.
std::string keeperLockPath(const std::string& jobDir);
bool keeperAlive(const std::string& jobDir);
// Ends a keeper that no longer answers (SIGKILL, after checking the recorded pid's start time) and
// waits for its lock to fall. True when the keeper is gone.
bool killKeeper(const std::string& jobDir);

// Write to a temporary file in the same folder, fsync, rename over the target, fsync the folder.
bool writeFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                         std::string* error);
std::optional<std::string> readWholeFile(const std::string& path);
bool makePrivateDir(const std::string& path, std::string* error);
void removeTree(const std::string& path);

// The address of a job's keeper socket, <jobDir>/sock. When that path is longer than a socket
// address holds (a long home), it is reached through an open descriptor of the folder instead,
// "/proc/self/fd/N/sock", so the socket keeps its place and its folder's protection.
class KeeperSocketAddress {
public:
    explicit KeeperSocketAddress(const std::string& jobDir);
    ~KeeperSocketAddress();
    KeeperSocketAddress(const KeeperSocketAddress&) = delete;
    KeeperSocketAddress& operator=(const KeeperSocketAddress&) = delete;
    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
    socklen_t size() const { return sizeof addr_; }

private:
    sockaddr_un addr_{};
    int dirFd_ = -1;
    bool valid_ = false;
};

// One request line to a job's keeper over its Unix socket; its one-line reply, or nullopt when
// no keeper answers (the job is not loaded, or its record is stale).
std::optional<std::string> askKeeper(const std::string& jobDir, const std::string& request,
                                     int timeoutMs);

// Agents to load again at login: plist paths under home + "/Library/LaunchAgents" that are
// loaded, kept in $XDG_CONFIG_HOME/quorvane-launchd/loaded-agents, with the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvane-launchd.desktop present exactly while that list is not empty.
std::string launchAgentsDir();
std::vector<std::string> readLoginRecord();
void updateLoginRecord(const std::vector<std::string>& add, const std::vector<std::string>& remove);

} // namespace lctl
