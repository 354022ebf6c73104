#pragma once

#include "platform/CredentialStore.h"
#include "platform/Observable.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The provider through which the gateway reaches the service's models.
inline constexpr const char* kProviderId = "custom-api-quorvane-ai";

// "custom-api-quorvane-ai/default" for "AUTO", else the provider followed by the id.
QString modelReference(const QString& modelId);
// Ids that may stand in the gateway configuration's text: letters, digits, ". _ : -".
bool isSafeModelId(const QString& modelId);

// The one signed-in account: the user name (user defaults) and the API key (secure
// credential store). The key is read asynchronously at creation; `whenLoaded` runs its
// callback on the main thread once the stored values are known. A sign-in stores the
// account on the main thread and, on a worker, carries the key into the gateway's files.
class AuthManager {
public:
    static constexpr const char* usernameKey = "ai.quorvane.username";
    static constexpr const char* apiKeyKey = "ai.quorvane.apikey";
    static constexpr const char* credentialAccount = "apikey";
    static constexpr const char* sessionVerified = "AuthManager.sessionVerified";
    // Posted once per run, on the main thread, when the secure store would not keep a
    // signed-in key; its object is the store's reason, in words a user can act on.
    static constexpr const char* keyNotRemembered = "AuthManager.keyNotRemembered";

    // The secure store the key lives in; completions run on the main thread.
    struct KeyStore {
        std::function<void(CredentialStore::Completion)> read;
        std::function<void(const QString& key, CredentialStore::Completion)> write;
        std::function<void(CredentialStore::Completion)> remove;
        static KeyStore system();
    };

    // What a sign-in sets off beyond this class. Empty entries are skipped; the shared
    // instance fills them at launch with the components that exist.
    struct SignInHooks {
        std::function<void()> fetchModelList;               // main thread
        std::function<void(const QString& key)> writeFiles; // worker: B1 and B2
        std::function<void()> restoreGatewayToken;          // worker
        std::function<void()> syncGuardianProvider;         // worker
        std::function<void()> restartGateway;               // main thread, not silent
        std::function<void()> triggerOnboarding;            // background worker
    };

    static AuthManager& shared();
    // Tests make their own instances over a fake store.
    AuthManager(KeyStore store, SignInHooks hooks);

    Observable<std::optional<QString>> username;
    Observable<std::optional<QString>> apiKey;

    bool isLoggedIn() const;
    static bool isLoggedIn(const std::optional<QString>& key);
    bool isLoaded() const { return loaded_; }
    void whenLoaded(std::function<void()> callback);

    // A key goes into an "Authorization" header: blank keys and control characters are
    // refused.
    static bool isAcceptableKey(const QString& key);

    // Any thread; returns at once. False (and nothing changes) for an unacceptable key.
    bool saveCredentials(const QString& username, const QString& apiKey);
    void logout();

    void setHooks(SignInHooks hooks);
    // Components that come later add their step, e.g. the guardian's provider sync.
    void updateHooks(const std::function<void(SignInHooks&)>& change);

    // The gateway's credential files (blocking, any thread). Every file holding the key is
    // written atomically, owner-only, in owner-only folders.
    static const QStringList& defaultAgentIds();
    static void writeAuthProfiles(const QString& apiKey, const QString& baseURL,
                                  const QString& providerId);
    static void writeAuthProfiles(const QString& apiKey, const QString& baseURL,
                                  const QString& providerId, const QString& agentsDir);
    static void updateVantorixConfig(const QString& apiKey);
    static void updateVantorixConfig(const QString& apiKey, const QString& configPath,
                                     const QString& baseURL);

private:
    void load();
    void finishLoading(std::optional<QString> key);
    void storeCredentials(const QString& username, const QString& apiKey);
    void propagateCredentials(const QString& apiKey);

    KeyStore store_;
    SignInHooks hooks_;
    std::mutex hooksMutex_;
    bool loaded_ = false;
    bool toldKeyNotRemembered_ = false;
    std::vector<std::function<void()>> loadWaiters_;
};

} // namespace qv
