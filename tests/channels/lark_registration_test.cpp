/*
 * Checks how an app registration reads its replies and what it derives from them, from the begin
 * reply through polling to the config entries and the token check. The tests hand JSON, bytes or
 * text straight to the functions, so no server takes part. PollState carries its address and
 * interval from one handle call to the next, so the order of calls on one state matters; the other
 * functions are checked by their return values alone. Table tests put the row's name in
 * SCOPED_TRACE, so a failure says which row it came from.
 */
#include "channels/LarkRegistration.h"

#include <gtest/gtest.h>

using nlohmann::json;
using namespace qv::lark;
using Kind = PollOutcome::Kind;

namespace {

// The two addresses must differ: address() is compared with kLark to show that the poll has moved
// there.
const QString kFeishu = "http://127.0.0.1:1/feishu-accounts/oauth/v1/app/registration";
const QString kLark = "http://127.0.0.1:1/lark-accounts/oauth/v1/app/registration";

TEST(LarkRegistration, BeginReplyNeedsItsFourValuesAndIsClamped) {
    // A reply that is accepted as it stands. Each row below changes a copy of it, so a rejection
    // can only come from that row's change.
    const json full = {{"device_code", "dc"},
                       {"verification_uri_complete", "https://x/verify?user_code=A"},
                       {"expires_in", 300},
                       {"interval", 5}};
    const auto ok = readBeginReply(full);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->deviceCode, "dc");
    EXPECT_EQ(ok->expiresIn, 300);
    EXPECT_EQ(ok->interval, 5);

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        std::optional<std::pair<int, int>> expected; // validity, interval; none: rejected
    };
    const Case cases[] = {
        {"validity under expire_in",
         [](json& j) {
             j.erase("expires_in");
             j["expire_in"] = 120;
         },
         std::pair{120, 5}},
        {"expires_in of the wrong type falls back to expire_in",
         [](json& j) {
             // The text "300" is not converted to a number. It counts as absent, so the validity
             // comes from expire_in and is 90.
             j["expires_in"] = "300";
             j["expire_in"] = 90;
         },
         std::pair{90, 5}},
        {"no validity at all", [](json& j) { j.erase("expires_in"); }, std::nullopt},
        {"interval missing", [](json& j) { j.erase("interval"); }, std::nullopt},
        {"interval a float", [](json& j) { j["interval"] = 5.5; }, std::nullopt},
        {"device code not a string", [](json& j) { j["device_code"] = 7; }, std::nullopt},
        {"empty device code", [](json& j) { j["device_code"] = ""; }, std::nullopt},
        {"negative interval and validity",
         [](json& j) {
             // Negative numbers are clamped, not rejected as a missing interval is: validity -1
             // becomes 0, and interval -3 becomes minIntervalSeconds.
             j["interval"] = -3;
             j["expires_in"] = -1;
         },
         std::pair{0, minIntervalSeconds}},
        {"zero interval would spin", [](json& j) { j["interval"] = 0; },
         std::pair{300, minIntervalSeconds}},
        {"huge values",
         [](json& j) {
             // This is the largest unsigned 64-bit number. Narrowed to a signed type before
             // clamping it would turn into -1 and end at the minimum, so the limit has to be
             // applied first. The same holds for the validity below if it is cut down to an int.
             j["interval"] = 18446744073709551615ULL;
             j["expires_in"] = 9223372036854775807LL;
         },
         std::pair{maxValiditySeconds, maxIntervalSeconds}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = full;
        c.change(reply);
        const auto read = readBeginReply(reply);
        // An assertion, because the block below dereferences both optionals: once they agree, a
        // read value means that an expected pair exists too.
        ASSERT_EQ(read.has_value(), c.expected.has_value());
        if (read) {
            EXPECT_EQ(read->expiresIn, c.expected->first);
            EXPECT_EQ(read->interval, c.expected->second);
        }
    }
    // A reply that is valid JSON but not an object is refused; looking up a key with [] on an
    // array would throw.
    EXPECT_FALSE(readBeginReply(json::array()));
}

