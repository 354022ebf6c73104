#pragma once

#include "platform/ReplyLimit.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNetworkReply;
class QNetworkRequest;

namespace qv {

struct HttpReply {
    bool transportOk = false; // an HTTP response arrived (any status)
    int status = 0;
    std::optional<QByteArray> body; // none when no body came, or a body over the limit
    QString errorText;              // when !transportOk, or why the body was dropped
};

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    double timeoutSeconds = 60; // a deadline: real time, see Clock::deadlineMilliseconds
    qint64 maxReplyBytes = 1024 * 1024;
};

struct HttpResponse {
    int status = 0;  // 0: no HTTP response arrived
    QByteArray body; // read only when the caller asks for it
    QString error;   // the transport error's description, or why the body was dropped

    bool transportFailed() const { return status == 0; }
};

// A header that goes on the wire as one line of its own: the name a token, the value free of
// control characters. A CR or LF in a value would start a header of the sender's choosing;
// a NUL would cut it short.
bool isSendableHeader(const QByteArray& name, const QByteArray& value);

// Puts every header on `request`, or none when one of them is not sendable; then logs under
// `tag` which header it was (never its value: it may hold a key) and returns false.
bool applyHeaders(QNetworkRequest& request,
                  const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                  const QString& tag);

// Aborts `reply` unless it has finished within `milliseconds`: a deadline for the whole
// request, where a transfer time-out would restart with every byte that arrives, so a reply
// that drips would never end. Once it has fired, timedOut(reply) is true.
void abortUnlessFinishedWithin(QNetworkReply* reply, int milliseconds);
bool timedOut(const QNetworkReply* reply);

// The shared HTTP client for requests to the service: asynchronous, one network manager on
// the main thread, completions on the main thread. Callable from any thread.
class HttpClient {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Completion = std::function<void(const HttpReply&)>;

    // For the service's small JSON answers: a body over ReplyLimit::smallJson is cut off
    // while it arrives and reaches the completion as no body. The time-out (a deadline of the
    // clock seam: real time) bounds the whole request, however slowly the reply keeps arriving.
    static void get(const QUrl& url, const Headers& headers, double timeoutSeconds,
                    Completion completion);

    // A blocking request for worker threads that wait for the answer anyway (never the main
    // thread: it would stall the interface). Each worker thread keeps a network manager of
    // its own, so connections are reused across the requests of that thread. A body over
    // the request's maxReplyBytes is cut off and comes back empty, with `error` set.
    // A request with a header that is not sendable never leaves: it fails as a transport
    // failure with a logged reason.
    static HttpResponse send(const HttpRequest& request, bool readBody = true);
};

} // namespace qv
