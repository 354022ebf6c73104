/*
 * Opens a gateway socket, authenticates on it, and sends requests whose replies are matched by id.
 * The authenticated path runs in a fixed order on one socket: open, receive a first frame, send
 * "connect", await its reply. No state is kept between calls, so the socket carries everything,
 * including the error text read after a failed step. Failures come back as null or empty results,
 * not exceptions raised here.
 */
#include "channels/WhatsAppGatewayClient.h"

#include "platform/CancelToken.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace qv {

namespace {

void logWhatsApp(const QString& message) {
    logLine("WhatsApp", message);
}

} // namespace

// Dividing by 1000.0 keeps fractions of a second: 250 becomes 0.25, where integer division would
// give 0.
int WhatsAppGatewayClient::scaled(int milliseconds) {
    return Clock::shared().timerMilliseconds(milliseconds / 1000.0);
}

int WhatsAppGatewayClient::deadline(int milliseconds) {
    return Clock::shared().deadlineMilliseconds(milliseconds / 1000.0);
}

nlohmann::json WhatsAppGatewayClient::connectParams(const QString& token) {
    return GatewaySocket::connectParams(GatewayClientIdentity::appOnMain(), token);
}

// A missing "ok", or one of another type such as 1 or "true", counts as refusal. The type test
// must come first because get<bool>() throws on a non-boolean.
bool WhatsAppGatewayClient::isOk(const nlohmann::json& reply) {
    const auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

std::optional<QString> WhatsAppGatewayClient::errorMessage(const nlohmann::json& reply) {
    const auto error = reply.find("error");
    if (error == reply.end() || !error->is_object())
        return std::nullopt;
    const auto message = error->find("message");
    if (message == error->end() || !message->is_string())
        return std::nullopt;
    return QString::fromStdString(message->get<std::string>());
}

std::unique_ptr<GatewaySocket> WhatsAppGatewayClient::open(const GatewayEndpoint& endpoint,
                                                           std::shared_ptr<CancelToken> cancel) {
    auto ws = std::make_unique<GatewaySocket>(endpoint.port);
    // The token is attached before open() blocks, so the socket already holds it during the
    // opening.
    ws->setCancelToken(std::move(cancel));
    if (!ws->open(GatewaySocket::defaultOpenTimeoutSeconds))
        return nullptr;
    return ws;
}

std::unique_ptr<GatewaySocket>
WhatsAppGatewayClient::makeAuthenticatedWS(const GatewayEndpoint& endpoint,
                                           std::shared_ptr<CancelToken> cancel) {
    std::unique_ptr<GatewaySocket> ws = open(endpoint, std::move(cancel));
    if (!ws)
        return nullptr;
    // Bounded: a gateway that opens the socket and then says nothing must not hold the
    // flow for the opening request's full minute.
    if (!ws->receiveJSONMessage(deadline(receiveTimeoutMs))) {
        logWhatsApp("⚠️ makeAuthenticatedWS 异常: " + ws->error().description);
        ws->cancel();
        return nullptr;
    }
    // The first frame only had to arrive; its content is not used, and "connect" goes out after
    // it.
    const std::optional<QString> id = ws->send("connect", connectParams(endpoint.token));
    if (!id) {
        // An unserialisable request is not logged here, but the connection is still cancelled and
        // dropped.
        if (ws->error().kind != GatewaySocketError::Kind::unserialisable)
            logWhatsApp("⚠️ makeAuthenticatedWS 异常: " + ws->error().description);
        ws->cancel();
        return nullptr;
    }
    const std::optional<nlohmann::json> reply = awaitResponse(*ws, *id, deadline(connectReplyMs));
    if (!reply) {
        logWhatsApp("⚠️ makeAuthenticatedWS 异常: " + ws->error().description);
        ws->cancel();
        return nullptr;
    }
    if (!isOk(*reply)) {
        logWhatsApp("⚠️ makeAuthenticatedWS connect 失败: " +
                    errorMessage(*reply).value_or(QStringLiteral("unknown")));
        ws->cancel();
        return nullptr;
    }
    return ws;
}

std::optional<nlohmann::json>
WhatsAppGatewayClient::awaitResponse(GatewaySocket& ws, const QString& id, int timeoutMs) {
    return ws.waitForResponse(id, timeoutMs);
}

WhatsAppGatewayClient::Received WhatsAppGatewayClient::receiveJSONWithTimeout(GatewaySocket& ws) {
    const std::optional<GatewayFrame> frame = ws.receiveJSONMessage(deadline(receiveTimeoutMs));
    if (!frame)
        return {true, std::nullopt, ws.error().description};
    // A frame that is not JSON still gives failed = false, so callers must check the value
    // separately.
    return {false, frame->value, {}};
}

void WhatsAppGatewayClient::sendWebLoginCancel(GatewaySocket& ws) {
    const std::optional<QString> id = ws.send("web.login.cancel", nlohmann::json::object());
    if (!id) {
        if (ws.error().kind != GatewaySocketError::Kind::unserialisable)
            logWhatsApp("ℹ️ web.login.cancel 跳过: " + ws.error().description);
        return;
    }
    awaitResponse(ws, *id, deadline(cancelReplyMs));
    // Logged whatever the wait returned: it records that the request was sent, not that the
    // gateway accepted it.
    logWhatsApp("ℹ️ 已发送 web.login.cancel");
}

bool WhatsAppGatewayClient::isQRTimeoutMessage(const QString& message) {
    if (message.contains(QStringLiteral("超时")))
        return true;
    // The list entries must stay lower case, since they are compared with lowered text: "Request
    // Timed Out" matches through "timed out". One matching fragment anywhere is enough.
    const QString lower = message.toLower();
    for (const char* word :
         {"timed out", "timeout", "whatsapp qr", "failed to get qr", "waiting for"}) {
        if (lower.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace qv
