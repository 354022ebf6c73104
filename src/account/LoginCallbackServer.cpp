#include "account/LoginCallbackServer.h"

#include "account/AuthManager.h"
#include "account/CallbackRequest.h"
#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/HtmlText.h"
#include "platform/Log.h"
#include "platform/PortOwner.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv {

namespace {

constexpr const char* kTag = "LoginCallbackServer";
// Connections the kernel holds for the listener until it takes them.
constexpr int kBacklog = 64;
constexpr qint64 kDropLogIntervalMs = 10000;

QByteArray randomToken() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool equalTokens(const QByteArray& a, std::string_view b) {
    return callback::constantTimeEquals(std::string_view(a.constData(), a.size()), b);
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

// A listening socket on 127.0.0.1:port, non-blocking; the error text when it cannot be made.
struct Bound {
    int fd = -1;
    quint16 port = 0;
    QString error;
};

Bound bindLoopback(quint16 port) {
    Bound bound;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        bound.error = QString::fromLocal8Bit(std::strerror(errno));
        return bound;
    }
    // As any listener here: a port whose last connections wait in time-wait can be taken again.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kBacklog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        bound.error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return bound;
    }
    bound.fd = fd;
    bound.port = ntohs(address.sin_port);
    return bound;
}

std::optional<PortOwner::Endpoint> endpointOf(int fd, bool peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || address.sin_family != AF_INET)
        return std::nullopt;
    return PortOwner::Endpoint{QHostAddress(ntohl(address.sin_addr.s_addr)),
                               ntohs(address.sin_port)};
}

} // namespace

// The one-time states and start addresses, shared by the main thread (which opens pages and
// lets them expire) and the listener's thread (which uses them up).
struct LoginCallbackServer::Registry {
    struct Login {
        QByteArray state;
        QDeadlineTimer expiry;
    };
    struct Start {
        QByteArray id;
        QUrl target;
        QByteArray state; // of the login it opens; empty for other pages
        QDeadlineTimer expiry;
    };

    mutable std::mutex mutex;
    std::deque<Login> logins;
    std::deque<Start> starts;

    // A sign-in: the state is used up, and every other login opened meanwhile is forgotten
    // with its start address, so none of them can switch the account later.
    bool consumeState(std::string_view state) {
        const std::lock_guard lock(mutex);
        // Every pending state is compared, so the time taken does not say which one matched.
        bool matched = false;
        for (const Login& login : logins)
            matched = (equalTokens(login.state, state) && !login.expiry.hasExpired()) || matched;
        if (!matched)
            return false;
        logins.clear();
        std::erase_if(starts, [](const Start& start) { return !start.state.isEmpty(); });
        return true;
    }

    std::optional<QUrl> consumeStart(std::string_view id) {
        const std::lock_guard lock(mutex);
        auto match = starts.end();
        for (auto it = starts.begin(); it != starts.end(); ++it) {
            if (equalTokens(it->id, id) && !it->expiry.hasExpired())
                match = it;
        }
        if (match == starts.end())
            return std::nullopt;
        const QUrl target = match->target;
        starts.erase(match);
        return target;
    }

    // The time until the next expiry; none when nothing is pending.
    std::optional<qint64> dropExpired() {
        const std::lock_guard lock(mutex);
        std::erase_if(logins, [](const Login& login) { return login.expiry.hasExpired(); });
        std::erase_if(starts, [](const Start& start) { return start.expiry.hasExpired(); });
        std::optional<qint64> next;
        const auto consider = [&next](const QDeadlineTimer& expiry) {
            next = std::min(next.value_or(expiry.remainingTime()), expiry.remainingTime());
        };
        for (const Login& login : logins)
            consider(login.expiry);
        for (const Start& start : starts)
            consider(start.expiry);
        return next;
    }

    void clear() {
        const std::lock_guard lock(mutex);
        logins.clear();
        starts.clear();
    }
};

