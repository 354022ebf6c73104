#pragma once

#include "account/AppMessage.h"
#include "platform/Observable.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// The application's client of the service's inbox: keeps the unread count current by a poll
// once a minute while an API key is set, fetches a page of messages, marks messages read,
// and lets an unread update announcement start an update check. Main thread only.
class MessageService : public QObject {
    Q_OBJECT
public:
    using Completion = std::function<void()>;

    static MessageService& shared();
    // `apiKey` must outlive the service.
    MessageService(Observable<std::optional<QString>>& apiKey, QString baseURL,
                   QObject* parent = nullptr);
    ~MessageService() override;

    Observable<qint64> unreadCount{0};
    Observable<std::vector<AppMessage>> messages;
    Observable<bool> isLoading{false};

    void fetchMessages(int page, int pageSize, Completion completion = {});
    // No ids: every message.
    void markRead(const std::vector<qint64>& ids, Completion completion = {});
    void fetchUnreadCount();

    // The update check an unread update announcement starts.
    void setUpdateCheck(std::function<void()> checkForUpdates);
    bool isPolling() const { return pollTimer_.isActive(); }

private:
    void onApiKeyChange(const std::optional<QString>& key);
    void startPolling();
    std::optional<QNetworkRequest> request(const QString& pathAndQuery) const;
    void applyMessageList(MessageListResponse response, const Completion& completion);
    void applyReadState(const std::vector<qint64>& ids, const Completion& completion);

    Observable<std::optional<QString>>& apiKey_;
    QString baseURL_;
    QNetworkAccessManager network_;
    QTimer pollTimer_;
    std::function<void()> checkForUpdates_;
    Observable<std::optional<QString>>::Token apiKeyToken_ = 0;
};

} // namespace qv
