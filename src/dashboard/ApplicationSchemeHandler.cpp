#include "dashboard/ApplicationSchemeHandler.h"

#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace qv {

void ApplicationSchemeHandler::registerScheme() {
    static const bool registered = [] {
        QWebEngineUrlScheme::registerScheme(QWebEngineUrlScheme(scheme));
        return true;
    }();
    (void)registered;
}

void ApplicationSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    const QUrl initiator = job->initiator();
    // Aborted rather than failed: a navigation then ends without an error page and the page
    // stays where it is.
    job->fail(QWebEngineUrlRequestJob::RequestAborted);
    if (requested)
        requested(url, initiator);
}

} // namespace qv
