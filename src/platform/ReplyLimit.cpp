#include "platform/ReplyLimit.h"

#include "platform/Log.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <utility>

namespace qv {

namespace {

constexpr const char* kExceeded = "qv.replyLimitExceeded";
// What the network thread may read ahead of us: past it, it waits until we have taken it in,
// so a main thread that is late to look never lets a reply pile up meanwhile.
constexpr qint64 kReadAhead = 64 * 1024;

// The body taken in so far; a child of its reply, so it goes with it.
class TakenBody : public QObject {
public:
    using QObject::QObject;
    QByteArray bytes;
};

constexpr const char* kTakenBody = "qv.replyLimitBody";

TakenBody* takenBodyOf(const QNetworkReply* reply) {
    return dynamic_cast<TakenBody*>(reply->property(kTakenBody).value<QObject*>());
}

} // namespace

void ReplyLimit::prepare(QNetworkRequest& request) {
    // Set by us, the header also keeps the network layer from inflating on its own.
    request.setRawHeader("Accept-Encoding", "identity");
}

void ReplyLimit::apply(QNetworkReply* reply, qint64 maxBytes, const QString& tag) {
    // A request that may send a body (a POST, PUT or one of a method of our choice) starts from
    // the event loop, after the reply is made: a read-ahead set before it starts never reaches
    // the network thread, which then reads on unbounded whenever we are late to look. Its
    // start is queued already, so a read-ahead queued now comes right after it.
    const auto limitReadAhead = [reply] { reply->setReadBufferSize(kReadAhead); };
    switch (reply->operation()) {
    case QNetworkAccessManager::GetOperation:
    case QNetworkAccessManager::HeadOperation:
    case QNetworkAccessManager::DeleteOperation:
        limitReadAhead();
        break;
    default:
        QMetaObject::invokeMethod(reply, limitReadAhead, Qt::QueuedConnection);
        break;
    }
    auto* taken = new TakenBody(reply);
    reply->setProperty(kTakenBody, QVariant::fromValue<QObject*>(taken));
    const auto cut = [reply, maxBytes, tag, taken] {
        if (exceeded(reply))
            return;
        reply->setProperty(kExceeded, true);
        taken->bytes = QByteArray();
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
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, maxBytes, cut, taken] {
        if (exceeded(reply))
            return;
        taken->bytes += reply->read(maxBytes + 1 - taken->bytes.size());
        if (taken->bytes.size() > maxBytes)
            cut();
    });
}

bool ReplyLimit::exceeded(const QNetworkReply* reply) {
    return reply->property(kExceeded).toBool();
}

QByteArray ReplyLimit::takeBody(QNetworkReply* reply) {
    if (exceeded(reply))
        return {};
    TakenBody* taken = takenBodyOf(reply);
    if (!taken)
        return reply->readAll();
    // What arrived with the last signal may not have been taken in yet.
    if (reply->isOpen())
        taken->bytes += reply->readAll();
    return std::exchange(taken->bytes, QByteArray());
}

} // namespace qv
