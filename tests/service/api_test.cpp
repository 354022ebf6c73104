/*
 * Drives the service's HTTP interface from outside and compares the answers with what the service
 * object holds. The fixture supplies the running service, its data folder and seeded accounts; a
 * test sends requests through get and post, then looks at the status and JSON body, at the state
 * read through service(), and at the journal file. An account's key is the link between the two
 * sides: adding an account returns it, and requests carry it as a bearer header. Tests that count
 * messages or events rely on the order of their requests, as each one builds on what the earlier
 * ones stored.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using qvservice::Account;
using qvservice::Message;
using namespace qvservice::testhttp;

namespace {

// Both request helpers make a new client for each call, so no connection or header carries over to
// the next one. A Result is false when no answer came at all, so it is checked before its status
// is read wherever a broken connection should fail cleanly.
class ServiceApiTest : public qvservice::ServiceFixture {
protected:
    httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
        auto c = client(apiBaseURL());
        return c.Get(path, headers);
    }
    httplib::Result post(const std::string& path, const std::string& body,
                         const httplib::Headers& headers = {}) {
        auto c = client(apiBaseURL());
        return c.Post(path, headers, body, "application/json");
    }
    // The journal holds one JSON value per line. A line that doesn't parse throws and so fails the
    // calling test, while an absent file gives an empty list.
    std::vector<json> journalLines() const {
        std::ifstream in(dataDir() / "received.jsonl");
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(json::parse(line));
        }
        return lines;
    }
};

// The events differ in nothing but event_id, so two of them can only be told apart by that id. The
// members around the list describe the client once for the whole batch.
json errorPayload(const std::vector<std::string>& ids) {
    json events = json::array();
    for (const auto& id : ids) {
        events.push_back({{"event_id", id},
                          {"level", "error"},
                          {"source", "gateway"},
                          {"type", "auth_error"},
                          {"message", "device token mismatch"},
                          {"occurred_at", "2025-01-02T03:04:05Z"}});
    }
    return {{"app_version", "1.0.0"}, {"os_version", "macOS 14.0.0"}, {"arch", "x86_64"},
            {"device_id", "DEVICE"},  {"session_id", "SESSION"},      {"events", events}};
}

} // namespace

TEST_F(ServiceApiTest, ModelListIsOpenButAnUnknownKeyIsRefused) {
    const std::string key = seedAccount();
    service().setModels({"AUTO", "glm-5", "kimi2.5"});

    // Both no header and a valid key get the list, in the order it was set. A key that is sent but
    // unknown is refused all the same: the route is open, yet credentials are checked when
    // present.
    for (const auto& headers : {httplib::Headers{}, bearer(key)}) {
        const auto res = get("/v1/model-ids", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(json::parse(res->body), json({"AUTO", "glm-5", "kimi2.5"}));
    }
    const auto refused = get("/v1/model-ids", bearer("sk-unknown"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(json::parse(refused->body)["error"].is_string());
}

TEST_F(ServiceApiTest, EveryAccountRouteWantsAKnownBearerKey) {
    const std::string key = seedAccount();
    struct Route {
        std::string method;
        std::string path;
        std::string body;
    };
    // Each POST body is one the route accepts, so a refusal can only come from the credentials and
    // not from a malformed body.
    const std::vector<Route> routes = {
        {"GET", "/v1/user/balance", ""},
        {"GET", "/v1/user/me", ""},
        {"GET", "/message/list?page=1&pageSize=1", ""},
        {"POST", "/message/read", "{}"},
        {"POST", "/v1/error-report", errorPayload({"e-auth"}).dump()},
        {"POST", "/v1/client-event-report", json::array({R"({"type":"track"})"}).dump()},
    };
    // The near misses are a right key under the wrong scheme, a scheme with no key, and a key
    // after two spaces instead of one. The valid key comes last, so its 200 also shows that the
    // five refusals before it did no lasting harm to the account.
    const std::vector<std::pair<httplib::Headers, int>> credentials = {
        {{}, 401},
        {bearer("sk-unknown"), 401},
        {{{"Authorization", "Basic " + key}}, 401},
        {{{"Authorization", "Bearer"}}, 401},
        {bearer(" " + key), 401},
        {bearer(key), 200},
    };
    for (const auto& route : routes) {
        for (const auto& [headers, status] : credentials) {
            SCOPED_TRACE(route.method + " " + route.path + " with " +
                         (headers.empty() ? "no header" : headers.begin()->second));
            const auto res = route.method == "GET" ? get(route.path, headers)
                                                   : post(route.path, route.body, headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, status);
            if (status == 401) {
                // The app shows the service's "error" text in the balance line.
                EXPECT_TRUE(json::parse(res->body)["error"].is_string());
            }
        }
    }
}

TEST_F(ServiceApiTest, BalanceAndProfileComeFromTheAccount) {
    // The amounts are display text and not numbers: "12.5万" and "3,210" must come back exactly as
    // stored.
    const std::string key = service().addAccount({.username = "alice",
                                                  .balanceDisplay = "12.5万",
                                                  .todayUsedDisplay = "3,210",
                                                  .inviteCode = "INV-42"});

    auto balance = json::parse(get("/v1/user/balance", bearer(key))->body);
    EXPECT_EQ(balance["balanceDisplay"], "12.5万");
    EXPECT_EQ(balance["todayUsedDisplay"], "3,210");
    EXPECT_EQ(json::parse(get("/v1/user/me", bearer(key))->body)["inviteCode"], "INV-42");

    // The change is made on the stored account through the callback, and the next request with the
    // same key shows it. A true result means the key was found.
    ASSERT_TRUE(service().updateAccount(key, [](Account& a) { a.balanceDisplay = "0"; }));
    balance = json::parse(get("/v1/user/balance", bearer(key))->body);
    EXPECT_EQ(balance["balanceDisplay"], "0");

    // An account added without an invite code gets one: the menu builds its link from it.
    const std::string other = seedAccount("bob");
    const auto me = json::parse(get("/v1/user/me", bearer(other))->body);
    ASSERT_TRUE(me["inviteCode"].is_string());
    EXPECT_FALSE(me["inviteCode"].get<std::string>().empty());
}

TEST_F(ServiceApiTest, InboxPagesAndMarksRead) {
    // Messages 1 to 3 are unread, since isRead is i > 3, and only message 2 has the type "update".
    // These two facts give the counts and positions checked below.
    Account account{.username = "carol"};
    for (int i = 1; i <= 25; ++i) {
        account.messages.push_back({.id = i,
                                    .title = "t" + std::to_string(i),
                                    .content = "c",
                                    .type = i == 2 ? "update" : "notice",
                                    .isRead = i > 3,
                                    .createdAt = "2025-01-02T03:04:05.123Z"});
    }
    const std::string key = service().addAccount(account);

    // total and unreadCount describe the whole inbox and not the page: 20 entries are returned,
    // but the counts are 25 and 3.
    const auto page1 = json::parse(get("/message/list?page=1&pageSize=20", bearer(key))->body);
    EXPECT_EQ(page1["list"].size(), 20u);
    EXPECT_EQ(page1["total"], 25);
    EXPECT_EQ(page1["unreadCount"], 3);
    EXPECT_EQ(page1["page"], 1);
    EXPECT_EQ(page1["pageSize"], 20);
    // The app's decoder wants exactly these members with these types.
    const json first = page1["list"][0];
    EXPECT_EQ(first.size(), 6u);
    EXPECT_TRUE(first["id"].is_number_integer());
    EXPECT_TRUE(first["title"].is_string());
    EXPECT_TRUE(first["content"].is_string());
    EXPECT_TRUE(first["type"].is_string());
    EXPECT_TRUE(first["isRead"].is_boolean());
    EXPECT_TRUE(first["createdAt"].is_string());
    // The list keeps the order in which messages were added, so index 1 is message 2.
    EXPECT_EQ(page1["list"][1]["type"], "update");

    // Page 2 of 20 skips the first 20 messages and starts at id 21, leaving 5. A page past the end
    // is an empty list and not an error.
    const auto page2 = json::parse(get("/message/list?page=2&pageSize=20", bearer(key))->body);
    ASSERT_EQ(page2["list"].size(), 5u);
    EXPECT_EQ(page2["list"][0]["id"], 21);
    const auto beyond = json::parse(get("/message/list?page=9&pageSize=20", bearer(key))->body);
    EXPECT_TRUE(beyond["list"].empty());

    // A repeated id counts once and an id the inbox doesn't hold is passed over, so only message 1
    // changes and the unread count drops from 3 to 2.
    const auto marked = post("/message/read", R"({"ids":[1,1,999]})", bearer(key));
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->status, 200);
    EXPECT_EQ(json::parse(get("/message/list?page=1&pageSize=1", bearer(key))->body)["unreadCount"],
              2);
    EXPECT_TRUE(service().account(key)->messages[0].isRead);

    // A body without ids marks the entire inbox as read, which takes the count from 2 to 0. Text
    // that isn't JSON is refused below instead of being treated as this case.
    EXPECT_EQ(post("/message/read", "{}", bearer(key))->status, 200);
    EXPECT_EQ(json::parse(get("/message/list?page=1&pageSize=1", bearer(key))->body)["unreadCount"],
              0);

    EXPECT_EQ(post("/message/read", "not json", bearer(key))->status, 400);
}

TEST_F(ServiceApiTest, ErrorReportsAreDeduplicatedByEventIdAndJournalled) {
    const std::string key = seedAccount("dave");

    auto res = post("/v1/error-report", errorPayload({"e-1", "e-2"}).dump(), bearer(key));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200); // the reporter puts a batch back on anything else
    // A batch put back after a lost answer arrives again with the same ids.
    res = post("/v1/error-report", errorPayload({"e-2", "e-1", "e-3"}).dump(), bearer(key));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["accepted"], 1);
    EXPECT_EQ(json::parse(res->body)["duplicates"], 2);

    // Events are kept in order of arrival, which puts the only new one of the second batch at
    // index 2.
    const auto events = service().errorEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]["event_id"], "e-3");

    // Five events were sent but three lines written: duplicates don't reach the journal. Each line
    // pairs the event with the account's name and the client members of its batch.
    const auto lines = journalLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["kind"], "error_event");
    EXPECT_EQ(lines[0]["username"], "dave");
    EXPECT_EQ(lines[0]["event"]["event_id"], "e-1");
    EXPECT_EQ(lines[0]["client"]["device_id"], "DEVICE");
    // The raw text is searched, not single members, so the key can't slip through in any field.
    std::ifstream in(dataDir() / "received.jsonl");
    const std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all.find(key), std::string::npos);

    // In turn: an array instead of an object, an object without events, events of the wrong type,
    // and text that isn't JSON. The count checked after the loop shows that none of them stored
    // anything.
    for (const std::string bad : {"[]", "{}", R"({"events":{}})", "not json"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(post("/v1/error-report", bad, bearer(key))->status, 400);
    }
    EXPECT_EQ(service().errorEvents().size(), 3u);
}

TEST_F(ServiceApiTest, ClientEventsAreStringsHoldingJsonObjects) {
    const std::string key = seedAccount("erin");
    const json event = {{"user_id", "erin"}, {"type", "track"}, {"ext", {{"action", "quit"}}}};

    // The body is an array whose elements are strings, each holding a JSON object of its own, so
    // event.dump() is encoded a second time. The number and the unparsable string are rejected one
    // by one, and the good entry beside them is still accepted.
    const auto res = post("/v1/client-event-report",
                          json::array({event.dump(), 42, "not json"}).dump(), bearer(key));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["accepted"], 1);
    EXPECT_EQ(json::parse(res->body)["rejected"], 2);
    ASSERT_EQ(service().clientEvents().size(), 1u);
    // What is stored is the decoded object and not the string that carried it.
    EXPECT_EQ(service().clientEvents()[0], event);

    const auto lines = journalLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "client_event");
    EXPECT_EQ(lines[0]["event"]["ext"]["action"], "quit");

    // Here the event is sent bare, as an object with no array around it, so the whole request is
    // refused.
    EXPECT_EQ(post("/v1/client-event-report", event.dump(), bearer(key))->status, 400);
}

TEST_F(ServiceApiTest, ChatCompletionsAnswerInTheCompletionsForm) {
    const std::string key = seedAccount();
    // The two messages use both forms of content: a plain string, and a list of typed parts.
    // Finding the user's text in the reply shows that the list form is read.
    const json request = {
        {"model", "default"},
        {"messages",
         {{{"role", "system"}, {"content", "be brief"}},
          {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "ping 你好"}}}}}}}};

    const auto plain = post("/v1/chat/completions", request.dump(), bearer(key));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    const auto reply = json::parse(plain->body);
    EXPECT_EQ(reply["object"], "chat.completion");
    EXPECT_EQ(reply["model"], "default");
    EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");
    EXPECT_NE(reply["choices"][0]["message"]["content"].get<std::string>().find("ping 你好"),
              std::string::npos);
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");

    json streaming = request;
    streaming["stream"] = true;
    const auto stream = post("/v1/chat/completions", streaming.dump(), bearer(key));
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->get_header_value("Content-Type"), "text/event-stream");
    std::string content;
    bool done = false;
    std::istringstream lines(stream->body);
    for (std::string line; std::getline(lines, line);) {
        // The end mark also begins with "data: " but isn't JSON, so it has to be tested before the
        // general branch. The blank lines between events match neither branch.
        if (line == "data: [DONE]") {
            done = true;
        } else if (line.starts_with("data: ")) {
            const auto chunk = json::parse(line.substr(6));
            EXPECT_EQ(chunk["object"], "chat.completion.chunk");
            // A delta may lack content, so a default of "" keeps the joined text intact. The
            // pieces together must equal the unstreamed reply to the same request.
            content += chunk["choices"][0]["delta"].value("content", "");
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(content, reply["choices"][0]["message"]["content"]);

    const auto refused = post("/v1/chat/completions", request.dump(), bearer("sk-unknown"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // This route puts an object with a message under "error", where the account routes put a plain
    // string.
    EXPECT_TRUE(json::parse(refused->body)["error"]["message"].is_string());
}
