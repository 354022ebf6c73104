#include "app/AppDelegate.h"

#include "platform/Log.h"

#include <QApplication>

namespace qv {

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
    logLine("AppDelegate", "applicationDidFinishLaunching");
}

void AppDelegate::openURLs(const QList<QUrl>& urls) {
    for (const QUrl& url : urls)
        handleURL(url);
}

void AppDelegate::handleURL(const QUrl& url) {
    logLine("AppDelegate", "handleURL: " + url.scheme() + "://" + url.host());
}

bool AppDelegate::applicationShouldHandleReopen() { return true; }

void AppDelegate::terminate() {
    shutdownServices();
    QApplication::exit(0);
}

void AppDelegate::shutdownServices() {
    if (shutDown_)
        return;
    shutDown_ = true;
    logLine("AppDelegate", "shutdownServices");
}

} // namespace qv
