#pragma once

#include "platform/Activation.h"

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>
#include <sys/types.h>

class QObject;
class QUrl;

namespace qv {

// The dashboard window as its process last reported it. `visible` means on screen: shown and
// not miniaturised.
struct DashboardWindowState {
    bool visible = false;
    bool miniaturised = false;
    QString title;
    // Its native window; 0 before the window exists.
    quint64 windowId = 0;

    bool operator==(const DashboardWindowState&) const = default;
};

// The application's way to the dashboard window. The window and its web engine run in a
// process of their own, started the first time the dashboard is shown and ended once its
// page has been discarded, so nothing of the engine stays in the application. Main thread.
class Dashboard {
public:
    // Shows the dashboard, starting its process when needed; returns at once. `activation`:
    // the user's, handed on to the window's process; completed for a request made now.
    static void show(const Activation& activation = {});
    // Runs `callback` on the main thread once the chat page shows (starting the dashboard's
    // process when needed). A process that ends or stops answering first hands it to a new
    // one, once; when that one fails as well, the cannot-start alert's "Try Again" carries it.
    static void runOnChatPage(std::function<void()> callback);
    // Evaluates `script` in the dashboard's page, isolated from the page's own scripts;
    // `done` gets the result on the main thread (an invalid value when there is none, or
    // when the dashboard does not run).
    static void evaluateJavaScript(const QString& script,
                                   std::function<void(const QVariant&)> done);
    // Whether the dashboard's process runs.
    static bool isRunning();
    // The mirror of the dashboard's window, kept current by its process; the default state
    // (nothing shown) while no process runs.
    static DashboardWindowState windowState();
    // Whether a visible window whose title contains "Dashboard" is on screen: the dashboard's
    // own, as the mirror says, or one of the application's windows.
    static bool isWindowVisible();
    // Calls `changed` on the main thread whenever the mirror changes, until `context` goes.
    static void observeWindowState(QObject* context, std::function<void()> changed);
    // The quit path's first step: ends the dashboard's process, killed when it does not answer
    // at once or does not end within a few seconds, so nothing it does holds the quit up.
    static void stop();
    // Ends the dashboard's process while the application object still exists; call after
    // the event loop has ended.
    static void release();
    // The dashboard's executable, beside the application's in the bundle.
    static QString executablePath();
    // Tests: the effective user id the next processes are started for (the real one without).
    static void setEffectiveUidForTesting(std::optional<uid_t> uid);

    // The application's URL router (its delegate's handleURL), set by the application's
    // delegate; links the dashboard's pages open reach it through `routeURL`. Main thread.
    static void setURLRouter(std::function<void(const QUrl&)> router);
    // Without a router (the delegate is not the application's) the URL is dropped.
    static void routeURL(const QUrl& url);
};

} // namespace qv
