#pragma once

#include <QWebEnginePage>
#include <functional>

namespace qv {

// The dashboard's page: the control interface gets no JavaScript alert, confirm or prompt
// dialogs; they answer as a dismissed dialog would. Every navigation is put to
// `navigationPolicy` (when set), which answers whether it may go on.
class DashboardPage : public QWebEnginePage {
    Q_OBJECT
public:
    DashboardPage(QWebEngineProfile* profile, QObject* parent);

    std::function<bool(const QUrl& url, bool isMainFrame)> navigationPolicy;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg,
                          const QString& defaultValue, QString* result) override;
};

} // namespace qv