// Everything of the listener that runs on its thread: the listening socket's notifier, the
// owner check of each connection, the connections of the user and their requests.
class LoginCallbackServer::Worker {
public:
    Worker(LoginCallbackServer* owner, int fd, quint16 port, std::shared_ptr<Registry> registry)
        : owner_(owner), fd_(fd), port_(port), registry_(std::move(registry)) {}
    ~Worker() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // On the listener's thread, as it starts.
    void begin() {
        context_ = std::make_unique<QObject>();
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, context_.get());
        QObject::connect(notifier_, &QSocketNotifier::activated, context_.get(),
                         [this] { acceptSome(); });
    }

    // On the listener's thread, as it ends: every connection goes with its objects.
    void end() {
        context_.reset();
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    // A few connections per turn: whatever keeps arriving, the loop gets to the timers and the
    // requests of the connections it has let in.
    void acceptSome() {
        for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return; // nothing waiting (or a connection gone before its accept)
            admit(fd);
        }
    }

    void admit(int fd) {
        const auto local = endpointOf(fd, false);
        const auto peer = endpointOf(fd, true);
        // Seen from the peer, its own end is our peer address and its remote end is ours. An
        // owner that cannot be found (the peer closed already) is not the user.
        const std::optional<uid_t> owner =
            local && peer ? PortOwner::socketOwner(*peer, *local) : std::nullopt;
        if (!owner || *owner != ::geteuid()) {
            // Loopback is open to every user of the machine; another user's connection is
            // closed before a byte of it is read, and takes no slot from ours.
            ::close(fd);
            ++foreignDrops_;
            // A flood of them writes a line now and then, not one each.
            if (!sinceDropLogged_.isValid() || sinceDropLogged_.hasExpired(kDropLogIntervalMs)) {
                logLine(kTag, "已关闭其他用户的连接 (" + QString::number(foreignDrops_) + ")");
                sinceDropLogged_.start();
            }
            return;
        }
        int& open = openByUser_[*owner];
        if (open >= kMaxConnectionsPerUser) {
            ::close(fd);
            return;
        }
        auto* socket = new QTcpSocket(context_.get());
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            return;
        }
        ++open;
        const uid_t uid = *owner;
        QObject::connect(socket, &QObject::destroyed, context_.get(),
                         [this, uid] { --openByUser_[uid]; });
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket] { handleBytes(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The whole request must arrive within the time limit, from the accept on.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, socket, [socket] {
            // A connection a browser opened ahead of a request it may never send is closed
            // without an answer: a browser that sends on it at that moment then asks again on
            // a new one, instead of taking the time-out for the answer to its request.
            if (socket->property("buffer").toByteArray().isEmpty() &&
                socket->bytesAvailable() == 0) {
                socket->disconnectFromHost();
                QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
                return;
            }
            answer(socket, httpReply(400, "<h1>请求超时</h1>"));
        });
        timer->start(Clock::shared().deadlineMilliseconds(kRequestTimeoutSeconds));
        socket->setProperty("timer", QVariant::fromValue<QObject*>(timer));
        // Bytes may have come with the connection.
        if (socket->bytesAvailable() > 0)
            handleBytes(socket);
    }

    static void answer(QTcpSocket* socket, const QByteArray& reply) {
        socket->setProperty("answered", true);
        if (auto* timer = qobject_cast<QTimer*>(socket->property("timer").value<QObject*>()))
            timer->stop();
        socket->write(reply);
        socket->disconnectFromHost();
        // A peer that never reads its answer does not keep the connection.
        QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    }

    void handleBytes(QTcpSocket* socket) {
        if (socket->property("answered").toBool()) {
            socket->readAll();
            return;
        }
        QByteArray buffer = socket->property("buffer").toByteArray();
        buffer += socket->read(static_cast<qint64>(callback::kMaxRequestBytes) + 1 - buffer.size());
        socket->setProperty("buffer", buffer);
        callback::Parsed parsed = callback::parseHead(
            std::string_view(buffer.constData(), static_cast<std::size_t>(buffer.size())), port_);
        if (parsed.outcome == callback::Outcome::incomplete)
            return;

        if (parsed.outcome == callback::Outcome::accepted && parsed.isStart) {
            const std::optional<QUrl> target = registry_->consumeStart(parsed.startId);
            if (!target) {
                logLine(kTag, "拒绝起始地址请求");
                answer(socket, httpReply(400, "<h1>链接已失效</h1>"));
                return;
            }
            answer(socket, redirectReply(*target));
            return;
        }
        const bool stateMatches = parsed.outcome == callback::Outcome::accepted &&
                                  parsed.hasState && registry_->consumeState(parsed.state);
        const callback::Result result = callback::finish(std::move(parsed), stateMatches);
        // The success page's icon, which every browser asks for: nothing to log.
        if (result.refusal == callback::Refusal::favicon) {
            answer(socket, httpReply(404, {}));
            return;
        }
        if (result.outcome != callback::Outcome::accepted) {
            const bool keyMissing = result.refusal == callback::Refusal::missingKey;
            logLine(kTag,
                    "拒绝回调请求 (" + QString::number(static_cast<int>(result.refusal)) + ")");
            answer(socket, httpReply(400, keyMissing ? QByteArray("<h1>缺少 apikey 参数</h1>")
                                                     : QByteArray("<h1>无效的登录回调</h1>")));
            return;
        }
        logLine(kTag, "登录回调已接收");
        const QString username = QString::fromStdString(result.username);
        const QString key = QString::fromStdString(result.apiKey);
        LoginCallbackServer* owner = owner_;
        QMetaObject::invokeMethod(
            owner, [owner, username, key] { owner->signedIn(username, key); },
            Qt::QueuedConnection);
        answer(socket, httpReply(200, successPage(username)));
    }

    LoginCallbackServer* owner_;
    int fd_;
    quint16 port_;
    std::shared_ptr<Registry> registry_;
    std::unique_ptr<QObject> context_;
    QSocketNotifier* notifier_ = nullptr;
    std::map<uid_t, int> openByUser_;
    qint64 foreignDrops_ = 0;
    QElapsedTimer sinceDropLogged_;
};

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
    : hooks_(std::move(hooks)), port_(port), registry_(std::make_shared<Registry>()) {
    expiryTimer_.setSingleShot(true);
    expiryTimer_.setTimerType(Qt::PreciseTimer);
    connect(&expiryTimer_, &QTimer::timeout, this, [this] { scheduleExpiry(); });
}

