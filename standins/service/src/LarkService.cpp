/*
 * Keeps an in-memory app registration in the style of a device login, plus a small open API for
 * the apps it creates. A begin request adds a pending registration, the control methods or the
 * verification form then decide it, and poll requests report its state until the credentials are
 * handed over. Authorizing also creates an app, whose id and secret tenantAccessToken trades for a
 * token that botInfo accepts. Registrations, apps, tokens and options share one mutex, which the
 * public methods take themselves while find and authorizeLocked expect it held. The route methods
 * touch no connection and return a LarkReply for the HTTP layer to send.
 */
#include "qvservice/LarkService.h"

#include "Text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

namespace qvservice {

using nlohmann::json;

namespace {

// The alphabet must not be empty, because its size is the divisor. Each draw of the random source
// gives one character, for example index 0 to 15 with the hexadecimal alphabet.
std::string randomFrom(std::string_view alphabet, std::size_t length) {
    std::random_device device;
    std::string out;
    out.reserve(length);
    while (out.size() < length) {
        out.push_back(alphabet[device() % alphabet.size()]);
    }
    return out;
}

std::string randomHex(std::size_t digits) {
    return randomFrom("0123456789abcdef", digits);
}

LarkReply jsonReply(int status, const json& body) {
    return {status, body.dump(), "application/json"};
}

LarkReply htmlReply(int status, const std::string& body) {
    return {status, body, "text/html; charset=utf-8"};
}

// Parameters after the first semicolon are cut off, so a type followed by "; charset=utf-8" still
// counts as a form. Without a semicolon find() returns npos and substr keeps the whole value.
bool isForm(const std::string& contentType) {
    const std::string type = text::trim(contentType.substr(0, contentType.find(';')));
    return text::equalsIgnoreCase(type, "application/x-www-form-urlencoded");
}

// Only the title is escaped. The body goes in as markup, so a caller that puts a value into it
// must escape that value first, as verifyPage does with the code.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + text::htmlEscape(title) +
           "</title></head><body><h1>" + text::htmlEscape(title) + "</h1>" + body +
           "</body></html>";
}

} // namespace

LarkService::LarkService(std::string baseURL) : baseURL_(std::move(baseURL)) {}

void LarkService::setBaseURL(std::string baseURL) {
    const std::lock_guard lock(mutex_);
    baseURL_ = std::move(baseURL);
}

void LarkService::setOptions(LarkRegistrationOptions options) {
    const std::lock_guard lock(mutex_);
    options_ = options;
}

// The caller holds the mutex. An empty code selects the registration begun last, so callers for
// whom a missing code is an error have to test for it before they come here. The pointer refers
// into the vector: it must not outlive the lock, and a later push_back may invalidate it.
LarkRegistration* LarkService::find(const std::string& userCode) {
    if (registrations_.empty()) {
        return nullptr;
    }
    if (userCode.empty()) {
        return &registrations_.back();
    }
    const auto it = std::ranges::find_if(
        registrations_, [&](const LarkRegistration& r) { return r.userCode == userCode; });
    return it == registrations_.end() ? nullptr : &*it;
}

// The shared lookup changes nothing, so casting const away here is only a way to reuse it. The
// const result keeps callers from altering the registration.
const LarkRegistration* LarkService::find(const std::string& userCode) const {
    return const_cast<LarkService*>(this)->find(userCode);
}

// The caller holds the mutex. Only a pending registration can be authorized, so a second attempt
// returns false and creates no second app.
bool LarkService::authorizeLocked(LarkRegistration& registration, LarkBrand brand,
                                  std::string openId) {
    if (registration.state != LarkRegistration::State::pending) {
        return false;
    }
    LarkApp app;
    app.appId = "cli_" + randomHex(16);
    app.appSecret =
        randomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 32);
    app.botName = "PersonalAgent";
    app.ownerOpenId = openId.empty() ? "ou_" + randomHex(32) : std::move(openId);
    registration.state = LarkRegistration::State::authorized;
    registration.brand = brand;
    // The registration takes its copies of the ids here, before the app is moved into the map and
    // its strings are given up. A poll later finds the app again through this appId.
    registration.openId = app.ownerOpenId;
    registration.appId = app.appId;
    apps_[app.appId] = std::move(app);
    return true;
}

