/*
 * Lets an optional callback decide on navigations and silences the page's JavaScript dialogs.
 */
#include "dashboard/DashboardPage.h"

namespace qv {

DashboardPage::DashboardPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent) {}

bool DashboardPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    // With no policy set, the navigation is accepted.
    return !navigationPolicy || navigationPolicy(url, isMainFrame);
}

void DashboardPage::javaScriptAlert(const QUrl&, const QString&) {}

bool DashboardPage::javaScriptConfirm(const QUrl&, const QString&) {
    return false;
}

// False means cancelled, so the result string stays unwritten.
bool DashboardPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) {
    return false;
}

} // namespace qv
