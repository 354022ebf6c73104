/*
 * Parses the one HTTP GET that a local listener receives and decides whether it delivers a usable
 * key. parseHead takes all bytes received so far and answers that more are needed, a refusal, or
 * the accepted fields, which are either a start id or the decoded query. finish then combines
 * these fields with the caller's verdict on the state, and hands out a key only when the state
 * matched and isAcceptableKey passed it. Nothing is kept between calls; reading the bytes and
 * comparing the state are left to the caller.
 */
#include "account/CallbackRequest.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace qv::callback {

namespace {

// Gives -1 for anything but a hex digit, which percentDecode tests before it combines the two
// halves.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The characters HTTP allows in a header name. The parameter is unsigned because std::isalnum is
// undefined for negative values. A blank is not among them, so "Host :" is refused.
bool isTokenChar(unsigned char c) {
    if (std::isalnum(c))
        return true;
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Strips blanks and tabs only, HTTP's optional white space. A stray CR or LF stays in the value,
// for the control check in parseHead to refuse.
std::string_view trimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

Parsed refuse(Refusal why) {
    Parsed parsed;
    parsed.outcome = Outcome::refused;
    parsed.refusal = why;
    return parsed;
}

// With port 8123, "localhost:8123" passes, while "localhost" and ":8123" fail: the port is
// required, and so is a name before it. A request made under another host name is refused even if
// that name leads to this listener.
bool hostNamesListener(std::string_view host, unsigned port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix)
        return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || equalsIgnoreCase(name, "localhost");
}

} // namespace

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The lead byte fixes the sequence length and contributes its low bits; a continuation
        // byte in the lead position matches no case and is refused.
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text, and so keeps the loop below within
        // bounds.
        if (text.size() - i < length)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (next & 0x3F);
        }
        // Indexed by length: the smallest code that needs that many bytes. C0 AF decodes to 0x2F,
        // below 0x80, and is refused as overlong; ED A0 80 gives the surrogate 0xD800 and is
        // refused too.
        constexpr std::array<std::uint32_t, 5> minimum = {0, 0, 0x80, 0x800, 0x10000};
        if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isAcceptableKey(std::string_view utf8) {
    // Must come first, because the byte patterns below rely on well-formed text: only then is a
    // byte up to 9F after C2 sure to lie in 80..9F.
    if (!isValidUtf8(utf8))
        return false;
    bool blank = true;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        // C1 controls are U+0080..U+009F: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F)
            return false;
        // U+2028 and U+2029: E2 80 A8, E2 80 A9.
        if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(utf8[i + 2]) == 0xA9))
            return false;
        // Only the blank counts as blank here; tabs and line ends have already been refused as
        // controls.
        if (c != ' ')
            blank = false;
    }
    return !blank;
}

