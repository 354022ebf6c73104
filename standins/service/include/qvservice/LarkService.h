#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvservice {

// Which service a scanning user's tenant belongs to.
enum class LarkBrand { feishu, lark };

// How the registration answers "init" and "begin".
struct LarkRegistrationOptions {
    long long expiresIn = 300;       // seconds of validity handed out with a device code
    long long interval = 5;          // seconds between polls
    bool validityAsExpireIn = false; // send the validity as "expire_in" in place of "expires_in"
    bool offersClientSecret = true;  // "init" lists "client_secret" among its methods
    int slowDownPolls = 0;           // the first polls of each new code answer "slow_down"
};

// An app the open API knows: made by an authorized registration or added by a test.
struct LarkApp {
    std::string appId{};
    std::string appSecret{};
    std::string botName{};
    std::string ownerOpenId{};
};

// One registration as the stand-in sees it.
struct LarkRegistration {
    enum class State { pending, authorized, denied, expired, collected };
    std::string deviceCode{};
    std::string userCode{};
    State state = State::pending;
    LarkBrand brand = LarkBrand::feishu;
    std::string openId{}; // the scanning user's, given with the authorization
    std::string appId{};  // filled when authorized
    int polls = 0;
    int slowDownsLeft = 0;
    std::chrono::steady_clock::time_point expiresAt{}; // a pending code expires then
};

// An answer of one of the routes below.
struct LarkReply {
    int status = 200;
    std::string body{};
    std::string contentType = "application/json";
};

// The Feishu/Lark app registration (device authorization grant carried as form posts with an
// "action" field), its verification page, where a phone's scan is played in a browser or by a
// test, and the open API's token and bot routes. Safe to call from any thread.
class LarkService {
public:
    // Path prefixes below the service's root.
    static constexpr const char* feishuAccountsPath = "/feishu-accounts";
    static constexpr const char* larkAccountsPath = "/lark-accounts";
    static constexpr const char* openAPIPath = "/feishu-open";
    static constexpr const char* registrationPath = "/oauth/v1/app/registration";

    explicit LarkService(std::string baseURL = {});
    void setBaseURL(std::string baseURL);

    void setOptions(LarkRegistrationOptions options);

    // Controls, each for the registration with this user code (the latest one when empty).
    // False when there is no such registration or it is no longer pending.
    bool authorize(const std::string& userCode = {}, LarkBrand brand = LarkBrand::feishu,
                   const std::string& openId = {});
    bool deny(const std::string& userCode = {});
    bool expire(const std::string& userCode = {});
    // The next `polls` polls of that registration answer "slow_down".
    bool slowDown(int polls, const std::string& userCode = {});

    std::optional<LarkRegistration> registration(const std::string& userCode = {}) const;
    std::vector<LarkRegistration> registrations() const;
    void addApp(LarkApp app);
    std::optional<LarkApp> app(const std::string& appId) const;

    // Routes. `host` is the accounts service the request reached.
    LarkReply registrationRoute(LarkBrand host, const std::string& contentType,
                                const std::string& body);
    LarkReply verifyPage(const std::string& userCode) const;
    LarkReply verifySubmit(const std::string& contentType, const std::string& body);
    LarkReply tenantAccessToken(const std::string& body);
    LarkReply botInfo(const std::string& authorization) const;

private:
    LarkRegistration* find(const std::string& userCode);
    const LarkRegistration* find(const std::string& userCode) const;
    bool authorizeLocked(LarkRegistration& registration, LarkBrand brand, std::string openId);

    mutable std::mutex mutex_;
    std::string baseURL_;
    LarkRegistrationOptions options_;
    std::vector<LarkRegistration> registrations_;
    std::map<std::string, LarkApp, std::less<>> apps_;
    std::map<std::string, std::string, std::less<>> tokens_; // tenant token -> app id
};

} // namespace qvservice
