#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small text helpers of the service: query parsing, escaping, the callback check.
namespace qvservice::text {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes; '+' becomes a blank only in form bodies.
std::string percentDecode(std::string_view text, bool plusIsSpace);
// Encodes everything but the unreserved characters of RFC 3986.
std::string percentEncode(std::string_view text);
// Splits at '&', then at the first '='; an item without '=' has an empty value.
QueryItems parseQuery(std::string_view query, bool plusIsSpace);
std::optional<std::string> firstValue(const QueryItems& items, std::string_view name);

std::string htmlEscape(std::string_view text);

// True for an http URL whose host is 127.0.0.1 or localhost, with no user part.
bool isLoopbackHttpUrl(std::string_view url);
// Adds items to the URL's query, after the ones already there and before any fragment.
std::string appendQuery(std::string_view url, const QueryItems& items);

std::string trim(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::optional<long long> parseInteger(std::string_view text);

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string isoNow();

} // namespace qvservice::text
