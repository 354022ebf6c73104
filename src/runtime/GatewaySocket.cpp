/*
 * Blocking JSON-over-WebSocket client for a gateway on 127.0.0.1. open() only starts the
 * connection; its handlers queue frames in frames_ or record the first cause of failure in
 * brokenKind_ and brokenReason_. Both sending and receiving wait in waitUntil(), which runs a
 * nested event loop so that those handlers can fire on the calling thread. A request goes through
 * send(), which checks who holds the port before any text leaves, and then waitForResponse(),
 * which takes frames until the id matches. Failures are copied into error_ by fail(), and close()
 * or cancel() ends the connection for good.
 */
#include "runtime/GatewaySocket.h"

#include "platform/CancelToken.h"
#include "platform/Log.h"
#include "platform/PortOwner.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkRequest>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>
#include <cmath>

namespace qv {

namespace {

constexpr quint64 kMaxIncomingMessageBytes = 16 * 1024 * 1024;
constexpr int kCloseWaitMs = 1000;

std::optional<nlohmann::json> parseJSON(const QByteArray& bytes) {
    // With exceptions off, bad input gives a discarded value, which becomes nullopt. The JSON text
    // null is a real value and is kept, so the two stay distinct.
    nlohmann::json value =
        nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace

GatewayClientIdentity GatewayClientIdentity::guardianRepair() {
    // The order follows the struct's fields: id, version, platform, mode.
    return {"vantorix-macos", "quorvane-guardian", "macOS", "webchat"};
}

GatewayClientIdentity GatewayClientIdentity::appOnMain() {
    return {"vantorix-control-ui", "quorvane-app", "macOS", "webchat"};
}

GatewaySocket::GatewaySocket(int port) : port_(port) {}

GatewaySocket::~GatewaySocket() {
    // After close() the socket is already gone and this does nothing; otherwise the connection is
    // dropped without a close frame.
    cancel();
}

QUrl GatewaySocket::url(int port) {
    // Ports 1 to 65535 pass; 0 and 65536 give an empty QUrl, which open() reports as
    // invalidAddress.
    if (port <= 0 || port > 65535)
        return {};
    return QUrl("ws://127.0.0.1:" + QString::number(port));
}

QString GatewaySocket::newRequestId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

nlohmann::json GatewaySocket::envelope(const QString& id, const QString& method,
                                       const nlohmann::json& params) {
    // Params that are not an object, null included, are sent as {}, so the field is present in
    // every request.
    return {{"type", "req"},
            {"id", id.toStdString()},
            {"method", method.toStdString()},
            {"params", params.is_object() ? params : nlohmann::json::object()}};
}

nlohmann::json GatewaySocket::connectParams(const GatewayClientIdentity& client,
                                            const QString& token) {
    // The braces decide the JSON shape: a list made only of string-keyed pairs becomes an object,
    // any other list an array. So "scopes" is a one-element array, while "auth" needs its double
    // braces to be an object and not the array of "token" and its value.
    return {{"minProtocol", 3},
            {"maxProtocol", 3},
            {"client",
             {{"id", client.id.toStdString()},
              {"version", client.version.toStdString()},
              {"platform", client.platform.toStdString()},
              {"mode", client.mode.toStdString()}}},
            {"role", "operator"},
            {"scopes", {"operator.admin"}},
            {"auth", {{"token", token.toStdString()}}}};
}

// True means only that the opening has begun. Neither connected_, broken_, peerIsUsers_ nor
// frames_ is reset here, so an object serves a single connection.
bool GatewaySocket::open(double openTimeoutSeconds) {
    const QUrl address = url(port_);
    if (!address.isValid()) {
        fail(GatewaySocketError::Kind::invalidAddress, "invalid gateway address");
        return false;
    }
    const QString origin = "http://127.0.0.1:" + QString::number(port_);
    socket_ = std::make_unique<QWebSocket>(origin);
    socket_->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
    QWebSocket* const socket = socket_.get();
    // waiting_ is null outside a wait, for instance when abort() in cancel() makes the socket
    // signal with no loop running.
    auto wake = [this] {
        if (waiting_ != nullptr)
            waiting_->quit();
    };
    // The clock starts here and not at the first send: after open(60), a send 10 seconds later
    // waits at most 50 more for the connection.
    openDeadline_ = QDeadlineTimer(static_cast<qint64>(std::llround(openTimeoutSeconds * 1000.0)));
    // The socket is the context object of these connections, so they end with it. The handlers
    // only note state and wake the waiter; destroying the socket is left to code that runs after
    // the loop has returned.
    QObject::connect(socket, &QWebSocket::connected, socket, [this, wake] {
        connected_ = true;
        wake();
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this, wake](const QString& text) {
                         // Text that is not JSON is queued too, as a frame without a value, so
                         // receiveJSONMessage() returns it and the caller decides whether to skip
                         // it.
                         frames_.push_back({parseJSON(text.toUtf8())});
                         wake();
                     });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [this, wake](const QByteArray& bytes) {
                         frames_.push_back({parseJSON(bytes)});
                         wake();
                     });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket, wake] {
        // A disconnect before connected_ is set means that the opening failed (network); after it,
        // that the peer ended the exchange (closed). The first cause is kept, so a disconnect that
        // follows an error does not replace its reason.
        if (!broken_ && !connected_) {
            broken_ = true;
            brokenKind_ = GatewaySocketError::Kind::network;
            brokenReason_ = socket->errorString().isEmpty()
                                ? QStringLiteral("the connection could not be opened")
                                : socket->errorString();
        } else if (!broken_) {
            broken_ = true;
            brokenKind_ = GatewaySocketError::Kind::closed;
            brokenReason_ = socket->closeReason().isEmpty()
                                ? QStringLiteral("the gateway closed the connection")
                                : "the gateway closed the connection: " + socket->closeReason();
        }
        wake();
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error),
                     socket, [this, socket, wake](QAbstractSocket::SocketError) {
                         if (!broken_) {
                             broken_ = true;
                             brokenKind_ = GatewaySocketError::Kind::network;
                             brokenReason_ = socket->errorString();
                         }
                         wake();
                     });
    QNetworkRequest request(address);
    request.setTransferTimeout(static_cast<int>(std::llround(openTimeoutSeconds * 1000.0)));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::PreferNetwork);
    socket_->open(request);
    return true;
}

