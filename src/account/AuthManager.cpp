/*
 * Holds the signed-in account and carries its key to whatever needs it. Construction starts
 * loading: the user name comes at once, the key through the credential store's completion, and
 * finishLoading then publishes it and releases the callbacks queued by whenLoaded. A sign-in
 * enters through saveCredentials and splits in two: storeCredentials updates the observables and
 * the stores on the main thread, while propagateCredentials rewrites files on a worker and only
 * then queues the gateway restart. Both halves copy the hooks under hooksMutex_ and call the
 * copies unlocked. The static writers at the end build the agents' files and merge the provider
 * into the gateway configuration.
 */
#include "account/AuthManager.h"

#include "account/ModelManager.h"
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "runtime/GatewayManager.h"
#include "runtime/OnboardingTrigger.h"
#include "runtime/VantorixConfig.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace qv {

namespace {

constexpr const char* kTag = "AuthManager";
constexpr const char* kApiKind = "openai-completions";

// One sign-in's file writes at a time: each rewrites the same files whole.
std::mutex& propagationMutex() {
    // A function-local static is initialised thread-safely at first use and shared by every
    // AuthManager instance, so instances exclude each other too.
    static std::mutex mutex;
    return mutex;
}

// A template because the same entry goes into an ordered_json, which keeps insertion order, and
// into a plain json, which sorts its keys. The id "default" is the one modelReference gives for
// "AUTO"; the two must change together.
template <typename Json> Json providerModelEntry() {
    Json entry = Json::object();
    entry["id"] = "default";
    entry["name"] = "Quorvane AI";
    entry["reasoning"] = false;
    entry["input"] = Json::array({"text"});
    entry["cost"] = Json{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}};
    entry["contextWindow"] = 128000;
    entry["maxTokens"] = 8192;
    return entry;
}

// The API kind always stands on the provider. With modelsCarryApi it is repeated inside the model,
// as the agents' models.json gets it; the gateway configuration is written without the repeat.
template <typename Json>
Json providerEntry(const QString& apiKey, const QString& baseURL, bool modelsCarryApi) {
    Json model = providerModelEntry<Json>();
    if (modelsCarryApi)
        model["api"] = kApiKind;
    Json provider = Json::object();
    provider["baseUrl"] = baseURL.toStdString();
    provider["apiKey"] = apiKey.toStdString();
    provider["api"] = kApiKind;
    provider["models"] = Json::array({model});
    return provider;
}

} // namespace

// Only the exact, case-sensitive "AUTO" is mapped. The id is not checked here, so an empty one
// yields the provider followed by a bare slash.
QString modelReference(const QString& modelId) {
    return QString(kProviderId) + "/" + (modelId == "AUTO" ? QStringLiteral("default") : modelId);
}

bool isSafeModelId(const QString& modelId) {
    // \A and \z tie the match to the whole text; a closing $ would also let a trailing newline
    // through. The + refuses an empty id.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9._:\\-]+\\z"));
    return pattern.match(modelId).hasMatch();
}

// All three entries use the same account name, so what write stores is what read finds and remove
// deletes.
AuthManager::KeyStore AuthManager::KeyStore::system() {
    KeyStore store;
    store.read = [](CredentialStore::Completion done) {
        CredentialStore::shared().read(credentialAccount, std::move(done));
    };
    store.write = [](const QString& key, CredentialStore::Completion done) {
        CredentialStore::shared().write(credentialAccount, key, std::move(done));
    };
    store.remove = [](CredentialStore::Completion done) {
        CredentialStore::shared().remove(credentialAccount, std::move(done));
    };
    return store;
}

// The first call builds the instance and thereby starts reading the key. The instance lives until
// the program exits, which the store's completions rely on, since they capture `this`.
AuthManager& AuthManager::shared() {
    static AuthManager manager(KeyStore::system(), [] {
        SignInHooks hooks;
        hooks.fetchModelList = [] { ModelManager::shared().fetchModelList(); };
        // Runs on the sign-in's worker. Both writers take the same base URL, so the agents' files
        // and the gateway configuration name the same endpoint.
        hooks.writeFiles = [](const QString& key) {
            writeAuthProfiles(key, Paths::providerBaseURL(), kProviderId);
            updateVantorixConfig(key);
        };
        hooks.restoreGatewayToken = [] { GatewayManager::restoreGatewayToken(); };
        hooks.syncGuardianProvider = [] { GuardianManager::shared().syncProviderConfig(); };
        hooks.restartGateway = [] { GatewayManager::shared().restartGateway(false); };
        hooks.triggerOnboarding = [] { OnboardingTrigger::triggerAsync(); };
        return hooks;
    }());
    return manager;
}

AuthManager::AuthManager(KeyStore store, SignInHooks hooks)
    : store_(std::move(store)), hooks_(std::move(hooks)) {
    // Comes after every member is initialised, so a store that completes inside read() can already
    // run finishLoading.
    load();
}

