/*
 * Builds whole HTTP requests as strings and checks how the callback parser classifies them, with
 * one table row for each rule. Most tests go through parse(), which hands parseRequest the fixed
 * port and a check against kState. The size test derives its inputs from the parser's own limits,
 * and the state test swaps in a counting check to see when the state is consulted. The last test
 * calls parseHead directly for start addresses, then runs the same bytes through parse() to show
 * that they are not accepted as callbacks.
 */
#include "account/CallbackRequest.h"

#include <gtest/gtest.h>
#include <string>

using namespace qv::callback;

namespace {

constexpr unsigned kPort = 8790;
const std::string kState = "s3cr3t-state_AbC";

// Writes three header lines of its own: Host, User-Agent and Accept. Lines passed in extra must
// bring their own CRLF, because the CRLF that ends the head follows them directly.
std::string request(const std::string& target, const std::string& host = "127.0.0.1:8790",
                    const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: test\r\nAccept: text/html\r\n" + extra + "\r\n";
}

Result parse(const std::string& bytes) {
    return parseRequest(bytes, kPort,
                        [](std::string_view s) { return constantTimeEquals(s, kState); });
}

TEST(CallbackRequest, AcceptedAndRefusedRequests) {
    // Holds no key, so each row adds its own query items, and a row without one tests the missing
    // key.
    const std::string good = "/auth/callback?state=" + kState;
    // Rows that are not accepted leave out key and username, which aggregate initialisation then
    // makes empty.
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        Refusal refusal;
        std::string key;
        std::string username;
    };
    // Several rows hold more than one defect and so fix the order of the checks. A lower-case
    // "get" without a Host is refused for its method, and a target without a query for its state,
    // not for its missing key. The two key spellings share one slot in which the first occurrence
    // wins, even when empty: "apikey=&apiKey=sk-2" gives missingKey. A key of two encoded spaces
    // is present but unusable, so it gives badKey. An absent user name gets a default, while an
    // empty one stays empty. Rows that need another method, version or header set spell out their
    // bytes, since request() fixes those.
    const Case cases[] = {
        {"lower-case apikey and a name", request(good + "&apikey=sk-1&username=alice"),
         Outcome::accepted, Refusal::none, "sk-1", "alice"},
        {"camel-case apiKey", request(good + "&apiKey=sk-2&username=bob"), Outcome::accepted,
         Refusal::none, "sk-2", "bob"},
        {"no user name", request(good + "&apikey=sk-3"), Outcome::accepted, Refusal::none, "sk-3",
         "用户"},
        {"empty user name stays empty", request(good + "&apikey=sk-3&username="), Outcome::accepted,
         Refusal::none, "sk-3", ""},
        {"percent-decoded, plus stays", request(good + "&apikey=sk%2Bx+y&username=%E5%BC%A0%26"),
         Outcome::accepted, Refusal::none, "sk+x+y", "张&"},
        {"first occurrence counts",
         request(good + "&apikey=sk-a&apikey=sk-b&username=a&username=b"), Outcome::accepted,
         Refusal::none, "sk-a", "a"},
        {"localhost host", request(good + "&apikey=sk-1", "LocalHost:8790"), Outcome::accepted,
         Refusal::none, "sk-1", "用户"},
        {"HTTP/1.0", "GET " + good + "&apikey=k HTTP/1.0\r\nHost: 127.0.0.1:8790\r\n\r\n",
         Outcome::accepted, Refusal::none, "k", "用户"},

        {"missing key", request(good + "&username=a"), Outcome::refused, Refusal::missingKey},
        {"empty apikey before apiKey", request(good + "&apikey=&apiKey=sk-2"), Outcome::refused,
         Refusal::missingKey},
        {"blank key", request(good + "&apikey=%20%20"), Outcome::refused, Refusal::badKey},
        {"key with a line break", request(good + "&apikey=sk%0D%0AX:1"), Outcome::refused,
         Refusal::badKey},
        {"missing state", request("/auth/callback?apikey=sk-1"), Outcome::refused, Refusal::state},
        {"wrong state", request("/auth/callback?state=guess&apikey=sk-1"), Outcome::refused,
         Refusal::state},
        {"state one character short",
         request("/auth/callback?state=" + kState.substr(1) + "&apikey=sk-1"), Outcome::refused,
         Refusal::state},
        {"state item without a value", request("/auth/callback?state&apikey=sk-1"),
         Outcome::refused, Refusal::state},
        {"no query", request("/auth/callback"), Outcome::refused, Refusal::state},
        {"wrong path", request("/other?state=" + kState + "&apikey=sk-1"), Outcome::refused,
         Refusal::path},
        {"path prefix", request("/auth/callbackx?state=" + kState + "&apikey=sk-1"),
         Outcome::refused, Refusal::path},
        {"double slash", request("//?state=" + kState + "&apikey=sk-1"), Outcome::refused,
         Refusal::path},
        {"the browser's icon", request("/favicon.ico"), Outcome::refused, Refusal::favicon},
        {"an icon elsewhere", request("/auth/favicon.ico"), Outcome::refused, Refusal::path},
        {"wrong host", request(good + "&apikey=sk-1", "evil.example:8790"), Outcome::refused,
         Refusal::host},
        {"rebinding host without port", request(good + "&apikey=sk-1", "127.0.0.1"),
         Outcome::refused, Refusal::host},
        {"other port", request(good + "&apikey=sk-1", "127.0.0.1:80"), Outcome::refused,
         Refusal::host},
        // The name and the port are matched whole, not by their start.
        {"loopback name as a prefix", request(good + "&apikey=sk-1", "127.0.0.1.evil.example:8790"),
         Outcome::refused, Refusal::host},
        {"localhost as a prefix", request(good + "&apikey=sk-1", "localhost.evil:8790"),
         Outcome::refused, Refusal::host},
        {"port as a prefix", request(good + "&apikey=sk-1", "127.0.0.1:87901"), Outcome::refused,
         Refusal::host},
        {"name with a user part", request(good + "&apikey=sk-1", "evil@127.0.0.1:8790"),
         Outcome::refused, Refusal::host},
        {"loopback name as a suffix", request(good + "&apikey=sk-1", "x127.0.0.1:8790"),
         Outcome::refused, Refusal::host},
        {"two hosts", request(good + "&apikey=sk-1", "127.0.0.1:8790", "Host: evil:8790\r\n"),
         Outcome::refused, Refusal::host},
        {"no host", "GET " + good + "&apikey=k HTTP/1.1\r\n\r\n", Outcome::refused, Refusal::host},
        {"POST", "POST " + good + "&apikey=k HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n",
         Outcome::refused, Refusal::method},
        {"lower-case get", "get " + good + " HTTP/1.1\r\n\r\n", Outcome::refused, Refusal::method},
        {"a body", request(good + "&apikey=k", "127.0.0.1:8790", "Content-Length: 3\r\n") + "abc",
         Outcome::refused, Refusal::malformed},
        {"chunked", request(good + "&apikey=k", "127.0.0.1:8790", "Transfer-Encoding: chunked\r\n"),
         Outcome::refused, Refusal::malformed},
        {"bytes after the head", request(good + "&apikey=k") + "GET / HTTP/1.1\r\n\r\n",
         Outcome::refused, Refusal::malformed},
        {"bad percent escape", request(good + "&apikey=sk%G1"), Outcome::refused,
         Refusal::malformed},
        {"decoded value not UTF-8", request(good + "&apikey=sk&username=%FF"), Outcome::refused,
         Refusal::malformed},
        {"raw bytes not UTF-8", request(good + "&apikey=k").replace(5, 1, "\xC3\x28"),
         Outcome::refused, Refusal::malformed},
        {"fragment in target", request(good + "&apikey=k#x"), Outcome::refused, Refusal::malformed},
        {"extra blank in request line",
         "GET  " + good + " HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n", Outcome::refused,
         Refusal::malformed},
        {"header without colon", request(good + "&apikey=k", "127.0.0.1:8790", "Broken\r\n"),
         Outcome::refused, Refusal::malformed},
        {"bare LF in a header", request(good + "&apikey=k", "127.0.0.1:8790", "A: b\nc\r\n"),
         Outcome::refused, Refusal::malformed},
        {"unknown version", "GET " + good + "&apikey=k HTTP/2\r\nHost: 127.0.0.1:8790\r\n\r\n",
         Outcome::refused, Refusal::malformed},
        {"not yet complete", "GET " + good + "&apikey=k HTTP/1.1\r\nHost: 127", Outcome::incomplete,
         Refusal::none},
        {"only the method so far", "GE", Outcome::incomplete, Refusal::none},
        {"empty", "", Outcome::incomplete, Refusal::none},
    };
    for (const Case& c : cases) {
        // Adds the row's name to each failure message, as all the rows share the same assertions.
        SCOPED_TRACE(c.name);
        const Result r = parse(c.bytes);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.refusal, c.refusal);
        if (c.outcome == Outcome::accepted) {
            EXPECT_EQ(r.apiKey, c.key);
            EXPECT_EQ(r.username, c.username);
            // The accepted result also hands back the state it was checked with, not just the key
            // and the name.
            EXPECT_EQ(r.state, kState);
        } else {
            // Holds for incomplete requests too, and for refused ones that did carry a usable key,
            // such as those with a wrong host. A caller that ignores the outcome then finds no key
            // to use.
            EXPECT_TRUE(r.apiKey.empty());
        }
    }
}

