#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::callback {

// The requests the login callback listener accepts, on a Host that names the loopback
// listener: the browser's GET of "/auth/callback" carrying the state of a login page we
// opened, and the GET of a one-time start address "/auth/start/<id>" that sends the browser
// on to a page whose address carries a secret. Pure (no I/O, no Qt), so it can be fuzzed
// under sanitizers.

inline constexpr std::size_t kMaxRequestBytes = 8192;
inline constexpr std::size_t kMaxHeaderLines = 64;
inline constexpr const char* kPath = "/auth/callback";
inline constexpr std::string_view kStartPath = "/auth/start/";
inline constexpr std::string_view kFaviconPath = "/favicon.ico";

enum class Outcome {
    incomplete, // the head has not ended yet and the limit is not reached: read more
    refused,    // answer 400, change nothing
    accepted,
};

enum class Refusal {
    none,
    tooLarge,
    malformed, // not UTF-8, bad request line, bad header line, a body
    method,
    path,
    host,
    state,
    missingKey,
    badKey,
    // The browser asking the callback page's site for its icon: not a callback at all, answered
    // "not found".
    favicon,
};

struct Result {
    Outcome outcome = Outcome::incomplete;
    Refusal refusal = Refusal::none;
    std::string username; // accepted only
    std::string apiKey;   // accepted only
    std::string state;    // accepted only: the state that matched
};

// `isExpectedState` answers whether a state is one we handed out; it is asked at most once,
// with the request's state, and must compare in constant time.
template <typename StateCheck>
Result parseRequest(std::string_view bytes, unsigned port, const StateCheck& isExpectedState);

// Helpers, exposed for tests.
bool isValidUtf8(std::string_view text);
// Not blank, no control characters (C0, DEL, C1, line and paragraph separators).
bool isAcceptableKey(std::string_view utf8);
// Percent-decoding of a query value; "+" stays a plus sign. False on a bad escape.
bool percentDecode(std::string_view text, std::string& out);
bool constantTimeEquals(std::string_view a, std::string_view b);

// The request up to the state check, and the rest once it is known.
struct Parsed {
    Outcome outcome = Outcome::incomplete;
    Refusal refusal = Refusal::none;
    bool hasState = false;
    std::string state;
    // A start address: its id, and no query.
    bool isStart = false;
    std::string startId;
    bool hasApikey = false, hasApiKeyCamel = false, hasUsername = false;
    std::string apikey, apiKeyCamel, username;
};
Parsed parseHead(std::string_view bytes, unsigned port);
Result finish(Parsed parsed, bool stateMatches);

template <typename StateCheck>
Result parseRequest(std::string_view bytes, unsigned port, const StateCheck& isExpectedState) {
    Parsed parsed = parseHead(bytes, port);
    const bool matches = parsed.outcome == Outcome::accepted && parsed.hasState &&
                         isExpectedState(std::string_view(parsed.state));
    return finish(std::move(parsed), matches);
}

} // namespace qv::callback
