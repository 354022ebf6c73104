/*
 * Keeps a list of messages, an unread count and a loading flag in observable values, filled from a
 * paged HTTP endpoint for as long as an API key is set. A key change drives it: a key starts an
 * immediate count fetch and a repeating timer, and losing the key stops the timer and empties the
 * values. Requests are built in one place, which yields none without a usable key, and both list
 * fetches decode their replies through one helper. Marking messages as read edits the held list
 * and count directly instead of fetching them again.
 */
#include "account/MessageService.h"

#include "account/AuthManager.h"
#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/ReplyLimit.h"
#include "updates/VersionChecker.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QPointer>
#include <QUrl>
#include <set>

namespace qv {

namespace {

constexpr const char* kTag = "MessageService";
constexpr double kPollSeconds = 60.0;
constexpr int kRequestTimeoutMs = 60'000;

// The time-out bounds the whole request, however slowly its reply arrives.
QNetworkReply* withDeadline(QNetworkReply* reply) {
    abortUnlessFinishedWithin(reply, kRequestTimeoutMs);
    return reply;
}

// The page a list reply holds, or none (logged) when it is cut off or does not decode.
std::optional<MessageListResponse> pageOf(QNetworkReply* reply) {
    // Checked before the body is taken, so a cut-off reply is never parsed as if it were whole.
    if (ReplyLimit::exceeded(reply))
        return std::nullopt;
    auto response = MessageListResponse::fromJson(ReplyLimit::takeBody(reply));
    // Only a reply that arrived without a network error is logged here; a failed request gives no
    // page silently.
    if (!response && reply->error() == QNetworkReply::NoError)
        logLine(kTag, "unusable reply from " + reply->url().path() + "; kept what was shown");
    return response;
}

} // namespace

MessageService& MessageService::shared() {
    // Owned by the application object, which outlives every user of the service. The
    // dashboard's first build makes it, so it is connected to the update checker here.
    static MessageService* const instance = [] {
        auto* service = new MessageService(AuthManager::shared().apiKey, Paths::apiBaseURL(), qApp);
        service->setUpdateCheck([] { VersionChecker::shared().checkForUpdates(); });
        return service;
    }();
    return *instance;
}

MessageService::MessageService(Observable<std::optional<QString>>& apiKey, QString baseURL,
                               QObject* parent)
    : QObject(parent), apiKey_(apiKey), baseURL_(std::move(baseURL)) {
    pollTimer_.setTimerType(Qt::CoarseTimer);
    connect(&pollTimer_, &QTimer::timeout, this, [this] { fetchUnreadCount(); });
    apiKeyToken_ =
        apiKey_.subscribe([this](const std::optional<QString>& key) { onApiKeyChange(key); }, this);
}

MessageService::~MessageService() {
    // The subscribed callback captures `this`, so it must be gone before the object is. `apiKey_`
    // is a reference and has to outlive the service.
    apiKey_.unsubscribe(apiKeyToken_);
}

void MessageService::setUpdateCheck(std::function<void()> checkForUpdates) {
    checkForUpdates_ = std::move(checkForUpdates);
}

void MessageService::onApiKeyChange(const std::optional<QString>& key) {
    if (key) {
        // The timer first fires a full interval after it starts, so the count is fetched now.
        // Replacing one key with another also restarts the interval.
        fetchUnreadCount();
        startPolling();
        return;
    }
    pollTimer_.stop();
    unreadCount.set(0);
    messages.set({});
}

void MessageService::startPolling() {
    pollTimer_.start(Clock::shared().timerMilliseconds(kPollSeconds));
}

std::optional<QNetworkRequest> MessageService::request(const QString& pathAndQuery) const {
    const auto key = apiKey_.get();
    if (!key || key->isEmpty())
        return std::nullopt;
    const QUrl url(baseURL_ + pathAndQuery, QUrl::StrictMode);
    // `isValid` alone is not enough: with an empty base URL, "/message/list" is still a valid
    // relative URL, but has no scheme or host to connect to.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return std::nullopt;
    QNetworkRequest request(url);
    if (!applyHeaders(request, {{"Authorization", "Bearer " + key->toUtf8()}}, "MessageService"))
        return std::nullopt;
    ReplyLimit::prepare(request);
    return request;
}

void MessageService::fetchUnreadCount() {
    // One message per page is enough, as only the reply's unread count is used.
    const auto unreadRequest = request("/message/list?page=1&pageSize=1");
    if (!unreadRequest)
        return;
    QNetworkReply* reply = withDeadline(network_.get(*unreadRequest));
    ReplyLimit::apply(reply, ReplyLimit::messagePage, kTag);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // Deferred, because the reply is still emitting `finished` while this runs.
        reply->deleteLater();
        if (const auto response = pageOf(reply))
            unreadCount.set(response->unreadCount);
    });
}

