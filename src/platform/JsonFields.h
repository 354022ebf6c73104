#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace qv {

// Typed reads of a JSON object's members. A member whose value has another type counts as
// missing and is logged by its key (never its value: it may be a secret); nothing throws.
class JsonFields {
public:
    // `logTag` and `source` (usually the file's path) name where a mismatch is logged.
    JsonFields(const nlohmann::json& object, QString logTag, QString source);

    // The object parsed from `bytes`, or none (logged) when the text is not a JSON object.
    static std::optional<nlohmann::json> parseObject(const QByteArray& bytes, const QString& logTag,
                                                     const QString& source);

    bool isObject() const { return object_.is_object(); }
    std::optional<QString> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<qint64> integer(std::string_view key) const;
    // A nested object, or an empty one when missing or of another type.
    JsonFields object(std::string_view key) const;

private:
    const nlohmann::json* member(std::string_view key,
                                 bool (nlohmann::json::*isType)() const noexcept,
                                 const char* typeName) const;

    const nlohmann::json& object_;
    QString logTag_;
    QString source_;
};

} // namespace qv
