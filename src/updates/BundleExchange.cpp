/*
 * Trades two paths with a single renameat2 call, sorts its errno into refused or failed, and syncs
 * the parent folders only after success.
 */
#include "updates/BundleExchange.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace qv::bundle_exchange {

namespace {

void syncFolderOf(const char* path) {
    std::string folder(path);
    const auto slash = folder.find_last_of('/');
    // "/opt/app" gives "/opt", "app" gives "."; "/app" needs its own case, as substr would leave
    // an empty name.
    folder = slash == std::string::npos ? std::string(".")
             : slash == 0               ? std::string("/")
                                        : folder.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the rename already stands, so the result stays `exchanged`.
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

Result exchange(const char* first, const char* second) {
    if (::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0) {
        const int error = errno;
        // EINVAL also covers a file system that lacks the exchange flag.
        const bool refused =
            error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
        return {refused ? Outcome::refused : Outcome::failed, error};
    }
    syncFolderOf(first);
    syncFolderOf(second);
    return {Outcome::exchanged, 0};
}

} // namespace qv::bundle_exchange
