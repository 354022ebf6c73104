#pragma once

#include "platform/Observable.h"

#include <QString>

namespace qv {

// The account figures the menu gets from the service, kept for the dashboard: nothing is
// reset, neither by a sign-out nor by a failed request. Written on the main thread only.
class UserInfoStore {
public:
    static UserInfoStore& shared();

    Observable<QString> balance{QStringLiteral("获取中...")};
    Observable<QString> todayUsed;
    Observable<QString> inviteUrl;
    Observable<bool> isLoggedIn{false};

private:
    UserInfoStore() = default;
};

} // namespace qv