bool LarkService::authorize(const std::string& userCode, LarkBrand brand,
                            const std::string& openId) {
    const std::lock_guard lock(mutex_);
    LarkRegistration* registration = find(userCode);
    return registration != nullptr && authorizeLocked(*registration, brand, openId);
}

// Returns false both for an unknown code and for a registration that is already decided, so a
// denial cannot take back an authorization. The state alone counts here, as the deadline is
// compared only during a poll.
bool LarkService::deny(const std::string& userCode) {
    const std::lock_guard lock(mutex_);
    LarkRegistration* registration = find(userCode);
    if (registration == nullptr || registration->state != LarkRegistration::State::pending) {
        return false;
    }
    registration->state = LarkRegistration::State::denied;
    return true;
}

bool LarkService::expire(const std::string& userCode) {
    const std::lock_guard lock(mutex_);
    LarkRegistration* registration = find(userCode);
    if (registration == nullptr || registration->state != LarkRegistration::State::pending) {
        return false;
    }
    registration->state = LarkRegistration::State::expired;
    return true;
}

// Sets the number of slow_down answers still to come rather than adding to it, and a negative
// number counts as 0. Like the other controls it works on pending registrations only.
bool LarkService::slowDown(int polls, const std::string& userCode) {
    const std::lock_guard lock(mutex_);
    LarkRegistration* registration = find(userCode);
    if (registration == nullptr || registration->state != LarkRegistration::State::pending) {
        return false;
    }
    registration->slowDownsLeft = std::max(0, polls);
    return true;
}

// Hands out a copy made under the lock, so the caller can read it while polls go on changing the
// registration itself.
std::optional<LarkRegistration> LarkService::registration(const std::string& userCode) const {
    const std::lock_guard lock(mutex_);
    const LarkRegistration* found = find(userCode);
    return found ? std::optional<LarkRegistration>(*found) : std::nullopt;
}

std::vector<LarkRegistration> LarkService::registrations() const {
    const std::lock_guard lock(mutex_);
    return registrations_;
}

void LarkService::addApp(LarkApp app) {
    const std::lock_guard lock(mutex_);
    // The id is copied out first because the app it belongs to is moved in the same statement. An
    // app with an id already in the map is replaced.
    std::string id = app.appId;
    apps_[std::move(id)] = std::move(app);
}

std::optional<LarkApp> LarkService::app(const std::string& appId) const {
    const std::lock_guard lock(mutex_);
    const auto it = apps_.find(appId);
    return it == apps_.end() ? std::nullopt : std::optional<LarkApp>(it->second);
}