LoginCallbackServer::~LoginCallbackServer() {
    stop();
}

void LoginCallbackServer::start() {
    if (thread_)
        return;
    const Bound bound = bindLoopback(port_);
    if (bound.fd < 0) {
        logLine(kTag, "创建失败: " + bound.error);
        return;
    }
    port_ = bound.port; // tests listen on a free port
    worker_ = std::make_unique<Worker>(this, bound.fd, port_, registry_);
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName("LoginCallbackServer");
    Worker* worker = worker_.get();
    // Both run on the listener's thread: the one emits as it starts, the other as it ends.
    connect(
        thread_.get(), &QThread::started, thread_.get(), [worker] { worker->begin(); },
        Qt::DirectConnection);
    connect(
        thread_.get(), &QThread::finished, thread_.get(), [worker] { worker->end(); },
        Qt::DirectConnection);
    thread_->start(QThread::LowPriority);
    logLine(kTag, "监听端口 " + QString::number(port_));
}

void LoginCallbackServer::stop() {
    // At quit: no login page or start address is left behind.
    registry_->clear();
    expiryTimer_.stop();
    if (!thread_)
        return;
    thread_->quit();
    thread_->wait();
    thread_.reset();
    worker_.reset();
}

std::size_t LoginCallbackServer::pendingLogins() const {
    const std::lock_guard lock(registry_->mutex);
    return registry_->logins.size();
}

QString LoginCallbackServer::startAddressPrefix() const {
    return "http://127.0.0.1:" + QString::number(port_) +
           QString::fromLatin1(callback::kStartPath.data(), callback::kStartPath.size());
}

