#include "updates/UpdateDownload.h"

#include "platform/Log.h"
#include "updates/Sha256.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStorageInfo>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace qv {

bool UpdateDownload::isAllowedUrl(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    const QString host = url.host().toLower();
    return host == "localhost" || QHostAddress(host).isLoopback();
}

bool UpdateDownload::isWellFormedDigest(const QString& sha256) {
    static const QRegularExpression hex64(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    return hex64.match(sha256).hasMatch();
}

namespace {

QString megabytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + " MiB";
}

// What the file system holding `folder` still takes; none when it cannot be asked.
std::optional<qint64> bytesAvailable(const QString& folder) {
    const QStorageInfo storage(folder);
    if (!storage.isValid() || !storage.isReady())
        return std::nullopt;
    return storage.bytesAvailable();
}

// Why a write of `bytes` failed; the file's own error text does not always tell a full disk.
QString writeFailure(const QFile& part, const QString& folder, qint64 bytes) {
    if (const auto available = bytesAvailable(folder); available && *available < bytes)
        return QString::fromLocal8Bit(std::strerror(ENOSPC)) + " (" + folder + ")";
    return part.errorString();
}

} // namespace

QString UpdateDownload::pastManifestSizeText(qint64 size) {
    return downloadFailedPrefix + "the download passed the size the version manifest gives (" +
           QString::number(size) + " bytes) and was stopped";
}

QString UpdateDownload::pastFixedBoundText(qint64 bound) {
    return downloadFailedPrefix + "the download passed the limit of " + megabytes(bound) +
           " for an archive whose size the version manifest does not give, and was stopped";
}

QString UpdateDownload::noRoomText(const QString& folder, qint64 needed, qint64 available) {
    return downloadFailedPrefix + "not enough free space in " + folder + " (" + megabytes(needed) +
           " needed, " + megabytes(available) + " free)";
}

std::optional<QString> UpdateDownload::fetchVerified(const VersionInfo& offer,
                                                     const QString& destPath,
                                                     const std::function<void(double)>& progress,
                                                     qint64 fixedBound) {
    const QUrl url(offer.downloadUrl, QUrl::StrictMode);
    if (!isAllowedUrl(url))
        return invalidUrlText;
    if (!isWellFormedDigest(offer.sha256))
        return checksumFailedText;
    // The size the manifest gives bounds the download; without one, the fixed bound does.
    const bool sized = offer.size.has_value();
    if (sized && *offer.size > fixedBound)
        return downloadFailedPrefix + "the version manifest gives a size of " +
               QString::number(*offer.size) + " bytes, more than the limit of " +
               megabytes(fixedBound);
    const qint64 bound = sized ? *offer.size : fixedBound;
    const QString boundText = sized ? pastManifestSizeText(bound) : pastFixedBoundText(bound);
    const QString folder = QFileInfo(destPath).absolutePath();
    if (sized)
        if (const auto available = bytesAvailable(folder); available && *available < bound)
            return noRoomText(folder, bound, *available);

    // Received into a file of its own; the destination changes only when all is verified.
    const QString partPath = destPath + ".part";
    QFile::remove(partPath);
    QFile part(partPath);
    // Chunks arrive tens of kilobytes at a time: no second buffer in between.
    if (!part.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        return downloadFailedPrefix + part.errorString();

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(stallTimeoutMilliseconds);
    QNetworkReply* reply = manager.get(request);
    // A bounded buffer keeps the network thread handing over small chunks in reused memory;
    // unbounded, it piles up megabytes per chunk, and their allocation costs more than the
    // transfer itself.
    reply->setReadBufferSize(readBufferBytes);
    // Hashed as it arrives, while the network thread receives the next chunk.
    Sha256 hash;
    QString writeError;
    QString stopReason;
    qint64 received = 0;
    QEventLoop loop;

    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        // A redirect must meet the same rule as the offered address.
        if (isAllowedUrl(target))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    // A length the server announces past the bound, or past what the disk holds, ends the
    // download before its body.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid() || !stopReason.isEmpty())
            return;
        const qint64 announced = length.toLongLong();
        if (announced > bound)
            stopReason = boundText;
        else if (const auto available = bytesAvailable(folder); available && *available < announced)
            stopReason = noRoomText(folder, announced, *available);
        if (!stopReason.isEmpty())
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray chunk = reply->readAll();
        if (!stopReason.isEmpty())
            return;
        received += chunk.size();
        if (received > bound) {
            stopReason = boundText;
            reply->abort();
            return;
        }
        hash.addData(chunk);
        if (writeError.isEmpty() && part.write(chunk) != chunk.size()) {
            writeError = writeFailure(part, folder, chunk.size());
            reply->abort();
        }
    });
    // Reported by whole percents: each report may cost its receiver a trip to the main thread.
    int reportedPercent = -1;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [&](qint64 received, qint64 total) {
                         if (total <= 0 || !progress)
                             return;
                         const double fraction = std::min(1.0, double(received) / double(total));
                         const int percent = int(fraction * 100);
                         if (percent == reportedPercent)
                             return;
                         reportedPercent = percent;
                         progress(fraction);
                     });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();

    // An aborted reply is closed: nothing more to read.
    const QByteArray rest = reply->isOpen() ? reply->readAll() : QByteArray();
    received += rest.size();
    if (stopReason.isEmpty() && received > bound)
        stopReason = boundText;
    hash.addData(rest);
    if (stopReason.isEmpty() && writeError.isEmpty() && part.write(rest) != rest.size())
        writeError = writeFailure(part, folder, rest.size());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    delete reply;

    auto discard = [&](const QString& reason) -> std::optional<QString> {
        part.close();
        QFile::remove(partPath);
        return reason;
    };
    if (!stopReason.isEmpty()) {
        logLine("Updates", stopReason);
        return discard(stopReason);
    }
    if (!writeError.isEmpty())
        return discard(downloadFailedPrefix + writeError);
    if (error != QNetworkReply::NoError && !(error >= QNetworkReply::ContentAccessDenied &&
                                             error <= QNetworkReply::UnknownServerError))
        return discard(downloadFailedPrefix + errorText);
    // An error page is not an archive, whatever its body holds.
    if (status < 200 || status > 299)
        return discard(downloadFailedPrefix + "HTTP " + QString::number(status));
    // No fsync: the archive is unpacked at once from a private folder that does not outlive
    // the run, so nothing ever reads it after a crash.
    part.close();
    if (part.error() != QFileDevice::NoError)
        return discard(downloadFailedPrefix + part.errorString());
    if (QString::fromLatin1(hash.hexResult()) != offer.sha256.toLower())
        return discard(checksumFailedText);
    QFile::remove(destPath);
    if (!QFile::rename(partPath, destPath))
        return discard(downloadFailedPrefix + "cannot move the file into place");
    return std::nullopt;
}

PrivateWorkDir::PrivateWorkDir(const QString& parent, const QString& prefix) {
    const QString base = parent.isEmpty() ? QDir::tempPath() : parent;
    // mkdtemp makes the folder with mode 0700 and a random name, failing on any existing one.
    QByteArray pattern = QFile::encodeName(base + "/" + prefix + "-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = QFile::decodeName(pattern);
    else
        logLine("Updates", "cannot create a private folder under " + base);
}

PrivateWorkDir::~PrivateWorkDir() {
    if (path_.isEmpty() || released_)
        return;
    std::error_code ignored;
    std::filesystem::remove_all(QFile::encodeName(path_).toStdString(), ignored);
}

} // namespace qv
