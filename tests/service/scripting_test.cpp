/*
 * Tests how the service can be told to misbehave and what it remembers of its traffic. A script
 * attached to a path replaces, delays or drops the answer, either for a number of requests or
 * until it is cleared, after which the real handler answers again. Requests are recorded with
 * their method, target, headers and body, and another thread can wait for them to arrive. The
 * tests use that wait to be sure that the service has seen one request before they go on. The last
 * test starts services itself to check seed files and start failures.
 */
#include "Http.h"
#include "qvservice/ServiceFixture.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using qvservice::ScriptedReply;
using namespace qvservice::testhttp;
using namespace std::chrono_literals;

namespace {

class ServiceScriptingTest : public qvservice::ServiceFixture {
protected:
    // Hands out a new client per call, so a timeout set on one does not affect another.
    httplib::Client api() { return client(apiBaseURL()); }
};

} // namespace

TEST_F(ServiceScriptingTest, AScriptedStatusAndBodyApplyAsOftenAsAsked) {
    const std::string key = seedAccount();
    // Two requests use this up; the third one below reaches the real handler.
    script("/v1/user/balance", {.status = 500, .body = R"({"error":"维护中"})", .times = 2});
    auto c = api();
    for (int i = 0; i < 2; ++i) {
        const auto res = c.Get("/v1/user/balance", bearer(key));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500);
        EXPECT_EQ(json::parse(res->body)["error"], "维护中");
    }
    const auto real = c.Get("/v1/user/balance", bearer(key));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->status, 200);
    // This field shows that the account's real balance came back, not a leftover of the script.
    EXPECT_TRUE(json::parse(real->body).contains("balanceDisplay"));

    // Without times a script stays until cleared.
    script("/v1/model-ids", {.body = "[]"});
    EXPECT_EQ(c.Get("/v1/model-ids")->body, "[]");
    EXPECT_EQ(c.Get("/v1/model-ids")->body, "[]");
    service().clearScripts();
    // Relies on the service's own model list not being empty.
    EXPECT_NE(c.Get("/v1/model-ids")->body, "[]");
}

TEST_F(ServiceScriptingTest, MalformedBodyIsNotJson) {
    script("/message/list", {.malformedBody = true});
    auto c = api();
    const auto res = c.Get("/message/list?page=1&pageSize=20", bearer(seedAccount()));
    ASSERT_TRUE(res);
    // The status still says success, so a client can notice the damage only by parsing the body.
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
}

TEST_F(ServiceScriptingTest, ADelayOutlastsTheClientsTimeOutAndStopDoesNotWaitForIt) {
    const std::string key = seedAccount();
    // One use is enough: the request that times out spends it, and the next script then meets the
    // next request.
    script("/v1/user/balance", {.delay = 600ms, .times = 1});
    auto impatient = api();
    // The arguments are seconds and microseconds, so this is 150 ms, a quarter of the 600 ms
    // delay.
    impatient.set_read_timeout(0, 150'000);
    const auto timedOut = impatient.Get("/v1/user/balance", bearer(key));
    EXPECT_FALSE(timedOut);
    // The client gave up on its own clock: the service may not have taken the request yet,
    // and would take the next script for it.
    ASSERT_TRUE(service().waitForRequests("/v1/user/balance", 1, 60s))
        << "the service never saw the request the client gave up on";

    // With only a delay the service's own answer follows it.
    script("/v1/user/balance", {.delay = 200ms, .times = 1});
    auto patient = api();
    const auto started = std::chrono::steady_clock::now();
    const auto late = patient.Get("/v1/user/balance", bearer(key));
    ASSERT_TRUE(late);
    // Just a lower bound, since an upper one would depend on how busy the machine is.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(late->status, 200);
    EXPECT_TRUE(json::parse(late->body).contains("balanceDisplay"));

    // Far longer than the 5 s allowed for stop() below, so a stop that waited for the delay would
    // fail the test.
    script("/v1/model-ids", {.delay = 30s});
    // The request blocks, so it gets a thread and a client of its own.
    auto pending = std::async(std::launch::async, [this] {
        auto c = client(apiBaseURL());
        c.set_read_timeout(20);
        return static_cast<bool>(c.Get("/v1/model-ids"));
    });
    // Without this wait stop() could run before the request arrives, and nothing would be held. On
    // failure the early return still joins the thread, as a future from std::async does so in its
    // destructor.
    ASSERT_TRUE(service().waitForRequests("/v1/model-ids", 1, 60s))
        << "the service never saw the request it is to hold";
    const auto stopping = std::chrono::steady_clock::now();
    service().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    // Just joins the thread; how the cut-off request ended is not checked.
    pending.get();
}

TEST_F(ServiceScriptingTest, ADroppedConnectionGetsNoAnswer) {
    script("/v1/error-report", {.dropConnection = true, .times = 1});
    const std::string key = seedAccount();
    auto c = api();
    const auto dropped =
        c.Post("/v1/error-report", bearer(key), R"({"events":[]})", "application/json");
    EXPECT_FALSE(dropped);
    // A dropped request is recorded all the same.
    EXPECT_EQ(requests("/v1/error-report").size(), 1u);

    // Not even a status line: the connection closes before anything is written.
    script("/v1/user/me", {.dropConnection = true, .times = 1});
    // A raw socket is used because the client library reports a failed request without showing
    // whether some bytes came before the close.
    EXPECT_EQ(rawExchange(service().port(), "GET /v1/user/me HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Connection: close\r\n\r\n"),
              "");

    // The single use went to the dropped request, so the same call now gets through.
    const auto next =
        c.Post("/v1/error-report", bearer(key), R"({"events":[]})", "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(ServiceScriptingTest, RecordsWhatEachRequestCarried) {
    auto c = api();
    // The query mixes an escaped space, an escaped plus and an item without a value.
    c.Post("/message/read?page=2&q=a%20b%2Bc&flag",
           {{"Authorization", "Bearer sk-x"}, {"X-Trace", "t1"}}, R"({"ids":[7]})",
           "application/json");
    c.Get("/v1/model-ids");
    EXPECT_EQ(c.Post("/nowhere", "payload", "text/plain")->status, 404);

    const auto all = requests();
    // Asserted because the lines below index up to all[2].
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].path, "/nowhere");
    EXPECT_EQ(all[2].body, "payload");
    const auto& read = all[0];
    EXPECT_EQ(read.method, "POST");
    EXPECT_EQ(read.path, "/message/read");
    // The target stays as sent, while queryValue() decodes: "a%20b%2Bc" reads as "a b+c".
    EXPECT_EQ(read.target, "/message/read?page=2&q=a%20b%2Bc&flag");
    EXPECT_EQ(read.queryValue("page"), "2");
    EXPECT_EQ(read.queryValue("q"), "a b+c");
    EXPECT_TRUE(read.hasQuery("flag"));
    EXPECT_FALSE(read.hasQuery("absent"));
    // Header names are matched without regard to case; this one was sent as "Authorization".
    EXPECT_EQ(read.header("authorization"), "Bearer sk-x");
    EXPECT_EQ(read.header("x-trace"), "t1");
    EXPECT_EQ(read.header("Content-Type"), "application/json");
    // No client sent this name; the record holds what was sent, not entries that a server library
    // may add.
    EXPECT_FALSE(read.hasHeader("REMOTE_ADDR"));
    EXPECT_EQ(read.jsonBody()["ids"][0], 7);
    EXPECT_EQ(all[1].path, "/v1/model-ids");
    EXPECT_FALSE(all[1].hasHeader("Authorization"));
    EXPECT_EQ(requests("/v1/model-ids").size(), 1u);

    service().clearRequests();
    EXPECT_TRUE(requests().empty());
}

