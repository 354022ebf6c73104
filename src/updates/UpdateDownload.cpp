#include "updates/UpdateDownload.h"

#include "platform/Log.h"
#include "updates/Sha256.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <cstdlib>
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

std::optional<QString> UpdateDownload::fetchVerified(const VersionInfo& offer,
                                                     const QString& destPath,
                                                     const std::function<void(double)>& progress) {
    const QUrl url(offer.downloadUrl, QUrl::StrictMode);
    if (!isAllowedUrl(url))
        return invalidUrlText;
    if (!isWellFormedDigest(offer.sha256))
        return checksumFailedText;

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
    QEventLoop loop;

    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        // A redirect must meet the same rule as the offered address.
        if (isAllowedUrl(target))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        const QByteArray chunk = reply->readAll();
        hash.addData(chunk);
        if (writeError.isEmpty() && part.write(chunk) != chunk.size()) {
            writeError = part.errorString();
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

    const QByteArray rest = reply->readAll();
    hash.addData(rest);
    if (writeError.isEmpty() && part.write(rest) != rest.size())
        writeError = part.errorString();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    delete reply;

    auto discard = [&](const QString& reason) -> std::optional<QString> {
        part.close();
        QFile::remove(partPath);
        return reason;
    };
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
