/*
 * Turns the JSON replies of the Feishu/Lark registration and the open API into plain values and
 * decisions. readBeginReply yields the device code and timing, pollBody makes the request body
 * from that code, and PollState judges each reply, carrying the current address and interval from
 * one poll to the next. Missing or mistyped fields end up as empty optionals, defaults or another
 * poll, not as exceptions. The shape checks stand apart: configEntries and PollState do not call
 * them, so ids and secrets must be checked by the caller.
 */
#include "channels/LarkRegistration.h"

#include <QRegularExpression>
#include <QUrl>
#include <algorithm>
#include <climits>

namespace qv::lark {

using nlohmann::json;

namespace {

// Callers pass nested values such as "user_info" unchecked, so a non-object counts as a missing
// field, as does a null or a number under the name. An empty string counts as present.
std::optional<QString> stringField(const json& object, const char* name) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get<std::string>());
}

std::optional<long long> integerField(const json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // Unsigned values past the signed range count as "too large", not as negative.
    if (it->is_number_unsigned()) {
        // The parser stores non-negative numbers as unsigned, so ordinary values such as 10003
        // also come this way and pass unchanged. 18446744073709551615 becomes 1000000000, which
        // the validity clamp then lowers to 1800.
        const auto value = it->get<unsigned long long>();
        return value > 1'000'000'000ULL ? 1'000'000'000LL : static_cast<long long>(value);
    }
    return it->get<long long>();
}

// The shapes are anchored to the whole text: "$" alone would let a final line break through.
bool matchesShape(const QString& text, const QRegularExpression& shape) {
    // The character classes themselves admit '-', so the first character needs its own test: "a-b"
    // passes and "-ab" does not.
    return !text.startsWith('-') && shape.match(text).hasMatch();
}

} // namespace

bool offersClientSecret(const json& initReply) {
    if (!initReply.is_object()) {
        return false;
    }
    const auto methods = initReply.find("supported_auth_methods");
    if (methods == initReply.end() || !methods->is_array()) {
        return false;
    }
    bool found = false;
    // The loop runs on after a hit because a later element can still spoil the array:
    // ["client_secret", 1] gives false.
    for (const json& method : *methods) {
        if (!method.is_string()) {
            return false; // an array of strings, or nothing
        }
        found = found || method.get<std::string>() == "client_secret";
    }
    return found;
}

std::optional<BeginReply> readBeginReply(const json& reply) {
    if (!reply.is_object()) {
        return std::nullopt;
    }
    const auto deviceCode = stringField(reply, "device_code");
    const auto uri = stringField(reply, "verification_uri_complete");
    // "expire_in" is consulted only when "expires_in" is absent or not an integer.
    auto validity = integerField(reply, "expires_in");
    if (!validity) {
        validity = integerField(reply, "expire_in");
    }
    const auto interval = integerField(reply, "interval");
    if (!deviceCode || !uri || !validity || !interval || deviceCode->isEmpty() || uri->isEmpty()) {
        return std::nullopt;
    }
    BeginReply begin;
    begin.deviceCode = *deviceCode;
    begin.verificationURI = *uri;
    // Clamped as long long before narrowing, so a huge number cannot wrap. A validity of 7200
    // becomes 1800 and -5 becomes 0; an interval of 0 becomes 1.
    begin.expiresIn = int(std::clamp<long long>(*validity, 0, maxValiditySeconds));
    begin.interval = int(std::clamp<long long>(*interval, minIntervalSeconds, maxIntervalSeconds));
    return begin;
}

QByteArray pollBody(const QString& deviceCode) {
    // Without the encoding, '&' in a code would start a new form field and '+' would read as a
    // space: "a+b&c" is sent as "a%2Bb%26c".
    return "action=poll&device_code=" + QUrl::toPercentEncoding(deviceCode);
}

// Polling starts at the Feishu address; the Lark one is held back until a reply names a Lark
// tenant.
PollState::PollState(QString feishuRegistrationURL, QString larkRegistrationURL, int interval)
    : larkRegistrationURL_(std::move(larkRegistrationURL)),
      address_(std::move(feishuRegistrationURL)),
      interval_(std::clamp(interval, minIntervalSeconds, maxIntervalSeconds)) {}

