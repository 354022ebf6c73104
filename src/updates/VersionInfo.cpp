/*
 * Turns the raw bytes of a version manifest into a VersionLatestResponse. decode() parses the JSON
 * and passes each known top-level key to entry(), which reads its fields through text() and
 * present(). A present value of the wrong type throws Undecodable, and decode() catches it, so one
 * bad field drops the whole manifest; a bad size is just passed over.
 */
#include "updates/VersionInfo.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

using Json = nlohmann::json;

struct Undecodable {};

// A missing key and an explicit null both give nullptr, so callers test once. The pointer leads
// into object and is valid only while object lives.
const Json* present(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<QString> text(const Json& object, const char* key) {
    const Json* value = present(object, key);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_string())
        throw Undecodable{};
    return QString::fromStdString(value->get_ref<const std::string&>());
}

enum class EntryType { runtime, app, skills };

std::optional<ManifestEntry> entry(const Json& manifest, const char* key, EntryType type) {
    const Json* value = present(manifest, key);
    if (value == nullptr)
        return std::nullopt;
    if (!value->is_object())
        throw Undecodable{};
    ManifestEntry result;
    result.version = text(*value, "version");
    result.downloadUrl = text(*value, "downloadUrl");
    result.sha256 = text(*value, "sha256");
    result.releaseNotes = text(*value, "releaseNotes");
    // The INT64_MAX bound keeps the cast to qint64 in range; a negative, fractional or larger
    // number leaves size unset instead of throwing.
    if (const Json* size = present(*value, "size");
        size != nullptr && size->is_number_unsigned() && size->get<std::uint64_t>() <= INT64_MAX)
        result.size = qint64(size->get<std::uint64_t>());
    // A field that an entry type does not have is ignored like any other unknown key.
    if (type == EntryType::runtime)
        result.minAppVersion = text(*value, "minAppVersion");
    if (type == EntryType::app) {
        if (const Json* force = present(*value, "force")) {
            if (!force->is_boolean())
                throw Undecodable{};
            result.force = force->get<bool>();
        }
    }
    return result;
}

} // namespace

std::optional<VersionLatestResponse> VersionLatestResponse::decode(const QByteArray& body) {
    // With exceptions off, malformed text comes back as a discarded value, tested next.
    const Json document = Json::parse(body.constData(), body.constData() + body.size(), nullptr,
                                      /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    try {
        VersionLatestResponse manifest;
        manifest.vantorix = entry(document, "vantorix", EntryType::runtime);
        manifest.app = entry(document, "app", EntryType::app);
        manifest.vantorixIntel = entry(document, "vantorix-intel", EntryType::runtime);
        manifest.appIntel = entry(document, "app-intel", EntryType::app);
        manifest.skills = entry(document, "skills", EntryType::skills);
        return manifest;
    } catch (const Undecodable&) {
        return std::nullopt;
    }
}

bool VersionLatestResponse::namesAnyVersion() const {
    // A version made of spaces counts as none, since it is empty once trimmed.
    for (const auto* entry : {&vantorix, &app, &vantorixIntel, &appIntel, &skills}) {
        if (*entry && (*entry)->version && !(*entry)->version->trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace qv
