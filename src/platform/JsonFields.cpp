/*
 * Reads typed values out of a JSON object without throwing. parseObject() turns bytes into a
 * document; the typed getters then go through member(), which passes over a missing key in silence
 * but logs a wrong type. A JsonFields holds only a reference, so the document must outlive it and
 * the nested ones taken from it.
 */
#include "platform/JsonFields.h"

#include "platform/Log.h"

#include <limits>

namespace qv {

namespace {

// Static, so that a reference to it stays good for a JsonFields that has no object of its own to
// read.
const nlohmann::json& emptyObject() {
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

} // namespace

JsonFields::JsonFields(const nlohmann::json& object, QString logTag, QString source)
    : object_(object.is_object() ? object : emptyObject()), logTag_(std::move(logTag)),
      source_(std::move(source)) {}

std::optional<nlohmann::json>
JsonFields::parseObject(const QByteArray& bytes, const QString& logTag, const QString& source) {
    nlohmann::json document =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                              /*allow_exceptions=*/false);
    // With exceptions off, a syntax error gives a discarded value. Valid JSON of another kind,
    // such as an array, is refused too.
    if (document.is_discarded() || !document.is_object()) {
        logLine(logTag, source + " is not a JSON object; ignored");
        return std::nullopt;
    }
    return document;
}

// The pointer returned leads into the document itself. A key whose value is null is present, so it
// is logged as a wrong type.
const nlohmann::json* JsonFields::member(std::string_view key,
                                         bool (nlohmann::json::*isType)() const noexcept,
                                         const char* typeName) const {
    const auto it = object_.find(key);
    if (it == object_.end())
        return nullptr;
    if (!((*it).*isType)()) {
        logLine(logTag_, source_ + ": \"" + QString::fromUtf8(key.data(), key.size()) +
                             "\" is not " + typeName + "; ignored");
        return nullptr;
    }
    return &*it;
}

std::optional<QString> JsonFields::string(std::string_view key) const {
    const nlohmann::json* value = member(key, &nlohmann::json::is_string, "text");
    if (!value)
        return std::nullopt;
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<bool> JsonFields::boolean(std::string_view key) const {
    const nlohmann::json* value = member(key, &nlohmann::json::is_boolean, "a boolean");
    if (!value)
        return std::nullopt;
    return value->get<bool>();
}

std::optional<qint64> JsonFields::integer(std::string_view key) const {
    // True for signed and unsigned integers but not for floating-point numbers: 3 passes, 3.0 does
    // not.
    const nlohmann::json* value = member(key, &nlohmann::json::is_number_integer, "an integer");
    if (!value)
        return std::nullopt;
    // An unsigned value beyond qint64 is not one we can use either.
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        // 9223372036854775808, one more than the largest qint64, ends here.
        logLine(logTag_, source_ + ": \"" + QString::fromUtf8(key.data(), key.size()) +
                             "\" is out of range; ignored");
        return std::nullopt;
    }
    return value->get<qint64>();
}

JsonFields JsonFields::object(std::string_view key) const {
    const nlohmann::json* value = member(key, &nlohmann::json::is_object, "an object");
    // Both arms are const lvalues, so the reference is not bound to a temporary copy.
    return JsonFields(value ? *value : emptyObject(), logTag_, source_);
}

} // namespace qv