// The order of the checks is the rule: an error outranks everything, then comes the move to Lark,
// then the credentials. The deadline matters only for the move, so credentials in a late reply are
// still accepted.
PollOutcome PollState::handle(const std::optional<json>& reply, bool beforeDeadline) {
    using Kind = PollOutcome::Kind;
    // Holds the interval as it was on entry, which is why "slow_down" builds its own outcome after
    // raising it.
    const PollOutcome keepGoing{Kind::continuePolling, interval_, {}};
    if (!reply || !reply->is_object()) {
        return keepGoing;
    }
    if (const auto error = stringField(*reply, "error")) {
        if (*error == "authorization_pending") {
            return keepGoing;
        }
        if (*error == "slow_down") {
            // The raise lasts for all later polls: 5 becomes 10, then 15, and 58 stops at 60.
            interval_ = std::min(interval_ + slowDownStepSeconds, maxIntervalSeconds);
            return {Kind::continuePolling, interval_, {}};
        }
        if (*error == "expired_token") {
            return {Kind::expired, 0, {}};
        }
        return {Kind::denied, 0, {}}; // "access_denied" and every code we do not know
    }
    // Tested once per task. Without the flag, each reply naming a Lark tenant would move again
    // with no wait, and the credentials below would never be read.
    if (!movedToLark_) {
        const auto userInfo = reply->find("user_info");
        if (userInfo != reply->end() && stringField(*userInfo, "tenant_brand") == "lark") {
            if (!beforeDeadline) {
                return {Kind::timedOut, 0, {}};
            }
            // The app lives on the Lark service: the next poll goes there at once, and
            // whatever else this reply carries does not count.
            movedToLark_ = true;
            address_ = larkRegistrationURL_;
            return {Kind::continuePolling, 0, {}};
        }
    }
    const auto clientId = stringField(*reply, "client_id");
    const auto clientSecret = stringField(*reply, "client_secret");
    // One of the two alone is not enough; polling goes on until both come together.
    if (!clientId || !clientSecret) {
        return keepGoing;
    }
    PollOutcome success{
        Kind::authorized, 0, {*clientId, *clientSecret, std::nullopt, movedToLark_}};
    const auto userInfo = reply->find("user_info");
    if (userInfo != reply->end()) {
        // May stay empty; configEntries then opens direct messages to everyone.
        success.authorized.openId = stringField(*userInfo, "open_id");
    }
    return success;
}

bool isAppId(const QString& text) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern("[A-Za-z0-9_.-]{1,64}"));
    return matchesShape(text, shape);
}

bool isOpenId(const QString& text) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern("[A-Za-z0-9_.-]{1,128}"));
    return matchesShape(text, shape);
}

bool isAppSecret(const QString& text) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern("[\\x21-\\x7e]{1,256}"));
    return matchesShape(text, shape);
}

QString trimmedInput(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == ' ' || c == '\t'; };
    while (start < end && blank(text[start])) {
        ++start;
    }
    while (end > start && blank(text[end - 1])) {
        --end;
    }
    return text.mid(start, end - start);
}

std::vector<ConfigEntry> configEntries(const std::optional<QString>& openId, const QString& appId,
                                       const QString& appSecret, const QString& domain) {
    // Decides both dmPolicy and allowFrom, which must agree: an open id gives "allowlist" with
    // that single id, none gives "open" with "*". The group entries do not depend on it.
    const bool withOpenId = openId && !openId->isEmpty();
    // Built as JSON values, never pasted as text: an outside open id stays one string.
    const json allowFrom = withOpenId ? json::array({openId->toStdString()}) : json::array({"*"});
    return {
        {"plugins.entries.feishu.enabled", false},
        {"channels.feishu.appId", appId.toStdString()},
        {"channels.feishu.appSecret", appSecret.toStdString(), true},
        {"channels.feishu.domain", domain.toStdString()},
        {"channels.feishu.connectionMode", "websocket"},
        {"channels.feishu.requireMention", true},
        {"channels.feishu.dmPolicy", withOpenId ? "allowlist" : "open"},
        {"channels.feishu.allowFrom", allowFrom},
        {"channels.feishu.groupPolicy", "open"},
        {"channels.feishu.groupAllowFrom", json::array()},
        {"channels.feishu.enabled", true},
    };
}

TokenReply readTokenReply(const std::optional<QByteArray>& body) {
    TokenReply reply;
    if (!body) {
        return reply;
    }
    // With exceptions off, malformed text parses to a discarded value, which fails the object test
    // and leaves the defaults.
    const json object = json::parse(body->toStdString(), nullptr, false);
    if (!object.is_object()) {
        return reply;
    }
    reply.token = stringField(object, "tenant_access_token");
    if (const auto code = integerField(object, "code")) {
        reply.code = int(std::clamp<long long>(*code, INT_MIN, INT_MAX));
    }
    if (const auto message = stringField(object, "msg")) {
        reply.message = *message;
    }
    return reply;
}

QString verifyFailureMessage(bool bodyCame, const TokenReply& reply) {
    if (!bodyCame) {
        return QStringLiteral("网络请求失败，请检查网络连接");
    }
    // A body that was not a JSON object reaches the general text below with code -1 and the
    // default message.
    if (reply.code == 10003) {
        return QStringLiteral("App ID 或 App Secret 不正确");
    }
    return QStringLiteral("飞书返回错误（code=") + QString::number(reply.code) +
           QStringLiteral("）：") + reply.message;
}

QString botName(const std::optional<QByteArray>& body) {
    const QString fallback = QStringLiteral("飞书机器人");
    if (!body) {
        return fallback;
    }
    const json object = json::parse(body->toStdString(), nullptr, false);
    if (!object.is_object()) {
        return fallback;
    }
    const auto bot = object.find("bot");
    if (bot == object.end()) {
        return fallback;
    }
    // A "bot" that is not an object also ends in the default name, through stringField.
    return stringField(*bot, "app_name").value_or(fallback);
}

} // namespace qv::lark