TEST(CallbackRequest, SizeAndHeaderLimits) {
    const std::string good = "/auth/callback?state=" + kState + "&apikey=k";
    // A head that has not ended by the limit is refused without waiting for more.
    EXPECT_EQ(parse("GET " + std::string(kMaxRequestBytes, 'a')).refusal, Refusal::tooLarge);
    std::string flood;
    // The inclusive bound writes one line more than the limit allows, even before the three lines
    // that request() adds.
    for (std::size_t i = 0; i <= kMaxHeaderLines; ++i)
        flood += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(parse(request(good, "127.0.0.1:8790", flood)).refusal, Refusal::tooLarge);
    // The value alone is as long as the whole request may be, so this head is over the limit
    // although it is complete.
    const std::string longValue(kMaxRequestBytes, 'v');
    EXPECT_EQ(parse(request(good, "127.0.0.1:8790", "X: " + longValue + "\r\n")).refusal,
              Refusal::tooLarge);
    // Just under the limit is fine.
    const std::string base = request(good, "127.0.0.1:8790", "X: \r\n");
    const std::string fits = request(
        good, "127.0.0.1:8790", "X: " + std::string(kMaxRequestBytes - base.size(), 'v') + "\r\n");
    // Guards the padding sum, since a request that came out shorter would pass below without
    // testing the boundary. The next check shows that the limit itself is still allowed.
    ASSERT_EQ(fits.size(), kMaxRequestBytes);
    EXPECT_EQ(parse(fits).outcome, Outcome::accepted);
}