void GatewaySocket::setCancelToken(std::shared_ptr<CancelToken> token) {
    cancelToken_ = std::move(token);
}

// True means that the wait is over, not that it succeeded: it also covers a broken or cancelled
// connection, so callers must look at broken_ or frames_ afterwards.
bool GatewaySocket::waitUntil(const std::function<bool()>& done, const QDeadlineTimer& deadline) {
    while (!done() && !broken_) {
        if (cancelToken_ && cancelToken_->isCancelled()) {
            // cancel() comes first because it may leave a kind and reason of its own; the two
            // lines after it then make the cancellation the recorded cause.
            cancel();
            brokenKind_ = GatewaySocketError::Kind::cancelled;
            brokenReason_ = QStringLiteral("cancelled");
            return true;
        }
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(left));
        // The loop lives for one pass only. Both pointers to it are cleared right after exec(),
        // before it is destroyed, or a later wake would reach a dead loop.
        waiting_ = &loop;
        if (cancelToken_)
            cancelToken_->setWaitingLoop(&loop);
        loop.exec();
        if (cancelToken_)
            cancelToken_->setWaitingLoop(nullptr);
        waiting_ = nullptr;
    }
    return true;
}

bool GatewaySocket::waitForFrame(int timeoutMs) {
    // A negative timeout counts as 0, since QDeadlineTimer takes -1 as never expiring.
    return waitUntil([this] { return !frames_.empty(); }, QDeadlineTimer(std::max(timeoutMs, 0)));
}

std::optional<GatewayFrame> GatewaySocket::receiveJSONMessage(int timeoutMs) {
    if (!socket_) {
        fail(GatewaySocketError::Kind::closed, "the connection is not open");
        return std::nullopt;
    }
    if (!waitForFrame(timeoutMs)) {
        fail(GatewaySocketError::Kind::timedOut, "The request timed out.");
        return std::nullopt;
    }
    // The queue is looked at before the broken state, so a reply that arrived just ahead of the
    // peer's close is still delivered. Only an empty queue turns the break into an error.
    if (frames_.empty()) {
        fail(brokenKind_, brokenReason_);
        return std::nullopt;
    }
    GatewayFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

std::optional<QString> GatewaySocket::send(const QString& method, const nlohmann::json& params) {
    // Tested before the broken state, so that a cancelled token is reported as cancelled even when
    // the socket is already gone.
    if (cancelToken_ && cancelToken_->isCancelled()) {
        cancel();
        fail(GatewaySocketError::Kind::cancelled, "cancelled");
        return std::nullopt;
    }
    if (!socket_ || broken_) {
        fail(broken_ ? brokenKind_ : GatewaySocketError::Kind::closed,
             broken_ ? brokenReason_ : QStringLiteral("the connection is not open"));
        return std::nullopt;
    }
    const QString id = newRequestId();
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8. Serialising before the wait lets such a
        // request fail at once.
        text = envelope(id, method, params).dump();
    } catch (const nlohmann::json::exception&) {
        fail(GatewaySocketError::Kind::unserialisable, "the request cannot be serialised");
        return std::nullopt;
    }
    // The socket drops what is sent before its opening has completed.
    if (!connected_ && !waitUntil([this] { return connected_; }, openDeadline_)) {
        fail(GatewaySocketError::Kind::timedOut, "The request timed out.");
        return std::nullopt;
    }
    // The wait above also ends on a break or a cancel, so connected_ may still be false here.
    if (broken_) {
        fail(brokenKind_, brokenReason_);
        return std::nullopt;
    }
    // This must follow the opening, because the check needs the local port of the established
    // connection.
    if (!peerIsUsers())
        return std::nullopt;
    socket_->sendTextMessage(QString::fromStdString(text));
    return id;
}

