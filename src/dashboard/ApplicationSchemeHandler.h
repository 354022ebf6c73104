#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace qv {

// Makes the application's own scheme known to the web engine, so that navigations to it are
// put to the page's navigation policy like any other (an unknown scheme would go to the
// desktop's handler instead). Requests that still reach it, such as an image source, fail.
class ApplicationSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    static inline const QByteArray scheme = QByteArrayLiteral("quorvane");

    // Before the web engine starts, once per process; later calls do nothing.
    static void registerScheme();
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

} // namespace qv
