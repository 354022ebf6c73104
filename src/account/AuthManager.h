#pragma once

#include "platform/Observable.h"

#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The one signed-in account: the user name (user defaults) and the API key (secure
// credential store). The key is read asynchronously at creation; `whenLoaded` runs its
// callback on the main thread once the stored values are known.
class AuthManager {
public:
    static constexpr const char* usernameKey = "ai.quorvane.username";
    static constexpr const char* apiKeyKey = "ai.quorvane.apikey";
    static constexpr const char* credentialAccount = "apikey";

    static AuthManager& shared();

    Observable<std::optional<QString>> username;
    Observable<std::optional<QString>> apiKey;

    bool isLoggedIn() const;
    static bool isLoggedIn(const std::optional<QString>& key);
    bool isLoaded() const { return loaded_; }
    void whenLoaded(std::function<void()> callback);

    void logout();

private:
    AuthManager();
    void load();
    void finishLoading(std::optional<QString> key);

    bool loaded_ = false;
    std::vector<std::function<void()>> loadWaiters_;
};

} // namespace qv
