#pragma once

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv {

// The gateway configuration file ("vantorix.json") as the app's writers see it: strict JSON
// with an object at the top. A writer reads the whole document, changes only its own key
// paths, keeps everything else and replaces the file whole. A file that cannot be read as
// such an object is never written: only the configuration script creates or repairs it.
class VantorixConfig {
public:
    VantorixConfig() = delete;

    enum class UpdateResult { unreadable, serialisationFailed, writeFailed, written };

    // Strict JSON (no comments, no trailing commas) whose top level is an object; members
    // sorted by name, or in file order.
    static std::optional<nlohmann::json> readSorted(const QString& path);
    static std::optional<nlohmann::ordered_json> readOrdered(const QString& path);

    // Pretty-printed text of the document, or none when it cannot be serialised (text that
    // is not valid UTF-8).
    template <typename Json> static std::optional<QByteArray> serialise(const Json& document) {
        try {
            return QByteArray::fromStdString(document.dump(2) + "\n");
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }

    // The file holds the gateway token and often an API key: replaced atomically, owner-only.
    static bool writeBytes(const QString& path, const QByteArray& bytes);

    // Read, change, write, members sorted by name at every level.
    static UpdateResult updateSorted(const QString& path,
                                     const std::function<void(nlohmann::json&)>& change);
    // Read, change, write, members kept in file order.
    static UpdateResult updateOrdered(const QString& path,
                                      const std::function<void(nlohmann::ordered_json&)>& change);

    enum class TokenResult { unreadable, unchanged, written, failed };
    // Puts `token` at gateway.auth.token; the file is rewritten only when it differs.
    static TokenResult putGatewayToken(const QString& path, const std::string& token);

    // The object under `key`, replacing a missing member or a value of another kind.
    template <typename Json> static Json& objectAt(Json& parent, const std::string& key) {
        auto& member = parent[key];
        if (!member.is_object())
            member = Json::object();
        return member;
    }
};

} // namespace qv
