#pragma once

#include "updates/VersionInfo.h"

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace qv {

// The download phase the three updaters share: fetch an offered archive into a private
// folder with progress, and verify its digest before anyone unpacks it.
class UpdateDownload {
public:
    static inline const QString invalidUrlText = QStringLiteral("无效的下载地址");
    static inline const QString downloadFailedPrefix = QStringLiteral("下载失败：");
    static inline const QString checksumFailedText =
        QStringLiteral("SHA256 校验失败，文件可能已损坏");

    // Downloaded code arrives over https; plain http only from this machine.
    static bool isAllowedUrl(const QUrl& url);
    static bool isWellFormedDigest(const QString& sha256);

    // What a download may bring when the manifest gives no size (and the most it may give):
    // the bound of what an archive may unpack to.
    static constexpr qint64 maxDownloadBytes = qint64(1) << 30;
    // The download stops as soon as it passes the size the manifest gives, else the fixed
    // bound, and does not start when the file system cannot hold what it announces.
    static QString pastManifestSizeText(qint64 size);
    static QString pastFixedBoundText(qint64 bound);
    static QString noRoomText(const QString& folder, qint64 needed, qint64 available);

    // Blocking; never on the main thread. Writes the archive to `destPath` (replaced only by
    // a complete, verified transfer) and calls `progress` with the transferred fraction when
    // the server announced a length. Returns the failure text, or none when the file is in
    // place and its SHA-256 matches the offer's.
    static std::optional<QString> fetchVerified(const VersionInfo& offer, const QString& destPath,
                                                const std::function<void(double)>& progress,
                                                qint64 fixedBound = maxDownloadBytes);

    // Time the transfer may stand still before it counts as failed.
    static constexpr int stallTimeoutMilliseconds = 60'000;
    static constexpr qint64 readBufferBytes = 64 * 1024;
};

// A folder only this user can enter, with a name nobody can guess, removed with its content
// when the object ends unless it was released.
class PrivateWorkDir {
public:
    // Under `parent` (the temporary folder when empty); path() is empty when it failed.
    explicit PrivateWorkDir(const QString& parent = {}, const QString& prefix = "quorvane-update");
    ~PrivateWorkDir();
    PrivateWorkDir(const PrivateWorkDir&) = delete;
    PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;

    bool isValid() const { return !path_.isEmpty(); }
    const QString& path() const { return path_; }
    QString filePath(const QString& name) const { return path_ + "/" + name; }
    // Keeps the folder after this object ends.
    void release() { released_ = true; }

private:
    QString path_;
    bool released_ = false;
};

} // namespace qv
