#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qv {

// One inbox message as the service sends it. Its texts come from outside: whatever shows
// them shows them as plain text.
struct AppMessage {
    qint64 id = 0;
    QString title;
    QString content;
    QString type;
    bool isRead = false;
    QString createdAt;

    bool operator==(const AppMessage&) const = default;

    // Every key present with its JSON type, else nothing.
    static std::optional<AppMessage> fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;

    // The creation time as a short relative text, measured from `now`.
    QString displayTime(const QDateTime& now) const;
    QString displayTime() const;
};

// A page of the inbox, as the list request answers it; every key required.
struct MessageListResponse {
    // The service pages at most a hundred messages; a longer page is a broken answer.
    static constexpr std::size_t maxMessages = 100;

    std::vector<AppMessage> list;
    qint64 total = 0;
    qint64 unreadCount = 0;
    qint64 page = 0;
    qint64 pageSize = 0;

    static std::optional<MessageListResponse> fromJson(const QByteArray& body);
};

} // namespace qv
