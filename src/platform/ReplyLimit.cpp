#include "platform/ReplyLimit.h"

#include "platform/Log.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace qv {

namespace {

constexpr const char* kExceeded = "qv.replyLimitExceeded";

} // namespace

void ReplyLimit::prepare(QNetworkRequest& request) {
    // Set by us, the header also keeps the network layer from inflating on its own.
    request.setRawHeader("Accept-Encoding", "identity");
}

void ReplyLimit::apply(QNetworkReply* reply, qint64 maxBytes, const QString& tag) {
    const auto cut = [reply, maxBytes, tag] {
        if (exceeded(reply))
            return;
        reply->setProperty(kExceeded, true);
        logLine(tag, QStringLiteral("reply from %1 is larger than %2 bytes; dropped")
                         .arg(reply->url().path())
                         .arg(maxBytes));
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, maxBytes, cut] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes)
            cut();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes, cut] {
        if (reply->bytesAvailable() > maxBytes)
            cut();
    });
}

bool ReplyLimit::exceeded(const QNetworkReply* reply) {
    return reply->property(kExceeded).toBool();
}

} // namespace qv
