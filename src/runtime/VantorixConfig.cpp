/*
 * Reads, changes and rewrites a JSON configuration file, with members either sorted or in file
 * order. An update parses the whole file, changes the document in memory, serialises it and
 * replaces the file, and it stops at the first stage that fails. Nothing is locked between reading
 * and writing, so callers must not overlap updates of the same file.
 */
#include "runtime/VantorixConfig.h"

#include "platform/AtomicFile.h"

#include <QFile>

namespace qv {

namespace {

template <typename Json> std::optional<Json> readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // allow_exceptions=false: a parse error yields a discarded value; comments stay errors.
    Json document = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                                /*allow_exceptions=*/false, /*ignore_comments=*/false);
    // Valid JSON such as [] or 3 is refused too, because the writers index the document by member
    // name.
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    return document;
}

template <typename Json>
VantorixConfig::UpdateResult update(const QString& path, const std::function<void(Json&)>& change) {
    auto document = readObject<Json>(path);
    // An unreadable file ends the update before `change` runs, so a broken file is not replaced by
    // an almost empty one.
    if (!document)
        return VantorixConfig::UpdateResult::unreadable;
    change(*document);
    const auto bytes = VantorixConfig::serialise(*document);
    if (!bytes)
        return VantorixConfig::UpdateResult::serialisationFailed;
    return VantorixConfig::writeBytes(path, *bytes) ? VantorixConfig::UpdateResult::written
                                                    : VantorixConfig::UpdateResult::writeFailed;
}

} // namespace

std::optional<nlohmann::json> VantorixConfig::readSorted(const QString& path) {
    return readObject<nlohmann::json>(path);
}

std::optional<nlohmann::ordered_json> VantorixConfig::readOrdered(const QString& path) {
    return readObject<nlohmann::ordered_json>(path);
}

VantorixConfig::TokenResult VantorixConfig::putGatewayToken(const QString& path,
                                                            const std::string& token) {
    std::optional<nlohmann::json> root = readSorted(path);
    if (!root)
        return TokenResult::unreadable;
    // objectAt() may add or replace members, but only in memory; the file is untouched until
    // writeBytes().
    auto& auth = objectAt(objectAt(*root, "gateway"), "auth");
    // contains() comes first because indexing a missing member would add a null one.
    if (auth.contains("token") && auth["token"].is_string() && auth["token"] == token)
        return TokenResult::unchanged;
    auth["token"] = token;
    const std::optional<QByteArray> text = serialise(*root);
    // `failed` covers both a document that cannot be serialised and a write that did not succeed.
    return text && writeBytes(path, *text) ? TokenResult::written : TokenResult::failed;
}

bool VantorixConfig::writeBytes(const QString& path, const QByteArray& bytes) {
    return writeFileAtomically(path, bytes, kOwnerOnlyFileMode);
}

VantorixConfig::UpdateResult
VantorixConfig::updateSorted(const QString& path,
                             const std::function<void(nlohmann::json&)>& change) {
    return update<nlohmann::json>(path, change);
}

VantorixConfig::UpdateResult
VantorixConfig::updateOrdered(const QString& path,
                              const std::function<void(nlohmann::ordered_json&)>& change) {
    return update<nlohmann::ordered_json>(path, change);
}

} // namespace qv
