#pragma once

#include <QString>
#include <QVariant>
#include <functional>

class QUrl;
class QWidget;

namespace qv {

// The application's way to the dashboard window, whose library (and web engine) is loaded
// the first time the dashboard is shown.
class Dashboard {
public:
    // Shows the dashboard; main thread; returns at once.
    static void show();
    // Runs `callback` on the main thread once the chat page shows; loads the dashboard's
    // library when needed (the caller has shown the dashboard).
    static void runOnChatPage(std::function<void()> callback);
    // Evaluates `script` in the dashboard's page, isolated from the page's own scripts;
    // `done` gets the result on the main thread (an invalid value when there is none).
    static void evaluateJavaScript(const QString& script,
                                   std::function<void(const QVariant&)> done);
    // The dashboard's window, or nullptr while it has never been shown.
    static QWidget* window();
    // Tears the dashboard down while the application object still exists; call after the
    // event loop has ended.
    static void release();
    static QString libraryPath();

    // The application's URL router (its delegate's handleURL), set by the application's
    // delegate; links the dashboard's pages open reach it through `routeURL`. Main thread.
    static void setURLRouter(std::function<void(const QUrl&)> router);
    // Without a router (the delegate is not the application's) the URL is dropped.
    static void routeURL(const QUrl& url);
};

} // namespace qv
