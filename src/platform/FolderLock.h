#pragma once

#include <QString>

namespace qv {

// An exclusive advisory lock (flock) on a folder of this user, opened without following a
// link. Held until the object ends, or for as long as the process lives when the object is
// kept; a shell script takes the same lock with `flock` on the folder.
class FolderLock {
public:
    FolderLock() = default;
    // Tries once, without waiting; held() says whether it was taken.
    explicit FolderLock(const QString& folder);
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return fd_ >= 0; }
    // Lets the lock go before the object ends.
    void release();

private:
    int fd_ = -1;
};

} // namespace qv
