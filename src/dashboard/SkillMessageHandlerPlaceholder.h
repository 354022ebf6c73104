#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QVariant>

namespace qv {

class DashboardWindowController;

// A script message as the page posts it: the handler's name, its body, and the address of
// the document that sent it (read in the application's own script world, which the page's
// scripts cannot reach).
struct ScriptMessage {
    QString name;
    QVariant body;
    QUrl frameURL;
};

// The object the dashboard's pages reach through the web channel. It holds the dashboard
// controller only weakly and hands every message on to it.
class SkillMessageHandlerPlaceholder : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList handlerNames READ handlerNames CONSTANT)
public:
    static QStringList handlerNames();

    QPointer<DashboardWindowController> target;

    // Called by the page's script.
    Q_INVOKABLE void postMessage(const QString& name, const QVariant& body,
                                 const QString& frameURL);
    void forward(const ScriptMessage& message);
};

} // namespace qv
