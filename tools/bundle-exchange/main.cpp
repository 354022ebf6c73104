// bundle-exchange FIRST SECOND: the two paths trade places in one step.
// Exit status: 0 exchanged; 3 the file system has no such step (EINVAL, ENOSYS, EOPNOTSUPP:
// the caller falls back to two renames); 4 the two folders cannot trade places on this file
// system at all (EXDEV: an overlay's lower layer, another device; a rename would not do
// either); 1 nothing changed for another reason; 2 wrong use.
#include "updates/BundleExchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bundle-exchange FIRST SECOND\n");
        return 2;
    }
    const auto result = qv::bundle_exchange::exchange(argv[1], argv[2]);
    switch (result.outcome) {
    case qv::bundle_exchange::Outcome::exchanged:
        return 0;
    case qv::bundle_exchange::Outcome::refused:
        return 3;
    case qv::bundle_exchange::Outcome::failed:
        break;
    }
    std::fprintf(stderr, "bundle-exchange: %s\n", std::strerror(result.error));
    return result.error == EXDEV ? 4 : 1;
}