QUrl LoginCallbackServer::loginPageURL(const QByteArray& state) const {
    const QString callback = "http://127.0.0.1:" + QString::number(port_) +
                             "/auth/callback?state=" + QString::fromLatin1(state);
    return QUrl::fromEncoded(Paths::loginPageURL(Paths::webBaseURL(), callback).toUtf8(),
                             QUrl::StrictMode);
}

std::optional<QUrl> LoginCallbackServer::addStart(const QUrl& target, const QByteArray& state) {
    const QString scheme = target.scheme();
    if (!target.isValid() || (scheme != "http" && scheme != "https"))
        return std::nullopt;
    const QByteArray id = randomToken();
    const int lifetimeMs = Clock::shared().timerMilliseconds(kStateLifetimeSeconds);
    {
        const std::lock_guard lock(registry_->mutex);
        const QDeadlineTimer expiry(lifetimeMs, Qt::PreciseTimer);
        if (!state.isEmpty()) {
            registry_->logins.push_back({state, expiry});
            while (registry_->logins.size() > kMaxPendingStates)
                registry_->logins.pop_front();
        }
        registry_->starts.push_back({id, target, state, expiry});
        while (registry_->starts.size() > kMaxStartAddresses)
            registry_->starts.pop_front();
    }
    if (!expiryTimer_.isActive())
        expiryTimer_.start(lifetimeMs);
    return QUrl(startAddressPrefix() + QString::fromLatin1(id));
}

void LoginCallbackServer::scheduleExpiry() {
    if (const std::optional<qint64> next = registry_->dropExpired())
        expiryTimer_.start(static_cast<int>(std::max<qint64>(1, *next)));
}

LoginCallbackServer::OpenOutcome LoginCallbackServer::openLoginPage() {
    // A listener that failed at launch (port taken) gets another chance; without one the
    // browser would be sent to a callback nobody answers.
    start();
    if (!isListening()) {
        logLine(kTag, "未在监听，不打开登录页面");
        return OpenOutcome::notListening;
    }
    const QByteArray state = randomToken();
    const std::optional<QUrl> address = addStart(loginPageURL(state), state);
    if (!address)
        logLine(kTag, "登录页面地址无效");
    else if (hooks_.openBrowser)
        hooks_.openBrowser(*address);
    return OpenOutcome::opened;
}

LoginCallbackServer::OpenOutcome LoginCallbackServer::openThroughStartAddress(const QUrl& target) {
    start();
    if (!isListening()) {
        logLine(kTag, "未在监听，不打开页面");
        return OpenOutcome::notListening;
    }
    const std::optional<QUrl> address = addStart(target, {});
    if (!address)
        logLine(kTag, "页面地址无效，不打开");
    else if (hooks_.openBrowser)
        hooks_.openBrowser(*address);
    return OpenOutcome::opened;
}

void openSecretPage(const QUrl& target) {
    if (LoginCallbackServer::shared().openThroughStartAddress(target) ==
        LoginCallbackServer::OpenOutcome::opened)
        return;
    openWithDefaultBrowser(target.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment));
}

void LoginCallbackServer::signedIn(const QString& username, const QString& apiKey) {
    if (hooks_.saveCredentials && !hooks_.saveCredentials(username, apiKey)) {
        logLine(kTag, "登录凭据被拒绝");
        return;
    }
    if (hooks_.trackLoginSuccess)
        hooks_.trackLoginSuccess(username, apiKey);
    if (hooks_.activateApplication)
        hooks_.activateApplication();
}

QByteArray LoginCallbackServer::redirectReply(const QUrl& target) {
    // Only the user's own browser gets here; the page's address, secret and all, goes in the
    // Location header and nowhere else (no cache, no referrer).
    return "HTTP/1.1 303 See Other\r\n"
           "Location: " +
           target.toEncoded() +
           "\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n"
           "\r\n";
}

QByteArray LoginCallbackServer::httpReply(int status, const QByteArray& body) {
    const QByteArray statusText = status == 200   ? "200 OK"
                                  : status == 404 ? "404 Not Found"
                                                  : "400 Bad Request";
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
