#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class QEventLoop;
class QWebSocket;

namespace qv {

class CancelToken;

// The identity a client presents in its "connect" request.
struct GatewayClientIdentity {
    QString id;
    QString version;
    QString platform;
    QString mode;

    // The guardian's repair, talking to the guardian instance.
    static GatewayClientIdentity guardianRepair();
    // The skill launcher, the dashboard's self-repair probe and the WhatsApp binding.
    static GatewayClientIdentity appOnMain();
};

// Why an exchange with a gateway ended early. The description is readable and never holds
// a token.
struct GatewaySocketError {
    // closed: the peer ended the connection; network: it could not be opened or broke.
    // cancelled: the owner's cancel token ended the wait. foreignListener: the port's end of
    // the connection is not the user's own (or its owner cannot be told), so nothing was sent.
    enum class Kind {
        none,
        invalidAddress,
        timedOut,
        closed,
        network,
        unserialisable,
        cancelled,
        foreignListener
    };
    Kind kind = Kind::none;
    QString description;
};

// One received frame: its JSON value, or none for a frame that is not JSON.
struct GatewayFrame {
    std::optional<nlohmann::json> value;
};

// How a "connect" handshake ended.
struct GatewayHandshake {
    enum class Outcome { authenticated, refused, failed };
    Outcome outcome = Outcome::failed;
    QString reason; // refused: the gateway's "error"."message", or "unknown"
};

// One exchange with a gateway instance over its WebSocket interface: opened, the first
// frame awaited, "connect" sent and answered, requests each sent and answered in turn,
// then closed. Replies are matched by id while events and stray frames are skipped, and
// every wait ends at its deadline.
//
// Blocking: waits run a local event loop on the calling thread, which must be the thread
// that created the object, and never the main thread (the interface would stall).
class GatewaySocket {
public:
    static constexpr double defaultOpenTimeoutSeconds = 60;

    explicit GatewaySocket(int port);
    ~GatewaySocket();
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;

    // "ws://127.0.0.1:PORT", or an invalid URL when the port is not one.
    static QUrl url(int port);
    // A fresh request id: a random UUID in upper case.
    static QString newRequestId();
    // The request envelope, compact.
    static nlohmann::json envelope(const QString& id, const QString& method,
                                   const nlohmann::json& params);
    static nlohmann::json connectParams(const GatewayClientIdentity& client, const QString& token);

    // Starts opening with the "Origin" header; the first receive waits for the opening.
    // False when the address cannot be built.
    bool open(double openTimeoutSeconds = defaultOpenTimeoutSeconds);

    // The next frame, or none when the receive fails (see error()).
    std::optional<GatewayFrame> receiveJSONMessage(int timeoutMs);
    // Sends a request with a fresh id; its id, or none on failure. Nothing goes out before
    // the socket that accepted the connection is known to be the user's own: the first
    // request carries the token.
    std::optional<QString> send(const QString& method, const nlohmann::json& params);
    // The reply object whose "id" is `id`; events and other frames meanwhile are skipped
    // and lost. None at the deadline or when a receive fails.
    std::optional<nlohmann::json> waitForResponse(const QString& id, int timeoutMs);
    // send, then waitForResponse.
    std::optional<nlohmann::json> request(const QString& method, const nlohmann::json& params,
                                          int timeoutMs);
    // "connect" with the token; the socket is cancelled unless authenticated.
    GatewayHandshake connect(const GatewayClientIdentity& client, const QString& token,
                             int timeoutMs);

    // After a completed exchange: close with 1001 (going away), no reason.
    void close();
    // After a failure: drop the connection without a close code.
    void cancel();

    const GatewaySocketError& error() const { return error_; }

    // A cancel of `token` (from any thread) ends the current and every later wait at once,
    // as a failure of kind cancelled.
    void setCancelToken(std::shared_ptr<CancelToken> token);

private:
    // Waits until a frame is queued or the connection has failed; false at the deadline.
    bool waitForFrame(int timeoutMs);
    // Serves this thread's events until `done` or the connection breaks; false at the
    // deadline.
    bool waitUntil(const std::function<bool()>& done, const QDeadlineTimer& deadline);
    void fail(GatewaySocketError::Kind kind, const QString& description);
    // Whether the port's end of the connection belongs to the user; once true, stays true.
    bool peerIsUsers();

    int port_;
    std::unique_ptr<QWebSocket> socket_;
    std::deque<GatewayFrame> frames_;
    QDeadlineTimer openDeadline_;
    bool connected_ = false;
    bool peerIsUsers_ = false;
    bool broken_ = false; // closed or failed: no further frame will come
    GatewaySocketError::Kind brokenKind_ = GatewaySocketError::Kind::closed;
    QString brokenReason_;
    GatewaySocketError error_;
    QEventLoop* waiting_ = nullptr;
    std::shared_ptr<CancelToken> cancelToken_;
};

} // namespace qv
