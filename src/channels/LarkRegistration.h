#pragma once

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

namespace qv {

// What the Feishu/Lark registration and the configuration step decide, free of widgets,
// threads and the network: reading the registration's replies, the polling rules and the
// configuration entries.
namespace lark {

// Longest wait between polls that "slow_down" may reach, and the bounds a reply's interval
// and validity are clamped to, so that an odd reply neither spins nor waits for ever.
inline constexpr int maxIntervalSeconds = 60;
inline constexpr int minIntervalSeconds = 1;
inline constexpr int maxValiditySeconds = 1800;
inline constexpr int slowDownStepSeconds = 5;

// "init" offers the client-secret method.
bool offersClientSecret(const nlohmann::json& initReply);

struct BeginReply {
    QString deviceCode;
    QString verificationURI;
    int expiresIn = 0; // seconds, clamped to [0, maxValiditySeconds]
    int interval = 0;  // seconds, clamped to [minIntervalSeconds, maxIntervalSeconds]
};
// None when the reply lacks one of its four values (or one has the wrong type).
std::optional<BeginReply> readBeginReply(const nlohmann::json& reply);

// The body of a poll: the device code percent-encoded as a form value.
QByteArray pollBody(const QString& deviceCode);

struct Authorized {
    QString clientId;
    QString clientSecret;
    std::optional<QString> openId;
    bool isLark = false;
};

struct PollOutcome {
    enum class Kind {
        continuePolling, // wait `waitSeconds`, then poll again
        authorized,      // credentials in `authorized`
        denied,          // "access_denied" or another error: cancel and open the form
        expired,         // "expired_token"
        timedOut,        // the deadline passed
    };
    Kind kind = Kind::continuePolling;
    int waitSeconds = 0;
    Authorized authorized;
};

// One polling task's state and its rules for a reply.
class PollState {
public:
    PollState(QString feishuRegistrationURL, QString larkRegistrationURL, int interval);

    const QString& address() const { return address_; }
    int interval() const { return interval_; }
    bool movedToLark() const { return movedToLark_; }

    // `reply` is none when the body is not a JSON object; `beforeDeadline` tells whether now
    // is still before the polling deadline.
    PollOutcome handle(const std::optional<nlohmann::json>& reply, bool beforeDeadline);

private:
    QString larkRegistrationURL_;
    QString address_;
    int interval_;
    bool movedToLark_ = false;
};

// Shapes of the ids and secrets that end up in the configuration: no blank, no control
// character, no leading '-' (they never start an option), bounded length.
bool isAppId(const QString& text);
bool isOpenId(const QString& text);
bool isAppSecret(const QString& text);

// Spaces and tabs cut from both ends, as typed into the form.
QString trimmedInput(const QString& text);

struct ConfigEntry {
    QString key;
    nlohmann::json value;
    bool secret = false; // kept out of logs and command output
};
// The eleven "config set" entries, in order. No open id (or an empty one): open to everyone.
std::vector<ConfigEntry> configEntries(const std::optional<QString>& openId, const QString& appId,
                                       const QString& appSecret, const QString& domain);

// The token reply of the open API, read as the credential check needs it.
struct TokenReply {
    std::optional<QString> token;
    int code = -1;
    QString message = QStringLiteral("未知错误");
};
TokenReply readTokenReply(const std::optional<QByteArray>& body);
// "verify failed" text for a token reply without a token (no body: the network message).
QString verifyFailureMessage(bool bodyCame, const TokenReply& reply);
// "bot"."app_name" of the bot information reply, or the default name.
QString botName(const std::optional<QByteArray>& body);

} // namespace lark
} // namespace qv