bool GatewaySocket::peerIsUsers() {
    // The answer holds for this one connection, so the lookup is made for the first request and
    // remembered.
    if (peerIsUsers_)
        return true;
    // Loopback is every user's: whoever took the port while the gateway was away accepts
    // our connection as readily as the gateway would.
    const PortOwner::Holder holder =
        PortOwner::acceptor(static_cast<quint16>(port_), socket_->localPort());
    if (holder == PortOwner::Holder::user) {
        peerIsUsers_ = true;
        return true;
    }
    const QString reason = PortOwner::refusal(port_, holder);
    logLine("Gateway", reason + "; nothing sent");
    brokenKind_ = GatewaySocketError::Kind::foreignListener;
    brokenReason_ = reason;
    cancel();
    fail(GatewaySocketError::Kind::foreignListener, reason);
    return false;
}

std::optional<nlohmann::json> GatewaySocket::waitForResponse(const QString& id, int timeoutMs) {
    // One deadline covers all frames: with 5000 ms, an event skipped after 2000 ms leaves 3000 ms
    // for the reply.
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    const std::string wanted = id.toStdString();
    while (true) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0) {
            fail(GatewaySocketError::Kind::timedOut, "The request timed out.");
            return std::nullopt;
        }
        std::optional<GatewayFrame> frame = receiveJSONMessage(static_cast<int>(left));
        if (!frame)
            return std::nullopt;
        if (!frame->value || !frame->value->is_object())
            continue;
        const nlohmann::json& object = *frame->value;
        const auto type = object.find("type");
        if (type != object.end() && type->is_string() && *type == "event")
            continue;
        const auto frameId = object.find("id");
        if (frameId != object.end() && frameId->is_string() && *frameId == wanted)
            return object;
    }
}

std::optional<nlohmann::json> GatewaySocket::request(const QString& method,
                                                     const nlohmann::json& params, int timeoutMs) {
    // Waiting for the opening is charged to openDeadline_; timeoutMs starts only once the request
    // is sent. A first request can therefore take up to both together.
    const std::optional<QString> id = send(method, params);
    if (!id)
        return std::nullopt;
    return waitForResponse(*id, timeoutMs);
}

GatewayHandshake GatewaySocket::connect(const GatewayClientIdentity& client, const QString& token,
                                        int timeoutMs) {
    const std::optional<nlohmann::json> reply =
        request("connect", connectParams(client, token), timeoutMs);
    if (!reply) {
        // cancel() leaves error_ alone, so the description read next is still that of the failed
        // request.
        cancel();
        return {GatewayHandshake::Outcome::failed, error_.description};
    }
    const auto ok = reply->find("ok");
    // Only a boolean true authenticates; a missing "ok" or the string "true" counts as refused.
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>())
        return {GatewayHandshake::Outcome::authenticated, {}};
    QString reason = QStringLiteral("unknown");
    const auto error = reply->find("error");
    if (error != reply->end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string())
            reason = QString::fromStdString(message->get<std::string>());
    }
    cancel();
    return {GatewayHandshake::Outcome::refused, reason};
}

void GatewaySocket::close() {
    if (!socket_)
        return;
    socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
    // Give the close frame a moment to leave; the peer's answer is not needed for long.
    const QDeadlineTimer deadline(kCloseWaitMs);
    while (!broken_ && !deadline.hasExpired()) {
        // A queued frame would make waitForFrame() return at once and the loop spin, so late
        // frames are thrown away. The loop ends when the disconnect sets broken_ or after
        // kCloseWaitMs.
        frames_.clear();
        waitForFrame(static_cast<int>(deadline.remainingTime()));
    }
    socket_.reset();
    broken_ = true;
}

void GatewaySocket::cancel() {
    if (!socket_)
        return;
    socket_->abort();
    socket_.reset();
    broken_ = true;
    // A reason recorded earlier says more than this general one and is kept.
    if (brokenReason_.isEmpty())
        brokenReason_ = QStringLiteral("the connection was cancelled");
}

void GatewaySocket::fail(GatewaySocketError::Kind kind, const QString& description) {
    // A success does not clear error_, so it has meaning only right after a call that failed.
    error_ = {kind, description};
}

} // namespace qv