void MessageService::fetchMessages(int page, int pageSize, Completion completion) {
    const auto listRequest = request("/message/list?page=" + QString::number(page) +
                                     "&pageSize=" + QString::number(pageSize));
    // Without a request, `isLoading` stays as it was and `completion` is not called.
    if (!listRequest)
        return;
    isLoading.set(true);
    QNetworkReply* reply = withDeadline(network_.get(*listRequest));
    ReplyLimit::apply(reply, ReplyLimit::messagePage, kTag);
    connect(reply, &QNetworkReply::finished, this, [this, reply, completion] {
        reply->deleteLater();
        auto response = pageOf(reply);
        if (!response) {
            isLoading.set(false);
            if (completion)
                completion();
            return;
        }
        applyMessageList(std::move(*response), completion);
    });
}

void MessageService::applyMessageList(MessageListResponse response, const Completion& completion) {
    // Copied before the move below empties `response.list`; the update scan at the end still needs
    // it, whatever `completion` does to `messages`.
    const std::vector<AppMessage> list = response.list;
    messages.set(std::move(response.list));
    unreadCount.set(response.unreadCount);
    isLoading.set(false);
    if (completion)
        completion();
    for (const AppMessage& message : list) {
        if (message.type == "update" && !message.isRead) {
            if (checkForUpdates_)
                checkForUpdates_();
            // One unread update message is enough: a list with three of them still asks for a
            // single check.
            break;
        }
    }
}

void MessageService::markRead(const std::vector<qint64>& ids, Completion completion) {
    auto readRequest = request("/message/read");
    if (!readRequest)
        return;
    readRequest->setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    nlohmann::json body = nlohmann::json::object();
    // Ids 3 and 5 give {"ids":[3,5]}; no ids give {}, which `applyReadState` treats as every held
    // message.
    if (!ids.empty())
        body["ids"] = ids;
    QNetworkReply* reply =
        withDeadline(network_.post(*readRequest, QByteArray::fromStdString(body.dump())));
    // The answer is not read; it need not be held either.
    ReplyLimit::apply(reply, ReplyLimit::smallJson, kTag);
    connect(reply, &QNetworkReply::finished, this, [this, reply, ids, completion] {
        reply->deleteLater();
        applyReadState(ids, completion);
    });
}

void MessageService::applyReadState(const std::vector<qint64>& ids, const Completion& completion) {
    std::vector<AppMessage> list = messages.get();
    if (ids.empty()) {
        for (AppMessage& message : list)
            message.isRead = true;
        messages.set(std::move(list));
        unreadCount.set(0);
    } else {
        // A set, so a repeated id lowers the count once: with 5 unread, ids 7, 7, 9 leave 3.
        const std::set<qint64> distinct(ids.begin(), ids.end());
        for (AppMessage& message : list)
            if (distinct.contains(message.id))
                message.isRead = true;
        messages.set(std::move(list));
        // The size is cast to a signed type so the difference can go below zero and be clamped: 1
        // unread less 2 ids is -1, stored as 0.
        unreadCount.set(
            std::max<qint64>(0, unreadCount.get() - static_cast<qint64>(distinct.size())));
    }
    if (completion)
        completion();
}

} // namespace qv
