#pragma once

#include <QUrl>
#include <QWebEngineUrlSchemeHandler>
#include <functional>

namespace qv {

// Makes the application's own scheme known to the web engine, so that navigations to it are
// put to the page's navigation policy like any other (an unknown scheme would go to the
// desktop's handler instead). Every request that reaches it ends without an answer, and
// `requested` hears of it with the origin of the document that made it.
class ApplicationSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static inline const QByteArray scheme = QByteArrayLiteral("quorvane");

    // Before the web engine starts, once per process; later calls do nothing.
    static void registerScheme();
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;

    std::function<void(const QUrl& url, const QUrl& initiator)> requested;
};

} // namespace qv