TEST(LarkRegistration, InitMustOfferClientSecretInAnArrayOfStrings) {
    EXPECT_TRUE(offersClientSecret({{"supported_auth_methods", {"a", "client_secret"}}}));
    EXPECT_FALSE(offersClientSecret({{"supported_auth_methods", {"private_key_jwt"}}}));
    EXPECT_FALSE(offersClientSecret({{"supported_auth_methods", "client_secret"}}));
    // One element that is not a string spoils the whole list, even though client_secret is in it.
    // The inner braces build an array and not an object, because their elements are not pairs
    // themselves.
    EXPECT_FALSE(offersClientSecret({{"supported_auth_methods", {"client_secret", 3}}}));
    EXPECT_FALSE(offersClientSecret(json()));
}

// A space must become %20 and a real plus sign %2B, since a form decoder reads a bare + as a
// space.
TEST(LarkRegistration, PollBodyEncodesTheDeviceCodeAsAFormValue) {
    EXPECT_EQ(pollBody("abc123"), "action=poll&device_code=abc123");
    // Unencoded, these would add or change form fields.
    EXPECT_EQ(pollBody("a&action=begin+x=1 %"),
              "action=poll&device_code=a%26action%3Dbegin%2Bx%3D1%20%25");
}

TEST(LarkRegistration, PollRepliesDecideTheNextStep) {
    struct Case {
        const char* name;
        // An empty optional stands for a reply that could not be parsed as JSON.
        std::optional<json> reply;
        Kind kind;
        int wait;
    };
    // Replies that make no sense keep the poll going at the current interval, so one bad answer
    // does not end the registration. An error code that is not recognised, such as invalid_grant,
    // does end it, as denied.
    const Case cases[] = {
        {"not JSON", std::nullopt, Kind::continuePolling, 5},
        {"an array", json::array(), Kind::continuePolling, 5},
        {"pending", json{{"error", "authorization_pending"}}, Kind::continuePolling, 5},
        {"denied", json{{"error", "access_denied"}}, Kind::denied, 0},
        {"unknown code", json{{"error", "invalid_grant"}}, Kind::denied, 0},
        {"expired", json{{"error", "expired_token"}}, Kind::expired, 0},
        {"error not a string is no error", json{{"error", 1}}, Kind::continuePolling, 5},
        {"client_id alone", json{{"client_id", "cli_1"}}, Kind::continuePolling, 5},
        {"secret not a string", json{{"client_id", "cli_1"}, {"client_secret", 5}},
         Kind::continuePolling, 5},
        {"credentials", json{{"client_id", "cli_1"}, {"client_secret", "s"}}, Kind::authorized, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new state, because handle can change the interval and the address for
        // later calls.
        PollState state(kFeishu, kLark, 5);
        const PollOutcome outcome = state.handle(c.reply, true);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.waitSeconds, c.wait);
    }
}

TEST(LarkRegistration, SlowDownRaisesTheIntervalForGoodUpToAMinute) {
    const json slow = {{"error", "slow_down"}};
    const json pending = {{"error", "authorization_pending"}};
    // Each slow_down adds 5 seconds to the stored interval: 5 becomes 10, 15, then 20. The pending
    // reply afterwards still waits 20, so the raise is not undone.
    PollState fromFive(kFeishu, kLark, 5);
    EXPECT_EQ(fromFive.handle(slow, true).waitSeconds, 10);
    EXPECT_EQ(fromFive.handle(slow, true).waitSeconds, 15);
    EXPECT_EQ(fromFive.handle(slow, true).waitSeconds, 20);
    EXPECT_EQ(fromFive.handle(pending, true).waitSeconds, 20);

    // 58 + 5 would be 63, which is cut to 60; a further slow_down leaves it there.
    PollState fromFiftyEight(kFeishu, kLark, 58);
    EXPECT_EQ(fromFiftyEight.handle(slow, true).waitSeconds, 60);
    EXPECT_EQ(fromFiftyEight.handle(slow, true).waitSeconds, 60);
}

