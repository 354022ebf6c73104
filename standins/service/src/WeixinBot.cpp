/*
 * Keeps a list of login codes and holds a poll back until there is news about its code. newLogin
 * adds an entry, scan, confirm and expire change one through move, and status waits on the
 * condition variable that move and stop notify. One mutex guards the list, the hold time and the
 * stop flag. Entries are not removed, so an old code stays answerable while the object lives.
 */
#include "WeixinBot.h"

#include <random>

namespace qvservice {

namespace {

std::string randomCode() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::string code;
    for (int i = 0; i < 32; ++i)
        code += kDigits[device() % 16];
    return code;
}

} // namespace

nlohmann::json WeixinBot::newLogin(const std::string& baseURL) {
    Login login;
    login.qrcode = randomCode();
    const std::lock_guard lock(mutex_);
    logins_.push_back(login);
    return {{"qrcode", login.qrcode},
            {"qrcode_img_content", baseURL + "/ilink/scan?qrcode=" + login.qrcode}};
}

// The caller must hold mutex_, and the pointer is good only until it lets go: newLogin may make
// the vector reallocate.
WeixinBot::Login* WeixinBot::find(const std::string& qrcode) {
    for (Login& login : logins_) {
        if (login.qrcode == qrcode)
            return &login;
    }
    return nullptr;
}

nlohmann::json WeixinBot::status(const std::string& qrcode) {
    std::unique_lock lock(mutex_);
    // Looks the entry up anew on each call, since waiting releases the mutex. Gives nothing while
    // the state is the one last reported, except that confirmed and expired are answered on every
    // poll.
    const auto answerFor = [this, &qrcode]() -> std::optional<nlohmann::json> {
        Login* login = find(qrcode);
        if (login == nullptr)
            return nlohmann::json{{"status", "expired"}};
        if (login->state == login->reported && login->state != "confirmed" &&
            login->state != "expired")
            return std::nullopt;
        login->reported = login->state;
        nlohmann::json reply = login->credentials;
        reply["status"] = login->state;
        return reply;
    };
    if (auto now = answerFor())
        return *now;
    // Fixed once, so wake-ups meant for other codes do not lengthen the hold.
    const auto deadline = std::chrono::steady_clock::now() + hold_;
    while (!stopping_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
        if (auto now = answerFor())
            return *now;
    }
    // Reached on timeout or stop; a client that has already seen "scaned" is told "scaned" again.
    Login* login = find(qrcode);
    return {{"status", login != nullptr ? login->state : "expired"}};
}

std::vector<std::string> WeixinBot::codes() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Login& login : logins_)
        out.push_back(login.qrcode);
    return out;
}

bool WeixinBot::move(const std::string& qrcode, const std::string& state,
                     nlohmann::json credentials) {
    {
        const std::lock_guard lock(mutex_);
        Login* login = find(qrcode);
        if (login == nullptr)
            return false;
        login->state = state;
        // Replaces what was there, so expiring a confirmed code also drops its token.
        login->credentials = std::move(credentials);
    }
    // The mutex is already free here, so a woken poll need not wait for this thread to release it.
    changed_.notify_all();
    return true;
}

bool WeixinBot::scan(const std::string& qrcode) {
    return move(qrcode, "scaned", nlohmann::json::object());
}

bool WeixinBot::confirm(const std::string& qrcode, const std::string& botId,
                        const std::string& botToken, const std::optional<std::string>& baseurl) {
    nlohmann::json credentials = {{"bot_token", botToken}, {"ilink_bot_id", botId}};
    if (baseurl)
        credentials["baseurl"] = *baseurl;
    return move(qrcode, "confirmed", std::move(credentials));
}

bool WeixinBot::expire(const std::string& qrcode) {
    return move(qrcode, "expired", nlohmann::json::object());
}

void WeixinBot::setHold(std::chrono::milliseconds hold) {
    const std::lock_guard lock(mutex_);
    hold_ = hold;
}

void WeixinBot::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

} // namespace qvservice
