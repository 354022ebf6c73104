#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qvservice {

// The Weixin bot service's QR login: a login code per request, a long-polled status that a
// test (or someone trying the app) moves on by scanning, confirming or expiring the code.
class WeixinBot {
public:
    // "/ilink/bot/get_bot_qrcode?bot_type=3": a new code and what its QR image carries.
    nlohmann::json newLogin(const std::string& baseURL);
    // "/ilink/bot/get_qrcode_status?qrcode=": answers at once when the code's state changed
    // since its last answer, else after the hold (or when it changes meanwhile).
    nlohmann::json status(const std::string& qrcode);

    std::vector<std::string> codes() const;
    bool scan(const std::string& qrcode);
    bool confirm(const std::string& qrcode, const std::string& botId, const std::string& botToken,
                 const std::optional<std::string>& baseurl);
    bool expire(const std::string& qrcode);
    void setHold(std::chrono::milliseconds hold);
    void stop();

private:
    struct Login {
        std::string qrcode;
        std::string state = "wait"; // wait, scaned, confirmed, expired
        std::string reported = "wait";
        nlohmann::json credentials = nlohmann::json::object();
    };
    Login* find(const std::string& qrcode);
    bool move(const std::string& qrcode, const std::string& state, nlohmann::json credentials);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Login> logins_;
    std::chrono::milliseconds hold_{25000};
    bool stopping_ = false;
};

} // namespace qvservice
