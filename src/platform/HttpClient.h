#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <functional>
#include <optional>

namespace qv {

struct HttpReply {
    bool transportOk = false; // an HTTP response arrived (any status)
    int status = 0;
    std::optional<QByteArray> body; // none when no body came
    QString errorText;              // when !transportOk
};

// The shared HTTP client for requests to the service: asynchronous, one network manager on
// the main thread, completions on the main thread. Callable from any thread.
class HttpClient {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Completion = std::function<void(const HttpReply&)>;

    static void get(const QUrl& url, const Headers& headers, double timeoutSeconds,
                    Completion completion);
};

} // namespace qv
