#include "account/AuthManager.h"

#include "platform/CredentialStore.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

namespace qv {

AuthManager& AuthManager::shared() {
    static AuthManager manager;
    return manager;
}

AuthManager::AuthManager() {
    load();
}

bool AuthManager::isLoggedIn(const std::optional<QString>& key) {
    return key.has_value() && !key->trimmed().isEmpty();
}

bool AuthManager::isLoggedIn() const {
    return isLoggedIn(apiKey.get());
}

void AuthManager::load() {
    auto& defaults = UserDefaults::standard();
    username.set(defaults.string(usernameKey));
    const std::optional<QString> legacyKey = defaults.string(apiKeyKey);
    CredentialStore::shared().read(credentialAccount, [this, legacyKey](const CredentialResult& r) {
        if (!r.ok)
            logLine("AuthManager", "❌ 无法读取安全存储中的 API Key: " + r.errorText);
        if (!legacyKey) {
            finishLoading(r.value);
            return;
        }
        // An earlier version kept the key in the user defaults: move it once, then forget it.
        UserDefaults::standard().remove(apiKeyKey);
        UserDefaults::standard().synchronize();
        if (r.value) {
            finishLoading(r.value);
            return;
        }
        CredentialStore::shared().write(
            credentialAccount, *legacyKey, [this, legacyKey](const CredentialResult& w) {
                if (!w.ok)
                    logLine("AuthManager", "❌ 无法写入安全存储: " + w.errorText);
                finishLoading(legacyKey);
            });
    });
}

void AuthManager::finishLoading(std::optional<QString> key) {
    apiKey.set(std::move(key));
    loaded_ = true;
    auto waiters = std::move(loadWaiters_);
    loadWaiters_.clear();
    for (auto& waiter : waiters)
        waiter();
}

void AuthManager::whenLoaded(std::function<void()> callback) {
    if (loaded_) {
        dispatch::onMain(std::move(callback));
        return;
    }
    loadWaiters_.push_back(std::move(callback));
}

void AuthManager::logout() {
    username.set(std::nullopt);
    apiKey.set(std::nullopt);
    auto& defaults = UserDefaults::standard();
    defaults.remove(usernameKey);
    defaults.remove(apiKeyKey);
    defaults.synchronize();
    CredentialStore::shared().remove(credentialAccount, [](const CredentialResult& r) {
        if (!r.ok)
            logLine("AuthManager", "❌ 无法删除安全存储中的 API Key: " + r.errorText);
    });
}

} // namespace qv