// One address serves three steps, told apart by the "action" field: init lists the methods, begin
// creates a registration, poll asks for its outcome. The host says which of the two addresses took
// the request and matters only when credentials are handed over. The form is parsed before the
// lock is taken, and the lock then covers the whole step, so two polls cannot both collect the
// same credentials.
LarkReply LarkService::registrationRoute(LarkBrand host, const std::string& contentType,
                                         const std::string& body) {
    if (!isForm(contentType)) {
        return jsonReply(400, {{"error", "invalid_request"},
                               {"error_description", "a form-encoded body is expected"}});
    }
    const text::QueryItems form = text::parseQuery(body, true);
    const std::string action = text::firstValue(form, "action").value_or("");
    const std::lock_guard lock(mutex_);

    if (action == "init") {
        json methods = json::array({"private_key_jwt"});
        if (options_.offersClientSecret) {
            methods.push_back("client_secret");
        }
        return jsonReply(200, {{"nonce", randomHex(16)}, {"supported_auth_methods", methods}});
    }

    if (action == "begin") {
        // A missing auth_method reads as empty text and is refused in the same way as an
        // unsupported one. Nothing has been stored at this point.
        if (text::firstValue(form, "auth_method").value_or("") != "client_secret") {
            return jsonReply(400, {{"error", "invalid_request"},
                                   {"error_description", "unsupported auth_method"}});
        }
        LarkRegistration registration;
        registration.deviceCode = randomHex(40);
        // Gives two groups of four letters such as "BCDF-GHJK". The alphabet has 20 capital
        // consonants and no vowels or digits.
        registration.userCode =
            randomFrom("BCDFGHJKLMNPQRSTVWXZ", 4) + "-" + randomFrom("BCDFGHJKLMNPQRSTVWXZ", 4);
        const std::string verify = baseURL_ + feishuAccountsPath + "/verify";
        // The reply is built while the registration still owns its strings; the push_back below
        // moves them away.
        json reply = {{"device_code", registration.deviceCode},
                      {"user_code", registration.userCode},
                      {"verification_uri", verify},
                      {"verification_uri_complete", verify + "?user_code=" + registration.userCode},
                      {"interval", options_.interval}};
        // The lifetime is sent under one of two names, chosen by the option, and the other name is
        // left out of the reply.
        reply[options_.validityAsExpireIn ? "expire_in" : "expires_in"] = options_.expiresIn;
        registration.slowDownsLeft = std::max(0, options_.slowDownPolls);
        // The deadline uses the steady clock, so changing the system time does not move it. A
        // negative lifetime gives a deadline of now, while the reply carries the number as it was
        // set.
        registration.expiresAt = std::chrono::steady_clock::now() +
                                 std::chrono::seconds(std::max(0LL, options_.expiresIn));
        registrations_.push_back(std::move(registration));
        return jsonReply(200, reply);
    }

    if (action == "poll") {
        const std::string deviceCode = text::firstValue(form, "device_code").value_or("");
        // The test for an empty code makes a poll without device_code end as invalid_grant.
        const auto it = std::ranges::find_if(registrations_, [&](const LarkRegistration& r) {
            return !deviceCode.empty() && r.deviceCode == deviceCode;
        });
        if (it == registrations_.end()) {
            return jsonReply(
                400, {{"error", "invalid_grant"}, {"error_description", "unknown device_code"}});
        }
        LarkRegistration& registration = *it;
        ++registration.polls;
        using State = LarkRegistration::State;
        // Expiry is applied when somebody polls: the first poll at or after the deadline turns a
        // pending registration into an expired one. With a lifetime of 0 that is the very first
        // poll. A registration authorized earlier is not affected and can still be collected.
        if (registration.state == State::pending &&
            std::chrono::steady_clock::now() >= registration.expiresAt) {
            registration.state = State::expired;
        }
        switch (registration.state) {
        case State::pending:
            // With slowDownsLeft at 2, the first two pending polls get slow_down and the third
            // gets authorization_pending. A registration authorized in between goes straight to
            // its credentials, whatever is left of the count.
            if (registration.slowDownsLeft > 0) {
                --registration.slowDownsLeft;
                return jsonReply(400, {{"error", "slow_down"}});
            }
            return jsonReply(400, {{"error", "authorization_pending"}});
        case State::denied:
            return jsonReply(400, {{"error", "access_denied"}});
        case State::expired:
            return jsonReply(400, {{"error", "expired_token"}});
        case State::collected:
            return jsonReply(400, {{"error", "invalid_grant"},
                                   {"error_description", "device_code already used"}});
        case State::authorized:
            break;
        }
        // at() finds the app because authorizeLocked stores it under this id in the same locked
        // step that sets the authorized state.
        const LarkApp& app = apps_.at(registration.appId);
        const bool larkTenant = registration.brand == LarkBrand::lark;
        json reply = {
            {"client_id", app.appId},
            {"client_secret", app.appSecret},
            {"user_info",
             {{"open_id", registration.openId}, {"tenant_brand", larkTenant ? "lark" : "feishu"}}}};
        // A Lark tenant's app lives on the Lark service: the Feishu address only says where
        // to go, and the credentials count only once they come from there.
        if (!(larkTenant && host == LarkBrand::feishu)) {
            registration.state = State::collected;
        }
        return jsonReply(200, reply);
    }

    return jsonReply(400, {{"error", "invalid_request"}, {"error_description", "unknown action"}});
}

