// Entry points the application resolves in this library beside the dashboard's own: the
// skill launcher's way to the chat page, and the release of the dashboard's helpers.
#include "dashboard/DashboardWindowController.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/SelfRepair.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <functional>

extern "C" Q_DECL_EXPORT void qvDashboardRunOnChatPage(std::function<void()>* callback) {
    qv::DashboardWindowController::shared().runOnChatPage(std::move(*callback));
}

extern "C" Q_DECL_EXPORT void
qvDashboardEvaluateJavaScript(const QString* script, std::function<void(const QVariant&)>* done) {
    QWebEnginePage* page = qv::DashboardWindowController::shared().webView()->page();
    // The page's own scripts cannot see or change what runs in the application's world.
    page->runJavaScript(*script, QWebEngineScript::ApplicationWorld,
                        [done = std::move(*done)](const QVariant& result) {
                            if (done)
                                done(result);
                        });
}

extern "C" Q_DECL_EXPORT void qvDashboardReleaseHelpers() {
    qv::MessageBoxPopover::releaseShared();
    qv::SelfRepair::releaseShared();
}
