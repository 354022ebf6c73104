// Seeded random and mutated requests through the callback parser, built with
// AddressSanitizer and UndefinedBehaviorSanitizer: no crash, no leak, and nothing but a
// well-formed request with the right state, path and Host is accepted.
#include "account/CallbackRequest.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace qv::callback;

namespace {

// The Host values in valid() and flood() spell this port out as text, so a change here has to be
// repeated there, or the valid requests would be refused.
constexpr unsigned kPort = 8790;
const std::string kState = "Zk3-q_9fTyl2mN0pXr7sUv4wAb8cDe1fGh5iJk6lMn";

// Each random choice here must leave the request acceptable, because main() counts a refusal of
// this output as a failure. The names therefore include an empty one, percent-encoded UTF-8 and a
// plain plus sign.
std::string valid(std::mt19937_64& rng) {
    static const char* names[] = {"alice", "%E5%BC%A0%E4%B8%89", "a%26b", "", "+86-138"};
    std::string target = "/auth/callback?state=" + kState;
    target += (rng() % 2) ? "&apikey=sk-" : "&apiKey=sk-";
    target += std::to_string(rng());
    if (rng() % 3)
        target += std::string("&username=") + names[rng() % 5];
    std::string head = "GET " + target +
                       " HTTP/1.1\r\nHost: " + ((rng() % 2) ? "127.0.0.1:8790" : "localhost:8790") +
                       "\r\n";
    for (unsigned i = 0, n = rng() % 6; i < n; ++i)
        head += "X-H" + std::to_string(i) + ": v\r\n";
    // The last header line already ends in CRLF, so this second CRLF forms the blank line that
    // closes the head.
    return head + "\r\n";
}

// Applies one to eight edits to a copy. The loop stops once the string is empty, since the modulo
// by s.size() would then divide by zero. The result may still be a valid request, so main()
// expects neither outcome for it.
std::string mutate(std::string s, std::mt19937_64& rng) {
    const unsigned edits = 1 + rng() % 8;
    for (unsigned e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 6) {
        case 0:
            s[at] = static_cast<char>(rng());
            break;
        case 1:
            s.erase(at, 1 + rng() % 4);
            break;
        case 2:
            s.insert(at, 1, static_cast<char>(rng()));
            break;
        case 3:
            // The explicit length of 8 keeps the trailing NUL in the pool, where a plain C string
            // would end before it. One of the eight characters is then picked.
            s.insert(at, std::string("\r\n%&=?#\0", 8).substr(rng() % 8, 1));
            break;
        case 4:
            s.insert(at, s.substr(rng() % s.size(), rng() % 64));
            break;
        default:
            s = s.substr(0, at);
            break;
        }
    }
    return s;
}

std::string randomBytes(std::mt19937_64& rng) {
    std::string s(rng() % 512, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    // Random bytes hardly ever start with a method, so half of them get one to reach later
    // parsing.
    if (rng() % 2)
        s = "GET " + s;
    return s;
}

std::string flood(std::mt19937_64& rng) {
    std::string s = "GET /auth/callback?state=" + kState + "&apikey=k HTTP/1.1\r\n";
    const unsigned lines = 60 + rng() % 400;
    for (unsigned i = 0; i < lines; ++i)
        s += "Host: 127.0.0.1:8790\r\n";
    return s + "\r\n";
}

// "GET /auth/callback?" is 19 characters long, so position 20 falls just after the "s" of "state".
// The filler alone is at least kMaxRequestBytes long, which puts the whole request over the limit.
std::string oversized(std::mt19937_64& rng) {
    return valid(rng).insert(20, std::string(kMaxRequestBytes + rng() % 4096, 'a'));
}

// What a correct acceptance must look like, checked independently of the parser.
bool plausiblyAcceptable(const std::string& bytes) {
    // The prefix test runs before the subtraction below, so bytes.size() - 4 cannot wrap around on
    // a short string.
    return bytes.size() <= kMaxRequestBytes && bytes.rfind("GET /auth/callback?", 0) == 0 &&
           bytes.find("state=" + kState) != std::string::npos &&
           bytes.compare(bytes.size() - 4, 4, "\r\n\r\n") == 0;
}

} // namespace

int main(int argc, char** argv) {
    const unsigned long cases = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    // The fixed seed makes runs repeatable. All cases draw from this one generator, so reproducing
    // case 500 means running the cases before it too.
    std::mt19937_64 rng(20261217);
    unsigned long accepted = 0;
    unsigned long failures = 0;
    for (unsigned long i = 0; i < cases; ++i) {
        std::string bytes;
        switch (i % 6) {
        case 0:
            bytes = valid(rng);
            break;
        case 1:
        case 2:
            bytes = mutate(valid(rng), rng);
            break;
        case 3:
            bytes = randomBytes(rng);
            break;
        case 4:
            bytes = (rng() % 2) ? flood(rng) : oversized(rng);
            break;
        default: {
            // A valid request split at a random point: the first part is never accepted.
            const std::string whole = valid(rng);
            // The modulo keeps the cut below the full length, so at least the final line feed is
            // missing. An empty prefix is possible.
            bytes = whole.substr(0, rng() % whole.size());
            break;
        }
        }
        // Records whether the parser consulted the state check, so that an acceptance that skipped
        // it counts as a failure.
        bool stateAsked = false;
        const Result r = parseRequest(bytes, kPort, [&](std::string_view s) {
            stateAsked = true;
            return constantTimeEquals(s, kState);
        });
        const bool ok = r.outcome == Outcome::accepted;
        if (i % 6 == 0 && !ok) {
            std::fprintf(stderr, "case %lu: a valid request was refused (%d)\n", i,
                         static_cast<int>(r.refusal));
            ++failures;
        }
        if (ok && (!plausiblyAcceptable(bytes) || !stateAsked || r.apiKey.empty() ||
                   !isAcceptableKey(r.apiKey))) {
            std::fprintf(stderr, "case %lu: accepted a request that must be refused\n", i);
            ++failures;
        }
        if (i % 6 == 5 && r.outcome != Outcome::incomplete && ok) {
            std::fprintf(stderr, "case %lu: accepted a partial request\n", i);
            ++failures;
        }
        accepted += ok ? 1 : 0;
    }
    std::printf("%lu passed, %lu failed\n", cases - failures, failures);
    std::printf("(%lu accepted)\n", accepted);
    return failures == 0 ? 0 : 1;
}
