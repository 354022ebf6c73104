#pragma once

#include "runtime/GatewaySocket.h"

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv {

class CancelToken;

// Where the WhatsApp binding finds the main gateway; tests point it elsewhere.
struct GatewayEndpoint {
    int port = 0;
    QString token;
};

// The WhatsApp binding's side of the gateway's WebSocket protocol, on the one gateway
// client (GatewaySocket): connections that authenticate as the control interface, reply
// waits, the bounded first receive and the web login's cancel. Every call blocks its
// worker thread, never the main one, and every wait ends at its time-out.
class WhatsAppGatewayClient {
public:
    // Time-outs for the gateway's answers, in the product's milliseconds; real time (the
    // clock seam's deadlines), whatever pace a test gives the flow's pauses.
    static constexpr int receiveTimeoutMs = 5000;
    static constexpr int connectReplyMs = 10000;
    static constexpr int cancelReplyMs = 4000;

    // A new connection with the "Origin" header, opening; none when the address is invalid.
    static std::unique_ptr<GatewaySocket> open(const GatewayEndpoint& endpoint,
                                               std::shared_ptr<CancelToken> cancel);

    // An open connection on which "connect" was accepted, or none (logged). Its first
    // receive is bounded like every other wait.
    static std::unique_ptr<GatewaySocket> makeAuthenticatedWS(const GatewayEndpoint& endpoint,
                                                              std::shared_ptr<CancelToken> cancel);

    // The reply whose "id" is `id`; none at the deadline or when a receive fails (the
    // socket's error() says which).
    static std::optional<nlohmann::json> awaitResponse(GatewaySocket& ws, const QString& id,
                                                       int timeoutMs);

    // The next frame within the receive time-out: a JSON value, or no value for a frame
    // that is not JSON; `failed` with the error's description when none came.
    struct Received {
        bool failed = false;
        std::optional<nlohmann::json> value;
        QString error;
    };
    static Received receiveJSONWithTimeout(GatewaySocket& ws);

    // "web.login.cancel" on the login connection; its reply is awaited and ignored.
    static void sendWebLoginCancel(GatewaySocket& ws);

    static bool isQRTimeoutMessage(const QString& message);

    // The "connect" request's parameters: the control interface's identity and the token.
    static nlohmann::json connectParams(const QString& token);

    // The reply's "ok" is the JSON value true.
    static bool isOk(const nlohmann::json& reply);
    // "error"."message" when it is a text.
    static std::optional<QString> errorMessage(const nlohmann::json& reply);

    // Milliseconds of a fixed wait after the clock seam's scale.
    static int scaled(int milliseconds);
    // Milliseconds of a time-out for the gateway's answer, through the clock seam's deadlines.
    static int deadline(int milliseconds);
};

} // namespace qv