LarkReply LarkService::verifyPage(const std::string& userCode) const {
    const std::lock_guard lock(mutex_);
    // An empty code must not reach find(), which would answer with the newest registration and
    // show a page for a code nobody gave.
    const LarkRegistration* registration = userCode.empty() ? nullptr : find(userCode);
    if (registration == nullptr) {
        return htmlReply(404, page("二维码无效", "<p>找不到这个授权码。</p>"));
    }
    if (registration->state != LarkRegistration::State::pending) {
        return htmlReply(410, page("二维码已使用", "<p>这个授权码已经处理过了。</p>"));
    }
    const std::string code = text::htmlEscape(registration->userCode);
    // The form names no action, so the browser posts it back to the address of this page, where
    // verifySubmit handles it. The button pressed supplies the "decision" value.
    return htmlReply(200,
                     page("创建飞书机器人",
                          "<p>授权码 " + code +
                              "</p><form method=\"post\"><input type=\"hidden\" name=\"user_code\" "
                              "value=\"" +
                              code +
                              "\"><label>租户 <select name=\"brand\"><option value=\"feishu\">飞书"
                              "</option><option value=\"lark\">Lark</option></select></label> "
                              "<button name=\"decision\" value=\"authorize\">授权</button> "
                              "<button name=\"decision\" value=\"deny\">拒绝</button></form>"));
}

// Holds no lock of its own, because authorize and deny each take it. An unknown code and one
// already decided both make them return false and end in the same 409 page.
LarkReply LarkService::verifySubmit(const std::string& contentType, const std::string& body) {
    if (!isForm(contentType)) {
        return htmlReply(400, page("请求无效", "<p>需要表单。</p>"));
    }
    const text::QueryItems form = text::parseQuery(body, true);
    const std::string userCode = text::firstValue(form, "user_code").value_or("");
    const std::string decision = text::firstValue(form, "decision").value_or("");
    // A brand other than "lark", including a missing one, counts as feishu.
    const LarkBrand brand = text::firstValue(form, "brand").value_or("") == "lark"
                                ? LarkBrand::lark
                                : LarkBrand::feishu;
    const std::string openId = text::firstValue(form, "open_id").value_or("");
    // Needed before the calls below, since authorize and deny read an empty code as the newest
    // registration.
    if (userCode.empty()) {
        return htmlReply(400, page("请求无效", "<p>缺少授权码。</p>"));
    }
    bool done = false;
    if (decision == "authorize") {
        done = authorize(userCode, brand, openId);
    } else if (decision == "deny") {
        done = deny(userCode);
    } else {
        return htmlReply(400, page("请求无效", "<p>未知操作。</p>"));
    }
    if (!done) {
        return htmlReply(409, page("二维码已使用", "<p>这个授权码已经处理过了。</p>"));
    }
    return htmlReply(
        200, page(decision == "authorize" ? "已授权" : "已拒绝", "<p>可以回到电脑上继续。</p>"));
}

// A body of the wrong shape gets status 400, while an unknown app or a wrong secret gets status
// 200 with a non-zero "code". Clients therefore have to look at the code and not just at the HTTP
// status.
LarkReply LarkService::tenantAccessToken(const std::string& body) {
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("app_id") || !request["app_id"].is_string() ||
        !request.contains("app_secret") || !request["app_secret"].is_string()) {
        return jsonReply(400, {{"code", 9499}, {"msg", "Bad Request"}});
    }
    const std::lock_guard lock(mutex_);
    const auto it = apps_.find(request["app_id"].get<std::string>());
    if (it == apps_.end() || it->second.appSecret != request["app_secret"].get<std::string>()) {
        return jsonReply(200, {{"code", 10003}, {"msg", "invalid app_id or app_secret"}});
    }
    std::string token = "t-" + randomHex(40);
    // The token maps to the app's id and not to a copy of the app, so botInfo shows the app as it
    // is stored at that time. The lifetime in the reply is not recorded with it.
    tokens_[token] = it->first;
    return jsonReply(
        200, {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", 7200}});
}

LarkReply LarkService::botInfo(const std::string& authorization) const {
    constexpr std::string_view prefix = "Bearer ";
    const std::lock_guard lock(mutex_);
    // The prefix is compared with its case, and the size test refuses a header that holds the
    // prefix and no token. Both cases end in the 401 below, just like an unknown token.
    if (authorization.size() > prefix.size() && authorization.starts_with(prefix)) {
        const auto token = tokens_.find(authorization.substr(prefix.size()));
        if (token != tokens_.end()) {
            const LarkApp& app = apps_.at(token->second);
            return jsonReply(200, {{"code", 0},
                                   {"msg", "ok"},
                                   {"bot",
                                    {{"app_name", app.botName},
                                     {"open_id", "ou_" + randomHex(32)},
                                     {"activate_status", 2}}}});
        }
    }
    return jsonReply(401, {{"code", 99991663}, {"msg", "Invalid access token for authorization"}});
}

} // namespace qvservice
