#include "platform/HttpClient.h"

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/ReplyLimit.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <cmath>
#include <memory>

namespace qv {

namespace {

QNetworkAccessManager& manager() {
    // Lives on the main thread until the process ends; replies are parented to it.
    static QNetworkAccessManager* const instance = new QNetworkAccessManager;
    return *instance;
}

QNetworkAccessManager& threadManager() {
    thread_local std::unique_ptr<QNetworkAccessManager> manager;
    if (!manager)
        manager = std::make_unique<QNetworkAccessManager>();
    return *manager;
}

QString tooLargeText(qint64 maxBytes) {
    return QStringLiteral("the reply is larger than %1 bytes").arg(maxBytes);
}

} // namespace

void HttpClient::get(const QUrl& url, const Headers& headers, double timeoutSeconds,
                     Completion completion) {
    dispatch::onMain([url, headers, timeoutSeconds, completion = std::move(completion)] {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        ReplyLimit::prepare(request);
        request.setTransferTimeout(static_cast<int>(std::lround(timeoutSeconds * 1000)));
        QNetworkReply* reply = manager().get(request);
        ReplyLimit::apply(reply, ReplyLimit::smallJson, QStringLiteral("HttpClient"));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion] {
            HttpReply result;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            result.transportOk = status.isValid();
            result.status = status.toInt();
            if (ReplyLimit::exceeded(reply)) {
                result.errorText = tooLargeText(ReplyLimit::smallJson);
            } else {
                if (!result.transportOk)
                    result.errorText = reply->errorString();
                const QByteArray body = reply->readAll();
                if (!body.isEmpty())
                    result.body = body;
            }
            reply->deleteLater();
            if (completion)
                completion(result);
        });
    });
}

HttpResponse HttpClient::send(const HttpRequest& request, bool readBody) {
    HttpResponse response;
    if (dispatch::isMainThread()) {
        response.error = QStringLiteral("HTTP request refused on the main thread");
        return response;
    }
    if (!request.url.isValid() || request.url.scheme().isEmpty()) {
        response.error = QStringLiteral("invalid URL");
        return response;
    }
    QNetworkRequest networkRequest(request.url);
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    ReplyLimit::prepare(networkRequest);
    const int timeoutMs = std::max(1, Clock::shared().timerMilliseconds(request.timeoutSeconds));

    QEventLoop loop;
    std::unique_ptr<QNetworkReply> reply(
        threadManager().sendCustomRequest(networkRequest, request.method, request.body));
    ReplyLimit::apply(reply.get(), request.maxReplyBytes, QStringLiteral("HttpClient"));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The deadline covers the whole exchange, not only idle stretches of the transfer.
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    deadline.start(timeoutMs);
    if (!reply->isFinished())
        loop.exec();
    deadline.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !timedOut) {
        response.status = status.toInt();
        if (ReplyLimit::exceeded(reply.get()))
            response.error = tooLargeText(request.maxReplyBytes);
        else if (readBody)
            response.body = reply->readAll();
    } else {
        response.error = timedOut ? QStringLiteral("The request timed out.") : reply->errorString();
    }
    return response;
}

} // namespace qv