TEST_F(ServiceScriptingTest, WaitsForRequestsFromOtherThreads) {
    // With no request made, the wait has to run out and report false.
    EXPECT_FALSE(service().waitForRequests("/v1/model-ids", 1, 50ms));
    auto later = std::async(std::launch::async, [this] {
        // Gives the main thread time to be waiting already when the first request comes.
        std::this_thread::sleep_for(100ms);
        auto c = client(apiBaseURL());
        for (int i = 0; i < 3; ++i) {
            c.Get("/v1/model-ids");
        }
    });
    EXPECT_TRUE(service().waitForRequests("/v1/model-ids", 3, 5s));
    later.get();
}

// Does without the fixture, because it needs its own data folder and checks start() itself.
TEST(ServiceStartTest, ReadsTheSeedFileOfItsDataFolder) {
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir =
        std::filesystem::temp_directory_path() / ("qvservice-seed-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream is a temporary, so the file is closed and complete at the end of this
        // statement, before the service reads it.
        std::ofstream(dir / "seed.json") << R"({
          "accounts": [{"username": "seeded", "apiKey": "sk-seeded", "balanceDisplay": "7",
                        "todayUsedDisplay": "1", "inviteCode": "SEED",
                        "messages": [{"id": 5, "title": "新版本", "content": "c", "type": "update",
                                      "isRead": false, "createdAt": "2025-01-01T00:00:00Z"}]}],
          "models": ["AUTO", "m1"],
          "skills": [{"name": "s1"}]
        })";
    }
    {
        // Port 0 lets the system pick a free port, which service.port() then tells.
        qvservice::Service service({.port = 0, .dataDir = dir, .log = {}});
        ASSERT_TRUE(service.start()) << service.lastError();
        auto c = client(service.apiBaseURL());
        const auto balance = json::parse(c.Get("/v1/user/balance", bearer("sk-seeded"))->body);
        EXPECT_EQ(balance["balanceDisplay"], "7");
        const auto inbox =
            json::parse(c.Get("/message/list?page=1&pageSize=20", bearer("sk-seeded"))->body);
        EXPECT_EQ(inbox["list"][0]["title"], "新版本");
        // Two plain strings in braces make a JSON array here, not an object.
        EXPECT_EQ(json::parse(c.Get("/v1/model-ids")->body), json({"AUTO", "m1"}));
        EXPECT_NE(c.Get("/skills.html")->body.find("quorvane://skill/use/s1"), std::string::npos);

        // The port is taken now: a second service must say so.
        qvservice::Service second({.port = service.port(), .dataDir = {}, .log = {}});
        EXPECT_FALSE(second.start());
        EXPECT_FALSE(second.lastError().empty());
    }
    { std::ofstream(dir / "seed.json") << R"({"accounts": [{"apiKey": "no name"}]})"; }
    // An account without a username makes start() fail, and the error has to name the file to look
    // in.
    qvservice::Service bad({.port = 0, .dataDir = dir, .log = {}});
    EXPECT_FALSE(bad.start());
    EXPECT_NE(bad.lastError().find("seed.json"), std::string::npos);
    std::filesystem::remove_all(dir);
}
