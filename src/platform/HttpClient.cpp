#include "platform/HttpClient.h"

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/ReplyLimit.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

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

constexpr const char* kTag = "HttpClient";

bool isTokenChar(char c) {
    static constexpr std::string_view others = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           others.find(c) != std::string_view::npos;
}

const QString kRefused = QStringLiteral("a request header holds a control character");

QString tooLargeText(qint64 maxBytes) {
    return QStringLiteral("the reply is larger than %1 bytes").arg(maxBytes);
}

} // namespace

bool isSendableHeader(const QByteArray& name, const QByteArray& value) {
    if (name.isEmpty() || !std::all_of(name.begin(), name.end(), isTokenChar))
        return false;
    // Bytes of 0x80 and up are UTF-8 text, sent as they are.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool applyHeaders(QNetworkRequest& request,
                  const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                  const QString& tag) {
    for (const auto& [name, value] : headers) {
        if (isSendableHeader(name, value))
            continue;
        // A name that is no token is not printed either: only our own constants are names.
        const QByteArray shown =
            !name.isEmpty() && std::all_of(name.begin(), name.end(), isTokenChar) ? name : "?";
        logLine(tag, "❌ request to " + request.url().host() + " not sent: header \"" +
                         QString::fromLatin1(shown) + "\" holds a control character");
        return false;
    }
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    return true;
}

void HttpClient::get(const QUrl& url, const Headers& headers, double timeoutSeconds,
                     Completion completion) {
    dispatch::onMain([url, headers, timeoutSeconds, completion = std::move(completion)] {
        QNetworkRequest request(url);
        if (!applyHeaders(request, {headers.begin(), headers.end()}, kTag)) {
            HttpReply refused;
            refused.errorText = kRefused;
            if (completion)
                completion(refused);
            return;
        }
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
    if (!applyHeaders(networkRequest, request.headers, kTag)) {
        response.error = kRefused;
        return response;
    }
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
