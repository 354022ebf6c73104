/*
 * Converts between raw text and the forms used in URLs, query strings and HTML, and checks or
 * extends callback URLs. parseQuery splits first and percent-decodes the pieces afterwards, while
 * appendQuery goes the other way through percentEncode, so names and values survive a round trip.
 * The loopback check builds on equalsIgnoreCase and parseInteger. No state is kept between calls,
 * and malformed input is passed through or answered with false or an empty optional.
 */
#include "Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace qvservice::text {

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, so the sign must be tested before
// digits are combined.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F may be.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

} // namespace

std::string percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: for "%4" i + 2 equals the size, so the percent
        // sign is copied as it stands. For "%41" the digits give 4 * 16 + 1 = 65, an 'A', and i
        // skips past them.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // An escape with bad digits also ends up here, so "%zz" comes out unchanged. A "%2B" was
        // decoded above and stays a plus even in form bodies.
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percentEncode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (isUnreserved(u)) {
            out.push_back(c);
        } else {
            constexpr std::string_view digits = "0123456789ABCDEF";
            out.push_back('%');
            // The high four bits pick the first digit and the low four the second, so byte 0xE9
            // becomes "%E9".
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 0x0F]);
        }
    }
    return out;
}

QueryItems parseQuery(std::string_view query, bool plusIsSpace) {
    QueryItems items;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Leading, doubled and trailing '&' add no items: "a=1&&b=2&" yields two pairs.
        if (item.empty()) {
            continue;
        }
        const auto eq = item.find('=');
        const std::string_view name = item.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        // Decoding after the split keeps an encoded separator as data: "a=b%26c" gives the name
        // "a" and the value "b&c".
        items.emplace_back(percentDecode(name, plusIsSpace), percentDecode(value, plusIsSpace));
    }
    return items;
}

// Names are compared exactly, case included, and later duplicates are ignored. An item with an
// empty value still counts as found.
std::optional<std::string> firstValue(const QueryItems& items, std::string_view name) {
    const auto it =
        std::ranges::find_if(items, [&](const auto& item) { return item.first == name; });
    if (it == items.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the source, so the '&' of an entity just written is not escaped again.
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

bool isLoopbackHttpUrl(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !equalsIgnoreCase(url.substr(0, scheme.size()), scheme)) {
        return false;
    }
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // With an '@' the real host is what follows it, as in "localhost@other", so comparing the
    // front part would mislead. Some URL parsers treat a backslash as a slash.
    if (authority.find('@') != std::string_view::npos ||
        authority.find('\\') != std::string_view::npos) {
        return false;
    }
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view portText = authority.substr(colon + 1);
        const auto port = parseInteger(portText);
        // An empty port fails in parseInteger, so front() is reached only when there is a
        // character to look at.
        if (!port || *port < 1 || *port > 65535 || portText.front() == '+' ||
            portText.front() == '-') {
            return false;
        }
    }
    return host == "127.0.0.1" || equalsIgnoreCase(host, "localhost");
}

std::string appendQuery(std::string_view url, const QueryItems& items) {
    // The fragment is set aside first, so a '?' inside it is not mistaken for the start of a
    // query.
    const auto hash = url.find('#');
    const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
    std::string out(url.substr(0, hash));
    const auto question = out.find('?');
    char separator = '?';
    if (question != std::string::npos) {
        // A URL already ending in '?' or '&' needs no separator before the first item, which '\0'
        // stands for. "/cb?" plus a=1 gives "/cb?a=1", and "/cb?x=1" gives "/cb?x=1&a=1".
        separator = (out.back() == '?' || out.back() == '&') ? '\0' : '&';
    }
    for (const auto& [name, value] : items) {
        if (separator != '\0') {
            out.push_back(separator);
        }
        out += percentEncode(name) + "=" + percentEncode(value);
        separator = '&';
    }
    out += fragment;
    return out;
}

std::string trim(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Ranges of different length are unequal, so a mere prefix does not match.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<long long> parseInteger(std::string_view text) {
    long long value = 0;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The whole text must be one number: "12x" stops before the end, " 12" and "+12" do not parse
    // at all, and an overflowing value sets ec.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::string isoNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the caller's struct, so concurrent calls do not share the static buffer of
    // gmtime.
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

} // namespace qvservice::text
