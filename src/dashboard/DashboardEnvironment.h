#pragma once

#include "platform/Observable.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <optional>

class QWidget;

namespace qv {

// What the dashboard reads and calls outside itself: the account's observable texts, the
// model list, the unread count, the usage events, the URL router and the panels other
// components open. The product takes the application's components; tests give their own.
// An empty action leaves its button without effect beyond its usage event.
struct DashboardEnvironment {
    Observable<QString>* balance = nullptr;
    Observable<QString>* todayUsed = nullptr;
    Observable<QString>* inviteUrl = nullptr;
    Observable<QStringList>* models = nullptr;
    Observable<QString>* selectedModel = nullptr;
    Observable<qint64>* unreadCount = nullptr;

    // The service's web site root, without a trailing slash.
    QString webBaseURL;
    std::function<std::optional<QString>()> apiKey;
    std::function<void(const QString& modelId)> selectModel;
    std::function<void(const QString& event, const QVariantMap& params)> track;
    // The application's URL router, for "quorvane" links.
    std::function<void(const QUrl&)> routeURL;
    // Pages that open outside the dashboard, in the browser.
    std::function<void(const QUrl&)> openExternal;
    // The same for a page whose address carries a secret (the recharge page with the key):
    // the application opens it without putting the address on a command line.
    std::function<void(const QUrl&)> openSecretPage;
    // Puts text on the clipboard; without it the dashboard's own process does, and the text
    // goes when that process ends.
    std::function<void(const QString&)> copyText;
    std::function<void(QWidget* anchor)> openChannelPanel;
    std::function<void(QWidget* anchor)> openMessageBox;
    std::function<void()> triggerSelfRepair;

    static DashboardEnvironment production();
};

} // namespace qv
