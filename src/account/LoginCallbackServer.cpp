#include "account/LoginCallbackServer.h"

#include "account/AuthManager.h"
#include "account/CallbackRequest.h"
#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HtmlText.h"
#include "platform/Log.h"
#include "platform/PortOwner.h"
#include "platform/PrivatePage.h"

#include <QApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kTag = "LoginCallbackServer";

QByteArray randomState() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

void activateApplication() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
            return;
        }
    }
}

} // namespace

LoginCallbackServer& LoginCallbackServer::shared() {
    static LoginCallbackServer* const server = [] {
        Hooks hooks;
        hooks.saveCredentials = [](const QString& username, const QString& key) {
            return AuthManager::shared().saveCredentials(username, key);
        };
        hooks.activateApplication = [] { activateApplication(); };
        hooks.openBrowser = [](const QUrl& url) { openWithDefaultBrowser(url); };
        return new LoginCallbackServer(std::move(hooks), Paths::callbackPort);
    }();
    return *server;
}

LoginCallbackServer::LoginCallbackServer(Hooks hooks, quint16 port)
    : hooks_(std::move(hooks)), port_(port) {
    expiryTimer_.setSingleShot(true);
    expiryTimer_.setTimerType(Qt::PreciseTimer);
    connect(&expiryTimer_, &QTimer::timeout, this, [this] { dropExpiredLogins(); });
}

LoginCallbackServer::~LoginCallbackServer() = default;

void LoginCallbackServer::start() {
    if (listener_)
        return;
    auto listener = std::make_unique<QTcpServer>();
    if (!listener->listen(QHostAddress::LocalHost, port_)) {
        logLine(kTag, "创建失败: " + listener->errorString());
        return;
    }
    port_ = listener->serverPort(); // tests listen on a free port
    listener->setMaxPendingConnections(kMaxConnections);
    connect(listener.get(), &QTcpServer::newConnection, this, [this] {
        while (listener_ && listener_->hasPendingConnections())
            handleConnection(listener_->nextPendingConnection());
    });
    listener_ = std::move(listener);
    logLine(kTag, "监听端口 " + QString::number(port_));
}

void LoginCallbackServer::stop() {
    // At quit: no login page is left behind.
    forgetPendingLogins();
    if (!listener_)
        return;
    listener_->close();
    listener_.reset();
}

bool LoginCallbackServer::isListening() const {
    return listener_ && listener_->isListening();
}

QUrl LoginCallbackServer::loginPageURL(const QByteArray& state) const {
    const QString callback = "http://127.0.0.1:" + QString::number(port_) +
                             "/auth/callback?state=" + QString::fromLatin1(state);
    return QUrl::fromEncoded(Paths::loginPageURL(Paths::webBaseURL(), callback).toUtf8(),
                             QUrl::StrictMode);
}

LoginCallbackServer::OpenOutcome LoginCallbackServer::openLoginPage() {
    // A listener that failed at launch (port taken) gets another chance; without one the
    // browser would be sent to a callback nobody answers.
    start();
    if (!isListening()) {
        logLine(kTag, "未在监听，不打开登录页面");
        return OpenOutcome::notListening;
    }
    const QByteArray state = randomState();
    std::unique_ptr<PrivatePage> page = PrivatePage::create(loginPageURL(state));
    if (!page) {
        logLine(kTag, "无法写入登录页面");
        return OpenOutcome::pageUnavailable;
    }
    const QUrl address = page->fileURL();
    const int lifetimeMs = Clock::shared().timerMilliseconds(kStateLifetimeSeconds);
    pending_.push_back({state, QDeadlineTimer(lifetimeMs, Qt::PreciseTimer), std::move(page)});
    while (pending_.size() > kMaxPendingStates)
        pending_.pop_front();
    if (!expiryTimer_.isActive())
        expiryTimer_.start(lifetimeMs);
    if (hooks_.openBrowser)
        hooks_.openBrowser(address);
    return OpenOutcome::opened;
}

void LoginCallbackServer::dropExpiredLogins() {
    std::erase_if(pending_, [](const PendingLogin& login) { return login.expiry.hasExpired(); });
    if (pending_.empty())
        return;
    // The oldest left is the next to expire.
    expiryTimer_.start(std::max<qint64>(1, pending_.front().expiry.remainingTime()));
}

void LoginCallbackServer::forgetPendingLogins() {
    pending_.clear();
    expiryTimer_.stop();
}

bool LoginCallbackServer::consumeState(std::string_view state) {
    // Every pending state is compared, so the time taken does not say which one matched.
    auto match = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        const bool equal = callback::constantTimeEquals(
            std::string_view(it->state.constData(), it->state.size()), state);
        if (equal && !it->expiry.hasExpired())
            match = it;
    }
    if (match == pending_.end())
        return false;
    pending_.erase(match);
    return true;
}

bool LoginCallbackServer::isOwnUsersConnection(const QTcpSocket& socket) const {
    // Seen from the peer, its own end is our peer address and its remote end is ours.
    const auto owner = PortOwner::socketOwner({socket.peerAddress(), socket.peerPort()},
                                              {socket.localAddress(), socket.localPort()});
    return owner && *owner == ::geteuid();
}

