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
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
}

} // namespace qv
