/*
 * Tests the web pages of the service: login, invitation, plan, skills and the root page. A login
 * form post creates or finds an account by name and, given a callback on this machine, redirects
 * there with the key and name added to the callback's query. One helper reads that redirect from
 * the raw answer to check its exact bytes, while the others use an ordinary client. The remaining
 * tests cover refused callbacks, escaping of text put into pages, and keeping keys out of them.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>

using namespace qvservice::testhttp;

namespace {

class ServiceWebTest : public qvservice::ServiceFixture {
protected:
    httplib::Result page(const std::string& target) {
        auto c = client(webBaseURL());
        return c.Get(target);
    }
    // The Location of a form submission as sent on the wire, or empty.
    std::string submitRaw(const std::string& username, const std::string& callback) {
        // Escaping turns the & and = inside the callback into data; otherwise its own query would
        // be read as further form items.
        const std::string body = "username=" + httplib::detail::encode_query_param(username) +
                                 "&callback=" + httplib::detail::encode_query_param(callback);
        // Content-Length counts bytes, which size() gives even for names outside ASCII.
        const std::string answer =
            rawExchange(service().port(), "POST /login.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: application/x-www-form-urlencoded\r\n"
                                          "Connection: close\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
        // An answer other than a 302 gives an empty string, so callers can tell a refusal from a
        // redirect.
        return answer.starts_with("HTTP/1.1 302 ") ? rawHeader(answer, "Location") : std::string();
    }
    // An empty callback leaves the form item out altogether, which tests a missing callback rather
    // than a blank one.
    httplib::Result submit(const std::string& username, const std::string& callback) {
        auto c = client(webBaseURL());
        httplib::Params form{{"username", username}};
        if (!callback.empty()) {
            form.emplace("callback", callback);
        }
        return c.Post("/login.html", form);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(ServiceWebTest, LoginRedirectKeepsTheCallbacksOwnQuery) {
    struct Case {
        std::string callback;
        std::string expectedPrefix; // everything before the added items
        std::string expectedSuffix;
    };
    // The joining character depends on the callback: "?" when it has no query, "&" after an
    // existing one, nothing more when it already ends in "?". A fragment has to stay last, so the
    // items go in front of "#done". An old apikey in the callback is kept, and the new one is
    // added behind it.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8790/auth/callback", "http://127.0.0.1:8790/auth/callback?", ""},
        {"http://127.0.0.1:8790/auth/callback?state=a%2Bb&x=two%20words&apikey=old",
         "http://127.0.0.1:8790/auth/callback?state=a%2Bb&x=two%20words&apikey=old&", ""},
        {"http://127.0.0.1:8790/cb?", "http://127.0.0.1:8790/cb?", ""},
        {"http://localhost:8790/cb?a=1#done", "http://localhost:8790/cb?a=1&", "#done"},
        {"http://LOCALHOST/cb", "http://LOCALHOST/cb?", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.callback);
        const std::string location = submitRaw("张 三&co", c.callback);
        ASSERT_TRUE(location.starts_with(c.expectedPrefix)) << location;
        ASSERT_TRUE(location.ends_with(c.expectedSuffix)) << location;
        // Cuts out what the service added: the whole length less the prefix and the suffix.
        const std::string added =
            location.substr(c.expectedPrefix.size(),
                            location.size() - c.expectedPrefix.size() - c.expectedSuffix.size());
        const std::string keyPrefix = "apikey=";
        // The space is written as %20, and the & of the name as %26 so that it cannot start
        // another item.
        const std::string namePart = "&username=%E5%BC%A0%20%E4%B8%89%26co";
        ASSERT_TRUE(added.starts_with(keyPrefix)) << added;
        ASSERT_TRUE(added.ends_with(namePart)) << added;
        // What is left between the two fixed parts is the key; looking it up shows that it belongs
        // to the name submitted.
        const std::string key =
            added.substr(keyPrefix.size(), added.size() - keyPrefix.size() - namePart.size());
        const auto account = service().account(key);
        ASSERT_TRUE(account);
        EXPECT_EQ(account->username, "张 三&co");
    }
}

TEST_F(ServiceWebTest, SigningInAgainWithAKnownNameGivesItsKey) {
    const std::string seeded = seedAccount("alice");
    const auto location = [&](const std::string& name) {
        return submitRaw(name, "http://127.0.0.1:8790/auth/callback");
    };
    // The closing & makes sure that the whole key matched, not just the start of a longer one.
    EXPECT_NE(location("alice").find("apikey=" + seeded + "&"), std::string::npos);
    const std::string first = location("bob");
    // Without this, two failed logins would both be empty and count as equal below.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(location("bob"), first);
    // Spaces around a name do not make a new account.
    EXPECT_EQ(location("  bob "), first);
    EXPECT_EQ(first.find(seeded), std::string::npos);
}

TEST_F(ServiceWebTest, CallbacksOffThisMachineAreRefused) {
    for (const std::string callback :
         {"https://127.0.0.1:8790/cb", "http://example.com/cb", "http://127.0.0.1@example.com/cb",
          "http://127.0.0.1.example.com/cb", "http://localhost:99999/cb", "javascript:alert(1)",
          "//127.0.0.1/cb", "ftp://127.0.0.1/cb", "http://[::1]:8790/cb"}) {
        SCOPED_TRACE(callback);
        const auto shown =
            page("/login.html?callback=" + httplib::detail::encode_query_param(callback));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, 400);
        // The form can be posted without opening the page first, so the submission must be refused
        // by itself.
        const auto submitted = submit("mallory", callback);
        ASSERT_TRUE(submitted);
        EXPECT_EQ(submitted->status, 400);
        EXPECT_FALSE(submitted->has_header("Location"));
    }
}

TEST_F(ServiceWebTest, LoginPageCarriesTheCallbackEscaped) {
    // A local address, hence accepted, whose quote would end the HTML attribute and let the script
    // tag follow.
    const std::string callback = R"(http://127.0.0.1:8790/cb?x="><script>alert(1)</script>)";
    const auto res = page("/login.html?callback=" + httplib::detail::encode_query_param(callback));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(contains(res->body, "name=\"username\""));
    EXPECT_TRUE(contains(res->body, "&quot;&gt;&lt;script&gt;"));
    EXPECT_FALSE(contains(res->body, "<script>alert"));

    // The unescaped form the app may send works too.
    const auto plain = page("/login.html?callback=http://127.0.0.1:8790/auth/callback");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(contains(plain->body, "value=\"http://127.0.0.1:8790/auth/callback\""));
}

TEST_F(ServiceWebTest, InviteLinkAndSubmitWithoutCallback) {
    const auto invited = page("/login.html?inviteCode=AB%3Cx");
    ASSERT_TRUE(invited);
    EXPECT_EQ(invited->status, 200);
    // The %3C is decoded to "<" when read and escaped again for HTML when written.
    EXPECT_TRUE(contains(invited->body, "AB&lt;x"));

    const auto done = submit("frank", "");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_TRUE(contains(done->body, "frank"));
    // With no callback to take the key, the page confirms the login but does not show it.
    EXPECT_FALSE(contains(done->body, "sk-"));

    // The name is blank once trimmed, so it is refused even with a good callback.
    const auto empty = submit("   ", "http://127.0.0.1:8790/auth/callback");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
}

// The page a user reaches from the dashboard must only offer skills the application
// installs, or every click ends in "skill not found".
TEST_F(ServiceWebTest, DefaultSkillsPageLinksOnlyToBundledSkills) {
    const char* source = std::getenv("QV_SOURCE_DIR");
    // Whoever runs the tests must set QV_SOURCE_DIR; an unset variable fails the test instead of
    // skipping it.
    ASSERT_NE(source, nullptr);
    const std::filesystem::path bundled =
        std::filesystem::path(source) / "resources/workspace-templates/skills";
    const auto skills = page("/skills.html");
    ASSERT_TRUE(skills);
    const std::regex link("quorvane://skill/use/([A-Za-z0-9._-]+)");
    int links = 0;
    // The iterators point into skills->body, so that reply has to outlive the loop. A default-made
    // iterator marks the end.
    for (auto it = std::sregex_iterator(skills->body.begin(), skills->body.end(), link);
         it != std::sregex_iterator(); ++it) {
        ++links;
        EXPECT_TRUE(std::filesystem::is_regular_file(bundled / (*it)[1].str() / "SKILL.md"))
            << (*it)[1].str();
    }
    // A page without links would otherwise pass, since the loop would check nothing.
    EXPECT_GT(links, 0);
}

TEST_F(ServiceWebTest, PlanSkillsAndRootPages) {
    const std::string key = seedAccount("grace", "42万");
    const auto plan = page("/plan.html?apiKey=" + key);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->status, 200);
    EXPECT_TRUE(contains(plan->body, "grace"));
    EXPECT_TRUE(contains(plan->body, "42万"));
    // The key came in through the address but must not be repeated in the page.
    EXPECT_FALSE(contains(plan->body, key));
    const auto anonymous = page("/plan.html");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 200);
    EXPECT_FALSE(contains(anonymous->body, "grace"));

    // The second name has a space to show that links are escaped: "a b" becomes "a%20b".
    service().setSkills({{"daily-report", "日报", "写日报"}, {"a b", "", ""}});
    const auto skills = page("/skills.html");
    ASSERT_TRUE(skills);
    EXPECT_TRUE(contains(skills->body, "href=\"quorvane://skill/use/daily-report\""));
    EXPECT_TRUE(contains(skills->body, "href=\"quorvane://skill/use/a%20b\""));

    const auto root = page("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_TRUE(contains(root->body, "/login.html"));
}