TEST(LarkRegistration, ALarkTenantMovesThePollOnceAndIgnoresThatReplysCredentials) {
    const json larkReply = {{"client_id", "cli_feishu"},
                            {"client_secret", "first"},
                            {"user_info", {{"tenant_brand", "lark"}, {"open_id", "ou_1"}}}};
    PollState state(kFeishu, kLark, 5);
    // The reply already holds a full set of credentials, but the brand check comes first: the
    // state switches address and asks again at once, hence the wait of 0.
    const PollOutcome moved = state.handle(larkReply, true);
    EXPECT_EQ(moved.kind, Kind::continuePolling);
    EXPECT_EQ(moved.waitSeconds, 0);
    EXPECT_EQ(state.address(), kLark);

    // A second "lark" reply does not move again: its credentials now count.
    const PollOutcome done = state.handle(larkReply, true);
    ASSERT_EQ(done.kind, Kind::authorized);
    EXPECT_EQ(done.authorized.clientId, "cli_feishu");
    EXPECT_EQ(done.authorized.openId, "ou_1");
    EXPECT_TRUE(done.authorized.isLark);
    EXPECT_EQ(state.address(), kLark);

    // "Lark" is not "lark"; a move past the deadline is the time-out.
    PollState exact(kFeishu, kLark, 5);
    const json capital = {
        {"client_id", "c"}, {"client_secret", "s"}, {"user_info", {{"tenant_brand", "Lark"}}}};
    const PollOutcome notMoved = exact.handle(capital, true);
    EXPECT_EQ(notMoved.kind, Kind::authorized);
    EXPECT_FALSE(notMoved.authorized.isLark);
    // Without an open_id in user_info the optional stays empty and the registration still
    // succeeds.
    EXPECT_FALSE(notMoved.authorized.openId);
    PollState late(kFeishu, kLark, 5);
    // The second argument says whether time is left. With false, the reply that moved the poll
    // above ends it instead.
    EXPECT_EQ(late.handle(larkReply, false).kind, Kind::timedOut);
}

