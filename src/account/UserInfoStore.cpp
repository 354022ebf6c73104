/*
 * Creates the one store on first use and hands it out.
 */
#include "account/UserInfoStore.h"

namespace qv {

UserInfoStore& UserInfoStore::shared() {
    static UserInfoStore store;
    return store;
}

} // namespace qv
