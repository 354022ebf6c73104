/*
 * Plays a Feishu or Lark app registration against a locally run service over HTTP: a device code
 * is begun, polled, decided on a page or by direct calls on the service, and then traded for
 * credentials. Registration requests go through one form helper, which picks the host's path and
 * keeps the last HTTP status for later checks. Order matters, because a poll can change what the
 * next one answers: a collected code is refused afterwards and slow-down answers are used up.
 * Options are set before a code is begun, so that the code is issued under them.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using qvservice::LarkBrand;
using namespace qvservice::testhttp;

namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

class LarkStandInTest : public qvservice::ServiceFixture {
protected:
    // Both brands live on one server and differ by path prefix, so the same base URL serves
    // either: feishu gives "/feishu-accounts/oauth/v1/app/registration".
    std::string registrationPath(LarkBrand host) const {
        return std::string(host == LarkBrand::lark ? "/lark-accounts" : "/feishu-accounts") +
               "/oauth/v1/app/registration";
    }
    // Without a reply the result is JSON null and lastStatus keeps its earlier value; a body that
    // is not JSON gives a discarded value instead of an exception. Indexing a temporary null
    // yields null, so a lost connection shows up in the tests as a failed comparison.
    json form(const std::string& body, LarkBrand host = LarkBrand::feishu,
              const char* type = kForm) {
        auto c = client(service().baseURL());
        const auto res = c.Post(registrationPath(host), body, type);
        if (!res) {
            return nullptr;
        }
        lastStatus = res->status;
        return json::parse(res->body, nullptr, false);
    }
    json begin() {
        return form("action=begin&archetype=PersonalAgent&auth_method=client_secret"
                    "&request_user_info=open_id");
    }
    // The code goes into the body unescaped, which holds as long as it has no character with a
    // meaning in form data, such as & or %.
    json poll(const std::string& deviceCode, LarkBrand host = LarkBrand::feishu) {
        return form("action=poll&device_code=" + deviceCode, host);
    }
    // Stays 0 until form() gets its first reply.
    int lastStatus = 0;
};

TEST_F(LarkStandInTest, RegistrationRunsFromInitToCredentialsThatTheOpenAPIAccepts) {
    const json init = form("action=init");
    ASSERT_TRUE(init.is_object());
    // Reaching end() would mean that the method is not offered.
    EXPECT_NE(std::ranges::find(init["supported_auth_methods"], "client_secret"),
              init["supported_auth_methods"].end());

    const json started = begin();
    ASSERT_TRUE(started.is_object()) << started;
    const std::string device = started["device_code"];
    EXPECT_EQ(started["expires_in"], 300);
    EXPECT_EQ(started["interval"], 5);
    const std::string verify = started["verification_uri_complete"];
    // The link carries the user code; the device code stays with the side that polls.
    EXPECT_EQ(verify, service().feishuAccountsURL() +
                          "/verify?user_code=" + started["user_code"].get<std::string>());

    // Nobody has decided yet, and asking early must not use the code up: the same code collects
    // the credentials below.
    EXPECT_EQ(poll(device)["error"], "authorization_pending");

    // The scan, played on the verification page as a phone's browser would.
    auto c = client(service().baseURL());
    // The client already holds the host, so the base URL is cut off the absolute link, which
    // leaves "/feishu-accounts/verify?user_code=...".
    const auto page = c.Get(verify.substr(service().baseURL().size()));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const auto submitted = c.Post("/feishu-accounts/verify",
                                  "user_code=" + started["user_code"].get<std::string>() +
                                      "&decision=authorize&brand=feishu&open_id=ou_abc",
                                  kForm);
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->status, 200);

    const json done = poll(device);
    // Must come before the reads below: indexing a const json object with a missing key is
    // undefined.
    ASSERT_TRUE(done.contains("client_secret")) << done;
    EXPECT_EQ(done["user_info"]["open_id"], "ou_abc");
    EXPECT_EQ(done["user_info"]["tenant_brand"], "feishu");
    // A device code gives its credentials once.
    EXPECT_EQ(poll(device)["error"], "invalid_grant");

    // The registration's client_id and client_secret serve as app_id and app_secret here, which
    // ties the two halves of the flow together.
    const auto token =
        c.Post("/feishu-open/open-apis/auth/v3/tenant_access_token/internal",
               json{{"app_id", done["client_id"]}, {"app_secret", done["client_secret"]}}.dump(),
               "application/json");
    ASSERT_TRUE(token);
    const json tokenReply = json::parse(token->body);
    EXPECT_EQ(tokenReply["code"], 0);
    const auto bot =
        c.Get("/feishu-open/open-apis/bot/v3/info", bearer(tokenReply["tenant_access_token"]));
    ASSERT_TRUE(bot);
    EXPECT_EQ(json::parse(bot->body)["bot"]["app_name"], "PersonalAgent");

    // The right app with a wrong secret is refused through the code in the body, and no token may
    // come along.
    const auto wrong = c.Post("/feishu-open/open-apis/auth/v3/tenant_access_token/internal",
                              json{{"app_id", done["client_id"]}, {"app_secret", "nope"}}.dump(),
                              "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(json::parse(wrong->body)["code"], 10003);
    EXPECT_FALSE(json::parse(wrong->body).contains("tenant_access_token"));
    // An unknown token, by contrast, is refused with the HTTP status.
    const auto noBot = c.Get("/feishu-open/open-apis/bot/v3/info", bearer("t-unknown"));
    ASSERT_TRUE(noBot);
    EXPECT_EQ(noBot->status, 401);
}

TEST_F(LarkStandInTest, ControlsDecideWhatThePollsAnswer) {
    struct Case {
        const char* name;
        // Names no device code in the cases below, so it has to run after begin() has issued the
        // code it should act on.
        std::function<void(qvservice::LarkService&)> control;
        std::vector<std::string> errors; // of successive polls
    };
    // A denial is polled twice to show that it lasts, while slowDown(2) wears off: two slow_down
    // answers, then the third poll is pending again.
    const std::vector<Case> cases = {
        {"deny", [](auto& lark) { lark.deny(); }, {"access_denied", "access_denied"}},
        {"expire", [](auto& lark) { lark.expire(); }, {"expired_token"}},
        {"slow down twice",
         [](auto& lark) { lark.slowDown(2); },
         {"slow_down", "slow_down", "authorization_pending"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = begin()["device_code"];
        c.control(service().lark());
        for (const std::string& error : c.errors) {
            EXPECT_EQ(poll(device)["error"], error);
        }
    }
    EXPECT_EQ(poll("not-a-code")["error"], "invalid_grant");

    // A code runs out by itself once its validity has passed.
    service().lark().setOptions({.slowDownPolls = 1});
    // The option slows a new code without any control call: one slow_down, then pending.
    const std::string slowFromStart = begin()["device_code"];
    EXPECT_EQ(poll(slowFromStart)["error"], "slow_down");
    EXPECT_EQ(poll(slowFromStart)["error"], "authorization_pending");
    service().lark().setOptions({.expiresIn = 0});
    // A validity of 0 has run out by the first poll, so no waiting is needed.
    const std::string stale = begin()["device_code"];
    EXPECT_EQ(poll(stale)["error"], "expired_token");
    // False tells the caller that there was nothing to approve.
    EXPECT_FALSE(service().lark().authorize());
}

TEST_F(LarkStandInTest, ALarkTenantIsSentToTheLarkServiceAndCollectsThere) {
    const std::string device = begin()["device_code"];
    // The empty first argument names no code; the registration just begun is the one approved, as
    // the poll below shows.
    ASSERT_TRUE(service().lark().authorize({}, LarkBrand::lark, "ou_lark"));
    // This reply tells the client which brand the tenant has, and so where to go on polling.
    const json atFeishu = poll(device);
    EXPECT_EQ(atFeishu["user_info"]["tenant_brand"], "lark");
    // Still there to collect on the Lark side.
    const json atLark = poll(device, LarkBrand::lark);
    ASSERT_TRUE(atLark.contains("client_id")) << atLark;
    EXPECT_EQ(atLark["user_info"]["open_id"], "ou_lark");
    // Collecting once holds on the Lark side too.
    EXPECT_EQ(poll(device, LarkBrand::lark)["error"], "invalid_grant");
}

TEST_F(LarkStandInTest, OptionsAndMalformedRequests) {
    service().lark().setOptions(
        {.expiresIn = 42, .interval = 3, .validityAsExpireIn = true, .offersClientSecret = false});
    const json init = form("action=init");
    EXPECT_EQ(std::ranges::find(init["supported_auth_methods"], "client_secret"),
              init["supported_auth_methods"].end());
    const json started = begin();
    // validityAsExpireIn moves the lifetime to the other spelling, so 42 stands under expire_in
    // and the usual key is absent.
    EXPECT_FALSE(started.contains("expires_in"));
    EXPECT_EQ(started["expire_in"], 42);
    EXPECT_EQ(started["interval"], 3);

    // Only form bodies count; a JSON body is refused.
    EXPECT_EQ(form(R"({"action":"init"})", LarkBrand::feishu, "application/json")["error"],
              "invalid_request");
    // Reads what the form() call just above stored; another request in between would overwrite it.
    EXPECT_EQ(lastStatus, 400);
    EXPECT_EQ(form("action=launch")["error"], "invalid_request");
    // The device code is read from the form as percent-decoded text.
    const std::string device = started["device_code"];
    // Room for the percent sign, two hex digits and the closing zero: 'A' becomes "%41". The cast
    // keeps a negative char from being widened to more digits.
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(device[0]));
    // Pending rather than invalid_grant proves that the escaped text matched the issued code.
    EXPECT_EQ(form("action=poll&device_code=" + std::string(escaped) + device.substr(1))["error"],
              "authorization_pending");
    // The page refuses a code it never issued, and a decision twice.
    auto c = client(service().baseURL());
    EXPECT_EQ(c.Get("/feishu-accounts/verify?user_code=NOPE-NOPE")->status, 404);
    const std::string user = started["user_code"];
    EXPECT_EQ(
        c.Post("/feishu-accounts/verify", "user_code=" + user + "&decision=deny", kForm)->status,
        200);
    // The first decision stands, even though this one asks for the opposite.
    EXPECT_EQ(c.Post("/feishu-accounts/verify", "user_code=" + user + "&decision=authorize", kForm)
                  ->status,
              409);
    // Requests to the stand-in are recorded like every other.
    EXPECT_FALSE(requests("/feishu-accounts/oauth/v1/app/registration").empty());
}

} // namespace