TEST(LarkRegistration, ConfigEntriesAreJsonValuesInTheirOrder) {
    // Pasted into JSON text, this id would close the list after ou_a and add a key x that holds
    // "*".
    const auto withId = configEntries(QString("ou_a\"],\"x\":[\"*"), "cli_1", "sec", "lark");
    // The loop below indexes withId by the positions in expected, so a wrong size must stop the
    // test here.
    ASSERT_EQ(withId.size(), 11u);
    // The order is part of the result: channels.feishu.enabled comes last, so entries applied one
    // by one switch the channel on only after its access rules are set.
    const std::vector<std::pair<QString, json>> expected = {
        {"plugins.entries.feishu.enabled", false},
        {"channels.feishu.appId", "cli_1"},
        {"channels.feishu.appSecret", "sec"},
        {"channels.feishu.domain", "lark"},
        {"channels.feishu.connectionMode", "websocket"},
        {"channels.feishu.requireMention", true},
        {"channels.feishu.dmPolicy", "allowlist"},
        // A quote in an outside id stays inside the one string.
        {"channels.feishu.allowFrom", json::array({"ou_a\"],\"x\":[\"*"})},
        {"channels.feishu.groupPolicy", "open"},
        {"channels.feishu.groupAllowFrom", json::array()},
        {"channels.feishu.enabled", true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(withId[i].key, expected[i].first);
        EXPECT_EQ(withId[i].value, expected[i].second) << withId[i].key;
        // Index 2 is appSecret, the one entry that must carry the secret mark.
        EXPECT_EQ(withId[i].secret, i == 2);
    }
    // An empty id is treated like a missing one; otherwise the allowlist would hold just an empty
    // string. Indexes 6 and 7 are dmPolicy and allowFrom.
    for (const std::optional<QString>& none :
         {std::optional<QString>(), std::optional<QString>("")}) {
        const auto open = configEntries(none, "cli_1", "sec", "feishu");
        EXPECT_EQ(open[6].value, "open");
        EXPECT_EQ(open[7].value, json::array({"*"}));
    }
}

TEST(LarkRegistration, ShapesOfIdsAndSecrets) {
    EXPECT_TRUE(isAppId("cli_a1b2C3"));
    EXPECT_FALSE(isAppId("-cli"));
    EXPECT_FALSE(isAppId("cli 1"));
    EXPECT_FALSE(isAppId(""));
    EXPECT_FALSE(isAppId(QString(65, 'a')));
    EXPECT_TRUE(isOpenId("ou_0123abcd"));
    EXPECT_FALSE(isOpenId("ou\"]"));
    EXPECT_TRUE(isAppSecret("Ab9$~!x"));
    // A value with leading dashes could be taken for an option if it were passed as a command-line
    // argument.
    EXPECT_FALSE(isAppSecret("--json"));
    EXPECT_FALSE(isAppSecret("a b"));
    EXPECT_FALSE(isAppSecret("a\nb"));
    EXPECT_EQ(trimmedInput(" \tcli_1 \t"), "cli_1");
    // Only the ends are trimmed. Inner spaces stay, and the shape checks above then refuse such
    // text.
    EXPECT_EQ(trimmedInput("a b"), "a b");
}

// A reply that ends in a line break would be stored, and logged, as two lines.
TEST(LarkRegistration, ShapesMatchTheWholeTextWithoutAFinalLineBreak) {
    struct Case {
        const char* name;
        bool (*check)(const QString&);
        QString text;
        bool accepted;
    };
    // In Perl-style regular expressions $ also matches just before a final line break, so a
    // pattern closed with $ alone would accept "cli_ok\n". Each check also has a row with clean
    // text, which shows that the line break is what gets the others refused.
    const Case cases[] = {
        {"app id", isAppId, "cli_ok", true},
        {"app id, final line break", isAppId, "cli_ok\n", false},
        {"app id, final carriage return", isAppId, "cli_ok\r\n", false},
        {"app secret", isAppSecret, "SecretNL9", true},
        {"app secret, final line break", isAppSecret, "SecretNL9\n", false},
        {"open id", isOpenId, "ou_abc", true},
        {"open id, final line break", isOpenId, "ou_abc\n", false},
        {"open id, leading line break", isOpenId, "\nou_abc", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check(c.text), c.accepted);
    }
}

TEST(LarkRegistration, TokenRepliesAndTheirMessages) {
    struct Case {
        const char* name;
        std::optional<QByteArray> body;
        bool hasToken;
        QString message;
    };
    // The presence of a token decides, not the code: code 5 with a token succeeds. Without one,
    // 10003 has its own message, other codes are shown with their msg, and an unreadable body
    // reports code -1.
    const Case cases[] = {
        {"no body", std::nullopt, false, "网络请求失败，请检查网络连接"},
        {"wrong credentials", QByteArray(R"({"code":10003,"msg":"bad"})"), false,
         "App ID 或 App Secret 不正确"},
        {"other code", QByteArray(R"({"code":99,"msg":"维护中"})"), false,
         "飞书返回错误（code=99）：维护中"},
        {"unreadable", QByteArray("<html>"), false, "飞书返回错误（code=-1）：未知错误"},
        {"token with a non-zero code still counts",
         QByteArray(R"({"code":5,"tenant_access_token":"t-1"})"), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TokenReply reply = readTokenReply(c.body);
        EXPECT_EQ(reply.token.has_value(), c.hasToken);
        // A row with a token has no failure message to compare, so its empty message is never
        // looked at.
        if (!c.hasToken) {
            // Whether a body arrived is passed separately, which lets a failed request get a
            // different message from an unreadable answer.
            EXPECT_EQ(verifyFailureMessage(c.body.has_value(), reply), c.message);
        }
    }
    EXPECT_EQ(botName(QByteArray(R"({"bot":{"app_name":"小助手"}})")), "小助手");
    // A reply without a bot name and a missing reply both give the same default name, so the
    // caller gets a name to show either way.
    EXPECT_EQ(botName(QByteArray(R"({"code":0})")), "飞书机器人");
    EXPECT_EQ(botName(std::nullopt), "飞书机器人");
}

} // namespace
