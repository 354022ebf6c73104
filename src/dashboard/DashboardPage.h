#pragma once

#include <QWebEnginePage>

namespace qv {

// The dashboard's page: the control interface gets no JavaScript alert, confirm or prompt
// dialogs; they answer as a dismissed dialog would.
class DashboardPage : public QWebEnginePage {
    Q_OBJECT
public:
    DashboardPage(QWebEngineProfile* profile, QObject* parent);

protected:
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg,
                          const QString& defaultValue, QString* result) override;
};

} // namespace qv