// The check here approves any state and counts its calls, so the count depends only on how far the
// parser gets before asking.
TEST(CallbackRequest, StateIsAskedOnlyForAnOtherwiseSoundRequest) {
    int asked = 0;
    auto check = [&](std::string_view) {
        ++asked;
        return true;
    };
    // A wrong path and then a wrong host, each with a state and a key present. Both must be
    // refused before the check is called.
    parseRequest(request("/x?state=a&apikey=k"), kPort, check);
    parseRequest(request("/auth/callback?state=a&apikey=k", "evil:8790"), kPort, check);
    EXPECT_EQ(asked, 0);
    // The same state and key with the right path and host reach the check, and exactly once, so a
    // check with side effects would not run twice for one request.
    parseRequest(request("/auth/callback?state=a&apikey=k"), kPort, check);
    EXPECT_EQ(asked, 1);
}

} // namespace

// The id is whatever follows "/auth/start/", taken only when it is not empty and no query comes
// after it. Even a bare "?" is refused as a wrong path, while a "#" makes the whole request
// malformed.
TEST(CallbackRequest, StartAddressIsThePathAloneOnTheListenersHost) {
    struct Case {
        const char* name;
        std::string bytes;
        Outcome outcome;
        Refusal refusal;
        std::string id;
    };
    const Case cases[] = {
        {"an id", request("/auth/start/AbC-_9"), Outcome::accepted, Refusal::none, "AbC-_9"},
        {"no id", request("/auth/start/"), Outcome::refused, Refusal::path, ""},
        {"a query", request("/auth/start/AbC?state=x"), Outcome::refused, Refusal::path, ""},
        {"an empty query", request("/auth/start/AbC?"), Outcome::refused, Refusal::path, ""},
        {"a fragment", request("/auth/start/AbC#x"), Outcome::refused, Refusal::malformed, ""},
        {"no slash before the id", request("/auth/startAbC"), Outcome::refused, Refusal::path, ""},
        {"another host", request("/auth/start/AbC", "evil.example:8790"), Outcome::refused,
         Refusal::host, ""},
        {"a POST", "POST /auth/start/AbC HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n\r\n",
         Outcome::refused, Refusal::method, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = parseHead(c.bytes, kPort);
        EXPECT_EQ(parsed.outcome, c.outcome);
        EXPECT_EQ(parsed.refusal, c.refusal);
        // isStart may be set only on acceptance, and the id stays empty otherwise, so neither
        // field can be mistaken for a result after a refusal.
        EXPECT_EQ(parsed.isStart, c.outcome == Outcome::accepted);
        EXPECT_EQ(parsed.startId, c.id);
        // Never taken for a callback, whatever its id.
        EXPECT_NE(parse(c.bytes).outcome, Outcome::accepted);
    }
}