void AuthManager::setHooks(SignInHooks hooks) {
    // A sign-in's worker may be copying hooks_ at this moment. One that has already taken its copy
    // goes on with the old hooks.
    const std::lock_guard lock(hooksMutex_);
    hooks_ = std::move(hooks);
}

void AuthManager::updateHooks(const std::function<void(SignInHooks&)>& change) {
    const std::lock_guard lock(hooksMutex_);
    // The change runs with the lock held. It must not call setHooks or updateHooks itself, because
    // the mutex is not recursive.
    change(hooks_);
}

// Tests for blankness only, which is looser than isAcceptableKey; keys are checked for control
// characters before they are published.
bool AuthManager::isLoggedIn(const std::optional<QString>& key) {
    return key.has_value() && !key->trimmed().isEmpty();
}

bool AuthManager::isLoggedIn() const {
    return isLoggedIn(apiKey.get());
}

// Walks UTF-16 units without joining surrogates, which is enough because all the refused
// characters lie in the basic plane. "abc\n" fails as a control character, U+2028 as a line
// separator.
bool AuthManager::isAcceptableKey(const QString& key) {
    if (key.trimmed().isEmpty())
        return false;
    for (const QChar c : key) {
        const auto category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

// An acceptable key in the secure store wins, then a legacy key from the user defaults, else there
// is none. Each path ends in one finishLoading call, provided the store answers its completions; a
// path without it would leave the whenLoaded callbacks waiting for good.
void AuthManager::load() {
    auto& defaults = UserDefaults::standard();
    username.set(defaults.string(usernameKey));
    // An earlier version kept the key in the user defaults. The entry goes only once the
    // store holds a key; until then it is the only copy.
    auto forgetLegacy = [] {
        UserDefaults::standard().remove(apiKeyKey);
        UserDefaults::standard().synchronize();
    };
    std::optional<QString> legacyKey = defaults.string(apiKeyKey);
    if (legacyKey && !isAcceptableKey(*legacyKey)) {
        // It could never be sent, and it is not carried into the gateway's files either.
        logLine(kTag, "❌ 旧版 API Key 为空白或含控制字符，未接管");
        forgetLegacy();
        legacyKey.reset();
    }
    // Without a reader the legacy key, if there is one, is used straight from the defaults and its
    // entry stays.
    if (!store_.read) {
        finishLoading(legacyKey);
        return;
    }
    // legacyKey and forgetLegacy are captured by value because the completion may run after load()
    // has returned.
    store_.read([this, legacyKey, forgetLegacy](const CredentialResult& r) {
        if (!r.ok)
            logLine(kTag, "❌ 无法读取安全存储中的 API Key: " + r.errorText);
        // A failed read counts as no stored key here, but r.ok is looked at again below, so that a
        // store that could not be read is not written to either.
        std::optional<QString> stored = r.ok ? r.value : std::nullopt;
        if (stored && !isAcceptableKey(*stored)) {
            // An empty stored value is dropped without a log line; only a value with something
            // unusable in it is reported.
            if (!stored->isEmpty())
                logLine(kTag, "❌ 安全存储中的 API Key 为空白或含控制字符，已忽略");
            stored.reset();
        }
        if (!legacyKey) {
            finishLoading(stored);
            return;
        }
        // When both places hold a key, the stored one is kept and the legacy entry goes, even if
        // they differ.
        if (stored) {
            forgetLegacy();
            finishLoading(stored);
            return;
        }
        if (!r.ok || !store_.write) {
            logLine(kTag, "⚠️ 旧版 API Key 保留在用户设置中，安全存储不可用");
            finishLoading(legacyKey);
            return;
        }
        // Moves the legacy key into the store. The account counts as loaded only once the write
        // has answered, with the same key either way; after a failure the entry remains, so the
        // next load tries the move again.
        store_.write(*legacyKey, [this, legacyKey, forgetLegacy](const CredentialResult& w) {
            if (w.ok) {
                forgetLegacy();
            } else {
                logLine(
                    kTag,
                    "⚠️ 旧版 API Key 保留在用户设置中，无法写入安全存储: " +
                        w.errorText);
            }
            finishLoading(legacyKey);
        });
    });
}

void AuthManager::finishLoading(std::optional<QString> key) {
    // The key and the flag are set before any waiter runs, so each callback sees the final state.
    apiKey.set(std::move(key));
    loaded_ = true;
    // The list is moved to a local because a waiter may call whenLoaded again, and the loop must
    // not run over a vector that can change. The clear() gives the moved-from vector a definite
    // empty state.
    auto waiters = std::move(loadWaiters_);
    loadWaiters_.clear();
    for (auto& waiter : waiters)
        waiter();
}

// Once loaded, the callback is posted to the main thread and not called inline; before that it
// waits for finishLoading. No lock covers loaded_ or loadWaiters_, so the call belongs on the main
// thread, where the store's completions run.
void AuthManager::whenLoaded(std::function<void()> callback) {
    if (loaded_) {
        dispatch::onMain(std::move(callback));
        return;
    }
    loadWaiters_.push_back(std::move(callback));
}

bool AuthManager::saveCredentials(const QString& name, const QString& key) {
    if (!isAcceptableKey(key)) {
        logLine(kTag, "❌ 拒绝空白或含控制字符的 API Key");
        return false;
    }
    // The two halves are queued independently and neither waits for the other. True therefore
    // means the key was accepted, not that it is stored or that the files are written.
    dispatch::onMain([this, name, key] { storeCredentials(name, key); });
    dispatch::onGlobal(dispatch::Qos::Utility, [this, key] { propagateCredentials(key); });
    return true;
}

// The observables are set before sessionVerified is posted, so its observers already find the new
// account. The post does not wait for the store: a failed write is reported later and leaves the
// sign-in in force.
void AuthManager::storeCredentials(const QString& name, const QString& key) {
    username.set(name);
    apiKey.set(key);
    UserDefaults::standard().set(usernameKey, name);
    UserDefaults::standard().synchronize();
    if (store_.write) {
        store_.write(key, [this](const CredentialResult& r) {
            if (r.ok)
                return;
            logLine(kTag, "❌ 无法写入安全存储: " + r.errorText);
            // The account works for this run only; the user hears why once, not at every
            // sign-in of the run.
            if (!std::exchange(toldKeyNotRemembered_, true))
                NotificationCenter::shared().post(keyNotRemembered, r.errorText);
        });
    }
    NotificationCenter::shared().post(sessionVerified, name);
    // The copy lets fetchModelList run unlocked, so a hook may itself change the hooks without a
    // deadlock.
    SignInHooks hooks;
    {
        const std::lock_guard lock(hooksMutex_);
        hooks = hooks_;
    }
    if (hooks.fetchModelList)
        hooks.fetchModelList();
}

void AuthManager::propagateCredentials(const QString& key) {
    SignInHooks hooks;
    {
        const std::lock_guard lock(hooksMutex_);
        hooks = hooks_;
    }
    {
        // The lock spans all three steps, so the file changes of two quick sign-ins cannot
        // interleave.
        const std::lock_guard lock(propagationMutex());
        if (hooks.writeFiles)
            hooks.writeFiles(key);
        if (hooks.restoreGatewayToken)
            hooks.restoreGatewayToken();
        if (hooks.syncGuardianProvider)
            hooks.syncGuardianProvider();
    }
    // Queued only after the block above is done, so that the gateway restarts on the finished
    // files. It also lies outside the lock, which keeps another sign-in from waiting on it.
    if (hooks.restartGateway)
        dispatch::onMain(hooks.restartGateway);
    if (hooks.triggerOnboarding)
        dispatch::onGlobal(dispatch::Qos::Background, hooks.triggerOnboarding);
}

void AuthManager::logout() {
    username.set(std::nullopt);
    apiKey.set(std::nullopt);
    auto& defaults = UserDefaults::standard();
    defaults.remove(usernameKey);
    // The legacy entry must go as well, or the next load() would take its key over and sign the
    // account in again.
    defaults.remove(apiKeyKey);
    defaults.synchronize();
    if (!store_.remove)
        return;
    // The completion captures nothing, so it may run after this instance is gone. Memory and
    // defaults are already cleared, and a failure is only logged.
    store_.remove([](const CredentialResult& r) {
        if (!r.ok)
            logLine(kTag, "❌ 无法删除安全存储中的 API Key: " + r.errorText);
    });
}

const QStringList& AuthManager::defaultAgentIds() {
    static const QStringList ids = {
        "main",      "coding",      "research",    "writing",     "finance",
        "data",      "legal",       "marketing",   "general",     "crawler",
        "dba",       "factory",     "ops",         "bigdata-ops", "middleware-ops",
        "infra-ops", "monitor-ops", "release-ops", "evolver"};
    return ids;
}

void AuthManager::writeAuthProfiles(const QString& apiKey, const QString& baseURL,
                                    const QString& providerId) {
    writeAuthProfiles(apiKey, baseURL, providerId, Paths::agentsDir());
}

void AuthManager::writeAuthProfiles(const QString& apiKey, const QString& baseURL,
                                    const QString& providerId, const QString& agentsDir) {
    // The targets are the default agents, whether or not the folder lists them, followed by every
    // other entry found there, hidden ones included. `seen` keeps each id single while `ids` keeps
    // the order.
    QStringList ids = defaultAgentIds();
    QSet<QString> seen(ids.begin(), ids.end());
    for (const QString& name : QDir(agentsDir).entryList(QDir::AllEntries | QDir::Hidden |
                                                         QDir::System | QDir::NoDotAndDotDot)) {
        if (!seen.contains(name)) {
            seen.insert(name);
            ids << name;
        }
    }

    // For a provider "p" the profile is named "p:default", and lastGood maps "p" to that name;
    // both must use the same string for the reference to resolve.
    const std::string provider = providerId.toStdString();
    const std::string profile = provider + ":default";
    nlohmann::ordered_json profiles = nlohmann::ordered_json::object();
    profiles["version"] = 1;
    profiles["profiles"][profile] = {
        {"type", "api_key"}, {"provider", provider}, {"key", apiKey.toStdString()}};
    profiles["lastGood"][provider] = profile;

    nlohmann::ordered_json models = nlohmann::ordered_json::object();
    models["providers"][provider] =
        providerEntry<nlohmann::ordered_json>(apiKey, baseURL, /*modelsCarryApi=*/true);

    // Every agent gets the same content, so it is serialised once. Either text may come back
    // empty, and that file is then skipped for all agents.
    const auto profilesText = VantorixConfig::serialise(profiles);
    const auto modelsText = VantorixConfig::serialise(models);
    // The walk starts at the state folder: a link below it, wherever it was planted, is
    // refused instead of taking the key elsewhere.
    const QFileInfo agentsInfo(agentsDir);
    const QString root = agentsInfo.absolutePath();
    for (const QString& id : ids) {
        // The path is relative to root: with agentsDir "/s/agents" and id "main", root is "/s" and
        // the folder "agents/main/agent/". agentsDir must carry no trailing slash, as fileName()
        // would then be empty.
        const QString folder = agentsInfo.fileName() + "/" + id + "/agent/";
        // A failure for one agent leaves the others to be written.
        for (const auto& [name, text] : {std::pair{"auth-profiles.json", &profilesText},
                                         std::pair{"models.json", &modelsText}}) {
            if (!*text)
                continue;
            // A returned value is the reason for a failure. The break leaves only the inner loop,
            // so an agent whose profiles could not be written gets no models.json either.
            if (const auto failure = writePrivateFileBelow(root, folder + name, **text)) {
                logLine(kTag, "⚠️ " + id + " 的凭据文件未写入: " + *failure);
                break;
            }
        }
    }
    logLine(kTag,
            "auth-profiles.json + models.json 已写入 " + QString::number(ids.size()) + " 个 agent");
}

void AuthManager::updateVantorixConfig(const QString& apiKey) {
    updateVantorixConfig(apiKey, Paths::gatewayConfigPath(), Paths::providerBaseURL());
}

void AuthManager::updateVantorixConfig(const QString& apiKey, const QString& configPath,
                                       const QString& baseURL) {
    using nlohmann::json;
    // Edits an existing configuration and never creates one: a missing or unparsable file is left
    // as it is.
    std::optional<json> root = VantorixConfig::readSorted(configPath);
    if (!root) {
        logLine(kTag, "vantorix.json 不存在或解析失败");
        return;
    }
    const std::string reference = modelReference("AUTO").toStdString();
    auto& models = VantorixConfig::objectAt(*root, "models");
    auto& providers = VantorixConfig::objectAt(models, "providers");
    // Replaces this provider's entry whole, so a new key leaves nothing of the old entry behind;
    // other providers stay.
    providers[kProviderId] = providerEntry<json>(apiKey, baseURL, /*modelsCarryApi=*/false);
    models["mode"] = "merge";
    // Only parts already present with the expected type are changed. A "model" that is a plain
    // string, for example, stays untouched.
    if (auto agents = root->find("agents"); agents != root->end() && agents->is_object()) {
        if (auto defaults = agents->find("defaults");
            defaults != agents->end() && defaults->is_object()) {
            if (auto model = defaults->find("model");
                model != defaults->end() && model->is_object()) {
                (*model)["primary"] = reference;
                (*model)["fallbacks"] = json::array({reference});
            }
        }
        if (auto list = agents->find("list"); list != agents->end() && list->is_array()) {
            const bool allObjects = std::all_of(list->begin(), list->end(),
                                                [](const json& e) { return e.is_object(); });
            // All or nothing: a single element that is not an object leaves the whole list alone,
            // since indexing a string or number by key would throw.
            if (allObjects) {
                for (auto& element : *list)
                    element["model"] = reference;
            }
        }
    }
    // The text is complete before the file is touched, so a failed serialisation leaves the old
    // configuration in place.
    const auto bytes = VantorixConfig::serialise(*root);
    if (!bytes)
        return;
    if (VantorixConfig::writeBytes(configPath, *bytes))
        logLine(kTag, "vantorix.json 已更新");
    else
        logLine(kTag, "写入失败: " + QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace qv
