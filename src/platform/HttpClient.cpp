/*
 * Sends HTTP requests in two ways: get() moves to the main thread and reports through a
 * completion, while send() blocks a worker thread in a local event loop. Both take the same steps
 * in the same order: headers checked and set, ReplyLimit prepared on the request, the request
 * started, the limit applied to the reply, a deadline timer armed. When the reply ends, both ask
 * timedOut() before they trust its status.
 */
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

// A QNetworkAccessManager may only be used from the thread it lives in, so each calling thread
// gets its own, made at first use and destroyed when the thread ends.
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
const QString kTimedOut = QStringLiteral("The request timed out.");
// Kept on the reply itself, because after abort() its error only says that the operation was
// cancelled, not that the deadline did it.
constexpr const char* kTimedOutProperty = "qvTimedOut";

QString tooLargeText(qint64 maxBytes) {
    return QStringLiteral("the reply is larger than %1 bytes").arg(maxBytes);
}

} // namespace

bool isSendableHeader(const QByteArray& name, const QByteArray& value) {
    if (name.isEmpty() || !std::all_of(name.begin(), name.end(), isTokenChar))
        return false;
    // Bytes of 0x80 and up are UTF-8 text, sent as they are.
    return std::none_of(value.begin(), value.end(), [](char c) {
        // char may be signed: without the cast a byte such as 0xC3 would be negative and count as
        // below 0x20. A tab (0x09) is refused too.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool applyHeaders(QNetworkRequest& request,
                  const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                  const QString& tag) {
    // All headers are checked before the first one is set, so a refusal leaves none of them on the
    // request.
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

void abortUnlessFinishedWithin(QNetworkReply* reply, int milliseconds) {
    // The reply is the timer's context object: if it is deleted first, the pending call is dropped
    // and never sees a dangling pointer.
    QTimer::singleShot(milliseconds, reply, [reply] {
        if (reply->isFinished())
            return;
        // Set before abort(), which can emit finished() before it returns; the handler in get()
        // asks timedOut() right then.
        reply->setProperty(kTimedOutProperty, true);
        reply->abort();
    });
}

bool timedOut(const QNetworkReply* reply) {
    return reply->property(kTimedOutProperty).toBool();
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
        QNetworkReply* reply = manager().get(request);
        ReplyLimit::apply(reply, ReplyLimit::smallJson, QStringLiteral("HttpClient"));
        abortUnlessFinishedWithin(
            reply, std::max(1, Clock::shared().deadlineMilliseconds(timeoutSeconds)));
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion] {
            HttpReply result;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // An abort after the response headers came leaves a valid status behind, so a reply
            // cut off by the deadline with status 200 still counts as failed and reports status 0.
            result.transportOk = status.isValid() && !timedOut(reply);
            result.status = result.transportOk ? status.toInt() : 0;
            if (timedOut(reply)) {
                result.errorText = kTimedOut;
            } else if (ReplyLimit::exceeded(reply)) {
                // transportOk may be true here: the completion then gets the real status together
                // with an error text and no body.
                result.errorText = tooLargeText(ReplyLimit::smallJson);
            } else {
                if (!result.transportOk)
                    result.errorText = reply->errorString();
                const QByteArray body = ReplyLimit::takeBody(reply);
                if (!body.isEmpty())
                    result.body = body;
            }
            // Deleted later, not now, because the reply is still emitting the signal that runs
            // this handler.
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
    // QUrl accepts a relative address such as "host/path" as valid, so the scheme is tested as
    // well.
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
    const int timeoutMs = std::max(1, Clock::shared().deadlineMilliseconds(request.timeoutSeconds));

    QEventLoop loop;
    // Deleting the reply on return also takes it off its parent, the thread's manager, so replies
    // do not pile up there.
    std::unique_ptr<QNetworkReply> reply(
        threadManager().sendCustomRequest(networkRequest, request.method, request.body));
    ReplyLimit::apply(reply.get(), request.maxReplyBytes, QStringLiteral("HttpClient"));
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    abortUnlessFinishedWithin(reply.get(), timeoutMs);
    // A reply that has already finished will not emit its signal again, and exec() would then wait
    // with nothing left to quit it.
    if (!reply->isFinished())
        loop.exec();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // After a time-out the status stays 0 even when one had arrived, so transportFailed() is true.
    if (status.isValid() && !timedOut(reply.get())) {
        response.status = status.toInt();
        if (ReplyLimit::exceeded(reply.get()))
            response.error = tooLargeText(request.maxReplyBytes);
        else if (readBody)
            response.body = ReplyLimit::takeBody(reply.get());
    } else {
        response.error = timedOut(reply.get()) ? kTimedOut : reply->errorString();
    }
    return response;
}

} // namespace qv
