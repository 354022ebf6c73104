#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Which thing an offer or an update concerns; travels as "kind" in "ai.quorvane.updateAvailable".
enum class UpdateKind { bundle = 0, app = 1, skills = 2 };

// One offered update, passed unchanged to the alerts, the panels and the updaters.
struct VersionInfo {
    QString version; // trimmed, never empty
    QString downloadUrl;
    QString sha256; // 64 hexadecimal digits: an entry without one offers nothing
    QString releaseNotes;
    bool force = false;
    QString minAppVersion;
    // The archive's size in bytes when the manifest gives it: the download stops past it.
    std::optional<qint64> size;

    bool operator==(const VersionInfo&) const = default;
};

// One entry of the version manifest; every field is optional.
struct ManifestEntry {
    std::optional<QString> version;
    std::optional<QString> downloadUrl;
    std::optional<QString> sha256;
    std::optional<QString> releaseNotes;
    std::optional<QString> minAppVersion; // runtime entries only
    std::optional<bool> force;            // application entries only
    // "size": the archive's bytes. Not a field every manifest has: a value that is not a
    // whole number of bytes is ignored, never a reason to refuse the manifest.
    std::optional<qint64> size;
};

// The version manifest ("versions/latest.json").
struct VersionLatestResponse {
    std::optional<ManifestEntry> vantorix;
    std::optional<ManifestEntry> app;
    std::optional<ManifestEntry> vantorixIntel;
    std::optional<ManifestEntry> appIntel;
    std::optional<ManifestEntry> skills;

    // The manifest, or none when the body is not JSON or a present value has the wrong type
    // (then no entry of it is used). Missing keys and nulls count as absent.
    static std::optional<VersionLatestResponse> decode(const QByteArray& body);
    // Whether any entry names a version. A reply without one (an error page that happens to
    // be a JSON object) says nothing about what is newest.
    bool namesAnyVersion() const;
};

} // namespace qv
