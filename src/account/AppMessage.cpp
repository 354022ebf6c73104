/*
 * Turns JSON about messages into typed values and back, and words a message's age for display. A
 * response body passes through the list parser, which hands each entry to the message parser; both
 * give nullopt instead of a partly filled result. The creation time stays the text that was
 * received and is interpreted only when a display time is asked for.
 */
#include "account/AppMessage.h"

#include "platform/Clock.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace qv {

namespace {

std::optional<QString> text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// A number written with a fraction or exponent, even 1.0, is stored by the JSON parser as floating
// point and so gives nullopt.
std::optional<qint64> integer(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    return it->get<qint64>();
}

// A count the service reports, held within 0 and the largest qint64: a number above that
// would otherwise wrap to a negative one, and a negative count means none.
std::optional<qint64> count(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    // The parser stores non-negative integers as unsigned, so parsed input reaches the signed line
    // below only when negative: -3 becomes 0.
    if (it->is_number_unsigned())
        return static_cast<qint64>(
            std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<qint64>::max()));
    return std::max<qint64>(0, it->get<qint64>());
}

// ISO 8601 internet date and time with a zone designator, with or without fractional
// seconds; a blank for the "T" or a missing zone is not accepted.
std::optional<QDateTime> parseInternetTime(const QString& text) {
    static const QRegularExpression form(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
    if (!form.match(text).hasMatch())
        return std::nullopt;
    const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The pattern checks only the shape: month 13 matches it and is refused here.
    if (!parsed.isValid())
        return std::nullopt;
    return parsed;
}

} // namespace

// All six fields must be present with the right type; other keys are ignored.
std::optional<AppMessage> AppMessage::fromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto id = integer(value, "id");
    const auto title = text(value, "title");
    const auto content = text(value, "content");
    const auto type = text(value, "type");
    const auto createdAt = text(value, "createdAt");
    const auto read = value.find("isRead");
    if (!id || !title || !content || !type || !createdAt || read == value.end() ||
        !read->is_boolean())
        return std::nullopt;
    return AppMessage{*id, *title, *content, *type, read->get<bool>(), *createdAt};
}

// Uses the same keys and JSON types that fromJson requires, so its output can be read back.
nlohmann::json AppMessage::toJson() const {
    return {{"id", id},
            {"title", title.toStdString()},
            {"content", content.toStdString()},
            {"type", type.toStdString()},
            {"isRead", isRead},
            {"createdAt", createdAt.toStdString()}};
}

QString AppMessage::displayTime() const {
    return displayTime(Clock::shared().now());
}

QString AppMessage::displayTime(const QDateTime& now) const {
    const auto created = parseInternetTime(createdAt);
    if (!created)
        return createdAt;
    // Negative when the creation time lies after now; such a message falls into the first case
    // below.
    const qint64 elapsed = created->secsTo(now);
    if (elapsed < 60)
        return "刚刚";
    if (elapsed < 3600)
        return QString::number(elapsed / 60) + "分钟前";
    // Whole hours, rounded down, even across midnight: 23:00 seen at 01:00 gives 2.
    if (elapsed < 86400)
        return QString::number(elapsed / 3600) + "小时前";
    const QDateTime local = created->toLocalTime();
    // Reached only from 24 hours on, and compares local calendar days: 10:00 yesterday seen at
    // 15:00 today is 29 hours old and matches, while 23:00 two days ago seen at 01:00 is 26 hours
    // old and gets the date.
    if (local.date() == now.toLocalTime().date().addDays(-1))
        return "昨天";
    return QLocale().toString(local, "MM-dd");
}

std::optional<MessageListResponse> MessageListResponse::fromJson(const QByteArray& body) {
    // With exceptions turned off, malformed or empty input yields a discarded value, tested next.
    const auto value = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    const auto list = value.find("list");
    const auto total = count(value, "total");
    const auto unread = count(value, "unreadCount");
    const auto page = count(value, "page");
    const auto pageSize = count(value, "pageSize");
    if (list == value.end() || !list->is_array() || !total || !unread || !page || !pageSize)
        return std::nullopt;
    // Checked before any entry is converted; a list of exactly maxMessages passes.
    if (list->size() > maxMessages)
        return std::nullopt;
    MessageListResponse response{{}, *total, *unread, *page, *pageSize};
    for (const auto& item : *list) {
        auto message = AppMessage::fromJson(item);
        // One invalid entry rejects the whole response.
        if (!message)
            return std::nullopt;
        response.list.push_back(std::move(*message));
    }
    return response;
}

} // namespace qv