// A "+" stays a plus and is not read as a blank. Decoding is done once, so "%2541" becomes "%41"
// and not "A". After a false return, `out` holds only the part decoded so far.
bool percentDecode(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Two digits must follow the sign: "%4" fails, with 0 + 2 >= 2, while "%41" passes.
        if (i + 2 >= text.size())
            return false;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // The length of a state is no secret; the bytes are compared without an early exit.
    if (a.size() != b.size())
        return false;
    // A differing bit, once set by the OR, stays set, so the result is zero only if all bytes
    // agree.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Meant to be called again with the whole buffer as it grows; a default Parsed is the answer while
// the end of the head has not arrived. Refusals come as early as the bytes allow.
Parsed parseHead(std::string_view bytes, unsigned port) {
    constexpr std::string_view method = "GET ";
    // Compares only as much as has arrived: "GE" may still become a GET and goes on, while "PO" is
    // refused without waiting for the rest.
    const std::size_t prefix = std::min(bytes.size(), method.size());
    if (bytes.substr(0, prefix) != method.substr(0, prefix))
        return refuse(Refusal::method);
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // With the limit already reached and no blank line found, no further byte could bring the
        // head within it.
        if (bytes.size() >= kMaxRequestBytes)
            return refuse(Refusal::tooLarge);
        return Parsed{};
    }
    if (end + 4 > kMaxRequestBytes)
        return refuse(Refusal::tooLarge);
    // A GET carries no body; anything after the head is refused, not left unread.
    if (end + 4 != bytes.size())
        return refuse(Refusal::malformed);
    const std::string_view head = bytes.substr(0, end);
    if (!isValidUtf8(head))
        return refuse(Refusal::malformed);

    // The head was cut before its closing blank line, so a request without headers has no line end
    // here. `rest` is then empty and the request fails later for lack of a Host.
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);

    // "GET" SP target SP version, single blanks.
    const std::size_t firstBlank = requestLine.find(' ');
    // The first blank is sure to exist, since the line begins with "GET ". A third blank, as in
    // "GET /a b HTTP/1.1", makes the split ambiguous and is refused.
    const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    if (secondBlank == std::string_view::npos ||
        requestLine.find(' ', secondBlank + 1) != std::string_view::npos)
        return refuse(Refusal::malformed);
    const std::string_view target =
        requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string_view version = requestLine.substr(secondBlank + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refuse(Refusal::malformed);
    // Splitting happens at CR LF pairs only, so a lone CR or LF could still stand within the line;
    // it is refused here with the other controls.
    for (const char c : requestLine) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return refuse(Refusal::malformed);
    }
    // The path is compared as sent, without percent-decoding, so an escaped spelling of a known
    // path does not match. Without a "?", substr up to npos yields the whole target.
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const bool isStart = path.substr(0, std::string_view(kStartPath).size()) == kStartPath;
    if (path == kFaviconPath)
        return refuse(Refusal::favicon);
    if (path != kPath && !isStart)
        return refuse(Refusal::path);
    if (target.find('#') != std::string_view::npos)
        return refuse(Refusal::malformed);
    // A start address is the path alone.
    if (isStart && (question != std::string_view::npos || path.size() == kStartPath.size()))
        return refuse(Refusal::path);

    // Headers: exactly one Host naming the listener, no body framing.
    std::size_t headerLines = 0;
    // hostOk reflects the last Host line seen, which is enough because any count other than one is
    // refused after the loop.
    int hostCount = 0;
    bool hostOk = false;
    while (!rest.empty()) {
        lineEnd = rest.find("\r\n");
        const std::string_view line = rest.substr(0, lineEnd);
        rest = lineEnd == std::string_view::npos ? std::string_view{} : rest.substr(lineEnd + 2);
        if (++headerLines > kMaxHeaderLines)
            return refuse(Refusal::tooLarge);
        const std::size_t colon = line.find(':');
        // Also catches an empty name. A folded line, which begins with a blank, fails either here
        // or in the name check.
        if (colon == 0 || colon == std::string_view::npos)
            return refuse(Refusal::malformed);
        const std::string_view name = line.substr(0, colon);
        for (const char c : name) {
            if (!isTokenChar(static_cast<unsigned char>(c)))
                return refuse(Refusal::malformed);
        }
        const std::string_view value = trimSpaces(line.substr(colon + 1));
        // Tabs may stand inside a value, but a bare CR or LF may not, so a line break that is not
        // a full CR LF cannot smuggle in a second header line.
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && u != '\t') || u == 0x7F)
                return refuse(Refusal::malformed);
        }
        if (equalsIgnoreCase(name, "host")) {
            ++hostCount;
            hostOk = hostNamesListener(value, port);
        } else if (equalsIgnoreCase(name, "transfer-encoding") ||
                   (equalsIgnoreCase(name, "content-length") && value != "0")) {
            return refuse(Refusal::malformed);
        }
    }
    // Covers a missing, a repeated and a wrong Host alike.
    if (hostCount != 1 || !hostOk)
        return refuse(Refusal::host);

    Parsed parsed;
    parsed.outcome = Outcome::accepted;
    if (isStart) {
        parsed.isStart = true;
        parsed.startId = path.substr(kStartPath.size());
        return parsed;
    }
    std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    // Reused by every item: percentDecode clears its output first.
    std::string name;
    std::string value;
    while (!query.empty()) {
        // Splitting precedes decoding, so an escaped separator stays in its value: "apikey=a%26b"
        // gives "a&b". The first "=" divides the item, so "state=a=b" has the value "a=b".
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            continue; // an item without "=" has no value
        if (!percentDecode(item.substr(0, eq), name) || !percentDecode(item.substr(eq + 1), value))
            return refuse(Refusal::malformed);
        // The head was valid UTF-8, but decoding can produce bytes that are not, such as "%FF".
        if (!isValidUtf8(name) || !isValidUtf8(value))
            return refuse(Refusal::malformed);
        // The first occurrence of a name counts.
        auto take = [&](bool& has, std::string& into) {
            if (!has) {
                has = true;
                into = value;
            }
        };
        // Names match case-sensitively, which is why "apikey" and "apiKey" have fields of their
        // own. The flags tell an empty value from an absent one; other names are ignored.
        if (name == "state")
            take(parsed.hasState, parsed.state);
        else if (name == "apikey")
            take(parsed.hasApikey, parsed.apikey);
        else if (name == "apiKey")
            take(parsed.hasApiKeyCamel, parsed.apiKeyCamel);
        else if (name == "username")
            take(parsed.hasUsername, parsed.username);
    }
    return parsed;
}

Result finish(Parsed parsed, bool stateMatches) {
    Result result;
    result.outcome = parsed.outcome;
    result.refusal = parsed.refusal;
    // A refusal or an unfinished request passes through with its own outcome and reason.
    if (parsed.outcome != Outcome::accepted)
        return result;
    // Assumes refusal until every check has passed, so no early return below can carry an
    // acceptance.
    result.outcome = Outcome::refused;
    if (parsed.isStart) {
        result.refusal = Refusal::path;
        return result;
    }
    // A missing state is refused whatever the caller says of the match. The state is judged before
    // the key, so with both wrong the answer is Refusal::state.
    if (!parsed.hasState || !stateMatches) {
        result.refusal = Refusal::state;
        return result;
    }
    // An empty "apikey" is chosen before a non-empty "apiKey".
    const bool hasKey = parsed.hasApikey || parsed.hasApiKeyCamel;
    const std::string& key = parsed.hasApikey ? parsed.apikey : parsed.apiKeyCamel;
    if (!hasKey || key.empty()) {
        result.refusal = Refusal::missingKey;
        return result;
    }
    // Escapes may have decoded to controls, as "%0A" does, and the key may consist of blanks only;
    // parseHead refuses neither.
    if (!isAcceptableKey(key)) {
        result.refusal = Refusal::badKey;
        return result;
    }
    result.outcome = Outcome::accepted;
    result.apiKey = key;
    // The default name stands in only for an absent parameter; "username=" keeps the name empty.
    result.username = parsed.hasUsername ? std::move(parsed.username) : std::string("用户");
    result.state = std::move(parsed.state);
    return result;
}

} // namespace qv::callback
