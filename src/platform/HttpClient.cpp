#include "platform/HttpClient.h"

#include "platform/Dispatch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <cmath>

namespace qv {

namespace {

QNetworkAccessManager& manager() {
    // Lives on the main thread until the process ends; replies are parented to it.
    static QNetworkAccessManager* const instance = new QNetworkAccessManager;
    return *instance;
}

} // namespace

void HttpClient::get(const QUrl& url, const Headers& headers, double timeoutSeconds,
                     Completion completion) {
    dispatch::onMain([url, headers, timeoutSeconds, completion = std::move(completion)] {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        request.setTransferTimeout(static_cast<int>(std::lround(timeoutSeconds * 1000)));
        QNetworkReply* reply = manager().get(request);
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion] {
            HttpReply result;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            result.transportOk = status.isValid();
            result.status = status.toInt();
            if (!result.transportOk)
                result.errorText = reply->errorString();
            const QByteArray body = reply->readAll();
            if (!body.isEmpty())
                result.body = body;
            reply->deleteLater();
            if (completion)
                completion(result);
        });
    });
}

} // namespace qv