void LoginCallbackServer::handleConnection(QTcpSocket* socket) {
    if (socket == nullptr)
        return;
    // Loopback is open to every user of the machine; another user's connection is closed
    // before a byte of it is read, and takes no slot from ours.
    if (!isOwnUsersConnection(*socket)) {
        if (foreignDrops_++ % 100 == 0)
            logLine(kTag, "已关闭其他用户的连接 (" + QString::number(foreignDrops_) + ")");
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (connections_ >= kMaxConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++connections_;
    QPointer<LoginCallbackServer> self(this);
    connect(socket, &QObject::destroyed, this, [self] {
        if (self)
            --self->connections_;
    });
    socket->setProperty("buffer", QByteArray());
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleBytes(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A request must be complete within the time limit; an idle connection is dropped.
    auto* timer = new QTimer(socket);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, socket, [socket] {
        socket->write(httpReply(400, "<h1>请求超时</h1>"));
        socket->disconnectFromHost();
        QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
    });
    timer->start(Clock::shared().timerMilliseconds(kIdleTimeoutSeconds));
    socket->setProperty("timer", QVariant::fromValue<QObject*>(timer));
}

void LoginCallbackServer::handleBytes(QTcpSocket* socket) {
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray();
    buffer += socket->read(static_cast<qint64>(callback::kMaxRequestBytes) + 1 - buffer.size());
    socket->setProperty("buffer", buffer);
    const auto result = callback::parseRequest(
        std::string_view(buffer.constData(), static_cast<std::size_t>(buffer.size())), port_,
        [this](std::string_view state) { return consumeState(state); });
    if (result.outcome == callback::Outcome::incomplete)
        return;

    auto answer = [socket](const QByteArray& reply) {
        socket->setProperty("answered", true);
        if (auto* timer = qobject_cast<QTimer*>(socket->property("timer").value<QObject*>()))
            timer->stop();
        socket->write(reply);
        socket->disconnectFromHost();
        // A peer that never reads its answer does not keep the connection.
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    };
    const QString username = QString::fromStdString(result.username);
    const QString key = QString::fromStdString(result.apiKey);
    if (result.outcome == callback::Outcome::refused ||
        (hooks_.saveCredentials && !hooks_.saveCredentials(username, key))) {
        const bool keyMissing = result.refusal == callback::Refusal::missingKey;
        logLine(kTag, "拒绝回调请求 (" + QString::number(static_cast<int>(result.refusal)) + ")");
        answer(httpReply(400, keyMissing ? QByteArray("<h1>缺少 apikey 参数</h1>")
                                         : QByteArray("<h1>无效的登录回调</h1>")));
        return;
    }
    logLine(kTag, "登录回调已接收");
    // The sign-in is done: the pages of every other login opened meanwhile are dropped, so
    // none of their states can switch the account later.
    forgetPendingLogins();
    if (hooks_.trackLoginSuccess)
        hooks_.trackLoginSuccess(username, key);
    answer(httpReply(200, successPage(username)));
    if (hooks_.activateApplication)
        dispatch::onMain(hooks_.activateApplication);
}

QByteArray LoginCallbackServer::httpReply(int status, const QByteArray& body) {
    const QByteArray statusText = status == 200 ? "200 OK" : "400 Bad Request";
    return "HTTP/1.1 " + statusText +
           "\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

QByteArray LoginCallbackServer::successPage(const QString& username) {
    const QString page = QStringLiteral(R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>登录成功</title>
<style>
  html, body { margin: 0; height: 100%; }
  body { background: #f5f5f7; font-family: -apple-system, sans-serif; display: flex;
         align-items: center; justify-content: center; min-height: 100vh; }
  .card { background: #fff; border-radius: 16px; padding: 40px 48px; text-align: center;
          box-shadow: 0 4px 20px rgba(0,0,0,.1); }
  .icon { font-size: 48px; }
  h1 { color: #1d1d1f; margin: 0 0 8px; }
  p.lead { color: #6e6e73; margin: 0 0 16px; }
  .countdown { font-size: 13px; color: #aaa; }
  #n { font-weight: 600; color: #555; }
</style>
</head>
<body>
<div class="card">
  <div class="icon">✅</div>
  <h1>欢迎，%1！</h1>
  <p class="lead">登录成功，正在返回 Quorvane...</p>
  <p id="tip" class="countdown"><span id="n">10</span> 秒后可关闭此页面</p>
</div>
<script>
  var left = 10;
  var timer = setInterval(function () {
    left -= 1;
    if (left > 0) {
      document.getElementById("n").textContent = String(left);
      return;
    }
    clearInterval(timer);
    var tip = document.getElementById("tip");
    tip.textContent = "✅ 可以关闭此页面了";
    tip.style.color = "#34c759";
    tip.style.fontWeight = "600";
    window.close();
  }, 1000);
</script>
</body>
</html>
)")
                             .arg(htmlEscaped(username));
    return page.toUtf8();
}

} // namespace qv
