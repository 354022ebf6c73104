/*
 * Tests the gateway's WebSocket client against a running gateway, a scripted in-process peer and a
 * listener owned by another user. Most client calls block, so they run inside runOffMain while the
 * main thread serves the scripted peer; results are captured by reference and checked once the
 * worker has ended. A socket is opened first, then receives, connects or sends requests. open()
 * does not wait for the peer, so a connection that cannot be made shows up at the first receive.
 */
#include "app/SkillLauncher.h"
#include "channels/WhatsAppGatewayClient.h"
#include "dashboard/SelfRepair.h"
#include "gateway_fixture.h"
#include "platform/CancelToken.h"
#include "runtime/GatewaySocket.h"
#include "support/other_user_listener.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <gtest/gtest.h>

using nlohmann::json;
using qv::GatewayClientIdentity;
using qv::GatewayHandshake;
using qv::GatewaySocket;
using qv::GatewaySocketError;

namespace {

// The right token in these tests. The refusal test offers 48 times "b" instead, and the other-user
// tests search the listener's record for this one.
const QString kToken = QString(48, 'a');

} // namespace

TEST(GatewaySocketRuntime, HandshakeAcceptedThenRequestsAnsweredWhileEventsInterleave) {
    qvtest::RuntimeGateway gateway(qvtest::freePort(), kToken);
    ASSERT_TRUE(gateway.start());
    std::optional<json> challenge;
    GatewayHandshake handshake;
    std::optional<json> chat;
    std::optional<json> list;
    qvtest::runOffMain([&] {
        GatewaySocket socket(gateway.port());
        ASSERT_TRUE(socket.open());
        // The gateway speaks first: its challenge arrives before the client has sent anything, so
        // it is read here, ahead of connect().
        auto first = socket.receiveJSONMessage(5000);
        ASSERT_TRUE(first) << socket.error().description.toStdString();
        challenge = first->value;
        handshake = socket.connect(GatewayClientIdentity::appOnMain(), kToken, 10000);
        // The chat turn is pushed as events right after its reply, so they arrive while the
        // next request awaits its own reply.
        chat = socket.request("chat.send",
                              {{"sessionKey", "agent:main:main"},
                               {"message", "hello"},
                               {"idempotencyKey", GatewaySocket::newRequestId().toStdString()}},
                              10000);
        list = socket.request("sessions.list", json::object(), 10000);
        socket.close();
    });
    // An ASSERT that fails inside the worker leaves only the lambda and the test body goes on, so
    // the captured values are checked again here. An empty optional means its step failed or was
    // not reached.
    ASSERT_TRUE(challenge);
    EXPECT_EQ((*challenge)["event"], "connect.challenge");
    EXPECT_EQ(handshake.outcome, GatewayHandshake::Outcome::authenticated)
        << handshake.reason.toStdString();
    ASSERT_TRUE(chat);
    EXPECT_EQ((*chat)["ok"], true);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["ok"], true);
    EXPECT_TRUE((*list)["payload"]["sessions"].is_array());
}

TEST(GatewaySocketRuntime, HandshakeRefusedWithTheGatewaysReason) {
    qvtest::RuntimeGateway gateway(qvtest::freePort(), kToken);
    ASSERT_TRUE(gateway.start());
    GatewayHandshake handshake;
    std::optional<QString> afterRefusal;
    qvtest::runOffMain([&] {
        GatewaySocket socket(gateway.port());
        ASSERT_TRUE(socket.open());
        ASSERT_TRUE(socket.receiveJSONMessage(5000));
        // Same length as the configured token but other letters, so the refusal is about its value
        // and not its form.
        handshake =
            socket.connect(GatewayClientIdentity::guardianRepair(), QString(48, 'b'), 10000);
        // A refused connection is cancelled: nothing more goes out on it.
        afterRefusal = socket.send("sessions.list", json::object());
    });
    EXPECT_EQ(handshake.outcome, GatewayHandshake::Outcome::refused);
    EXPECT_EQ(handshake.reason, "unauthorized: gateway token mismatch");
    EXPECT_FALSE(afterRefusal);
}

// The peer answers "connect" with a series of frames; only the last is the reply.
TEST(GatewaySocketPeer, OnlyTheFrameWithTheAwaitedIdIsTheReply) {
    // Each decoy misses being the reply in one way: an event with the right id, an id in other
    // case, an object inside an array, a bare string, a numeric id, and text that is not JSON. The
    // decoys that carry "ok" say true while the real reply says false, so taking one of them by
    // mistake would not end as a refusal.
    qvtest::ScriptedPeer peer([](QWebSocket& client, const json& frame) {
        const std::string id = frame.value("id", "");
        std::string lower = id;
        // Request ids are written with capital hex digits, as the pattern below requires, so
        // "3F2A" becomes "3f2a" here and must not match: ids are compared with regard to case.
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        qvtest::sendJson(client, {{"type", "event"}, {"id", id}, {"ok", true}});
        qvtest::sendJson(client, {{"id", lower}, {"ok", true}});
        qvtest::sendJson(client, json::array({{{"id", id}, {"ok", true}}}));
        qvtest::sendJson(client, id);
        qvtest::sendJson(client, {{"id", 7}, {"ok", true}});
        client.sendTextMessage("{not json");
        // The real reply comes as a binary frame, so the client has to read JSON from both kinds
        // of frame.
        client.sendBinaryMessage(
            QByteArray::fromStdString(json({{"type", "res"}, {"id", id}, {"ok", false}}).dump()));
    });
    GatewayHandshake handshake;
    qvtest::runOffMain([&] {
        GatewaySocket socket(peer.port());
        ASSERT_TRUE(socket.open());
        handshake = socket.connect(GatewayClientIdentity::guardianRepair(), kToken, 5000);
    });
    // The binary reply with "ok" false and no error: refused, reason unknown.
    EXPECT_EQ(handshake.outcome, GatewayHandshake::Outcome::refused);
    EXPECT_EQ(handshake.reason, "unknown");

    // One frame in total: none of the decoys made the client send again. Reading `received` needs
    // no lock, since the peer fills it on this thread.
    ASSERT_EQ(peer.received.size(), 1u);
    const json& sent = peer.received.front();
    EXPECT_EQ(sent["type"], "req");
    EXPECT_EQ(sent["method"], "connect");
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(QString::fromStdString(sent["id"].get<std::string>()))
                    .hasMatch());
    // The whole object is compared, so an added, missing or renamed parameter fails here, not just
    // a wrong value. The inner braces around "operator.admin" make an array of one string.
    const json expectedParams = {{"minProtocol", 3},
                                 {"maxProtocol", 3},
                                 {"client",
                                  {{"id", "vantorix-macos"},
                                   {"version", "quorvane-guardian"},
                                   {"platform", "macOS"},
                                   {"mode", "webchat"}}},
                                 {"role", "operator"},
                                 {"scopes", {"operator.admin"}},
                                 {"auth", {{"token", kToken.toStdString()}}}};
    EXPECT_EQ(sent["params"], expectedParams);
    // The Origin uses the http scheme, although the socket itself is opened on a ws address.
    EXPECT_EQ(peer.origin, "http://127.0.0.1:" + QString::number(peer.port()));
}

TEST(GatewaySocketPeer, EveryWaitEndsAtItsDeadline) {
    // Accepts the connection and never says a word.
    qvtest::ScriptedPeer silent;
    struct Case {
        const char* name;
        // Gives true when the wait brought a result, which against the silent peer means the case
        // has failed.
        std::function<bool(GatewaySocket&)> step;
    };
    const std::vector<Case> cases = {
        {"first frame", [](GatewaySocket& s) { return bool(s.receiveJSONMessage(400)); }},
        {"connect reply",
         [](GatewaySocket& s) {
             // Compared with `failed` and not with `authenticated`, so a timeout reported as a
             // refusal by the gateway would count as an error too.
             return s.connect(GatewayClientIdentity::appOnMain(), kToken, 400).outcome !=
                    GatewayHandshake::Outcome::failed;
         }},
        {"request reply",
         [](GatewaySocket& s) {
             return bool(s.request("cron.wake", {{"mode", "now"}}, 400));
         }},
    };
    for (const Case& c : cases) {
        // Starts as true, so a worker that stops at its ASSERT before the step runs cannot pass
        // for a timeout.
        bool succeeded = true;
        GatewaySocketError error;
        qint64 elapsed = 0;
        qvtest::runOffMain([&] {
            GatewaySocket socket(silent.port());
            ASSERT_TRUE(socket.open());
            QElapsedTimer timer;
            timer.start();
            succeeded = c.step(socket);
            elapsed = timer.elapsed();
            error = socket.error();
        });
        EXPECT_FALSE(succeeded) << c.name;
        EXPECT_EQ(error.kind, GatewaySocketError::Kind::timedOut) << c.name;
        EXPECT_EQ(error.description, "The request timed out.") << c.name;
        // The steps wait 400 ms. The lower bound leaves 50 ms for coarse timers, and the upper one
        // shows that the given deadline ended the wait and not some longer one.
        EXPECT_GE(elapsed, 350) << c.name;
        EXPECT_LT(elapsed, 3000) << c.name;
    }
}

TEST(GatewaySocketPeer, PeerThatClosesMidRequestFailsAtOnce) {
    // The event sent before the close is not a reply, so the request must keep waiting after it
    // and end only with the close.
    qvtest::ScriptedPeer closing([](QWebSocket& client, const json&) {
        qvtest::sendJson(client, {{"type", "event"}, {"event", "tick"}});
        client.close(QWebSocketProtocol::CloseCodeNormal, "bye");
    });
    std::optional<json> reply;
    GatewaySocketError error;
    qint64 elapsed = 0;
    qvtest::runOffMain([&] {
        GatewaySocket socket(closing.port());
        ASSERT_TRUE(socket.open());
        QElapsedTimer timer;
        timer.start();
        // No connect() comes first because the scripted peer asks for no handshake. The 15 s
        // deadline lies far above the 5 s checked below, so the two ways of ending cannot be
        // confused.
        reply = socket.request("cron.wake", {{"text", "x"}, {"mode", "now"}}, 15000);
        elapsed = timer.elapsed();
        error = socket.error();
    });
    EXPECT_FALSE(reply);
    EXPECT_EQ(error.kind, GatewaySocketError::Kind::closed);
    EXPECT_LT(elapsed, 5000) << "the close ends the wait, not the deadline";
}

TEST(GatewaySocketPeer, NothingListeningFailsTheFirstReceive) {
    const int port = qvtest::freePort();
    std::optional<qv::GatewayFrame> frame;
    GatewaySocketError error;
    qint64 elapsed = 0;
    qvtest::runOffMain([&] {
        GatewaySocket socket(port);
        // Opening succeeds even with nobody on the port; the refusal is reported by the receive
        // that follows.
        ASSERT_TRUE(socket.open());
        QElapsedTimer timer;
        timer.start();
        frame = socket.receiveJSONMessage(5000);
        elapsed = timer.elapsed();
        error = socket.error();
    });
    EXPECT_FALSE(frame);
    // Which kind of error it is stays open, but it must not be a timeout: a refused connection has
    // to end the 5 s wait early and leave a description.
    EXPECT_NE(error.kind, GatewaySocketError::Kind::timedOut);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(error.description.isEmpty());
}

TEST(GatewaySocketPeer, ReplyAfterTheDeadlineIsNeverTaken) {
    qvtest::ScriptedPeer late([](QWebSocket& client, const json& frame) {
        const std::string id = frame.value("id", "");
        QWebSocket* raw = &client;
        // Each reply leaves 600 ms after its request, past the deadlines of 200 and 300 ms used
        // below. The client socket is the timer's context, so a pending reply is dropped if that
        // socket is destroyed first, and the id is copied because the frame does not outlive the
        // handler.
        QTimer::singleShot(600, raw, [raw, id] {
            qvtest::sendJson(*raw, {{"id", id}, {"ok", true}});
        });
    });
    std::optional<json> first;
    std::optional<json> second;
    qvtest::runOffMain([&] {
        GatewaySocket socket(late.port());
        ASSERT_TRUE(socket.open());
        first = socket.request("sessions.list", json::object(), 200);
        // The late reply to the first request does not answer the second.
        second = socket.request("sessions.list", json::object(), 300);
    });
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
}

TEST(GatewaySocket, AddressAndEnvelope) {
    EXPECT_EQ(GatewaySocket::url(8799).toString(), "ws://127.0.0.1:8799");
    // Ports end at 65535, so 70000 gives an invalid URL rather than one with a shortened number.
    EXPECT_FALSE(GatewaySocket::url(70000).isValid());
    // Port 0 is turned down by open() itself, unlike a valid port with no listener, which passes
    // open().
    GatewaySocket bad(0);
    EXPECT_FALSE(bad.open());
    EXPECT_EQ(bad.error().kind, GatewaySocketError::Kind::invalidAddress);
    // json() is null, and the envelope turns it into an empty object, so a request without
    // parameters still carries "params" as an object.
    const json envelope = GatewaySocket::envelope("ID", "sessions.list", json());
    EXPECT_EQ(envelope, json({{"type", "req"},
                              {"id", "ID"},
                              {"method", "sessions.list"},
                              {"params", json::object()}}));
}

// Every client of the protocol in the application, against a port another user took while the
// gateway was away: the listener answers the upgrade and sends a challenge, and gets no frame.
TEST(GatewaySocketOtherUser, NoClientSendsItsTokenToAnotherUsersListener) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    const auto port = static_cast<quint16>(qvtest::freePort());
    qvtest::OtherUserListener other(port);
    ASSERT_TRUE(other.start());
    // The exact reason the handshake has to give, port number included.
    const QString held = "port " + QString::number(port) + " is held by another user's process";
    struct Road {
        const char* name;
        std::function<bool()> authenticates; // run off the main thread
    };
    const std::vector<Road> roads = {
        {"the socket's own handshake",
         [&] {
             GatewaySocket socket(port);
             // EXPECT is used here because an ASSERT returns without a value, which a lambda
             // returning bool does not allow.
             EXPECT_TRUE(socket.open());
             // Reading from the foreign listener still works: the owner of the port is judged when
             // something is about to be sent, not when the connection opens.
             EXPECT_TRUE(socket.receiveJSONMessage(5000)) << "the challenge arrives";
             const GatewayHandshake handshake =
                 socket.connect(GatewayClientIdentity::appOnMain(), kToken, 5000);
             EXPECT_EQ(socket.error().kind, GatewaySocketError::Kind::foreignListener);
             EXPECT_EQ(handshake.reason, held);
             // Nothing later goes out on it either.
             EXPECT_FALSE(socket.send("sessions.list", json::object()));
             return handshake.outcome == GatewayHandshake::Outcome::authenticated;
         }},
        {"self-repair probe",
         [&] { return qv::SelfRepair::probeWebSocketHandshake(port, kToken); }},
        {"skill launcher",
         [&] {
             qv::SkillLauncher::Options options;
             options.port = port;
             options.token = [] { return kToken; };
             // This call hands nothing back to judge, so the road reports false and is covered by
             // the checks on the listener's record after the loop.
             qv::SkillLauncher(options).injectSkillViaWS("s", "S", "guide");
             return false;
         }},
        {"WhatsApp binding",
         [&] {
             // A null result means that no authenticated socket was made.
             return qv::WhatsAppGatewayClient::makeAuthenticatedWS(
                        {port, kToken}, std::make_shared<qv::CancelToken>()) != nullptr;
         }},
    };
    for (const Road& road : roads) {
        // Starts as true, so a road that never assigns its result fails instead of passing
        // unnoticed.
        bool authenticated = true;
        qvtest::runOffMain([&] { authenticated = road.authenticates(); });
        EXPECT_FALSE(authenticated) << road.name;
    }
    const QByteArray seen = other.settled();
    // One connection for each road shows that all of them reached the listener; without this, a
    // client that never connected would pass the two checks below.
    EXPECT_EQ(other.connections(), static_cast<int>(roads.size())) << seen.toStdString();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    // Stricter than the token check: no WebSocket frame may arrive at all, even one without the
    // token.
    EXPECT_FALSE(seen.contains("\"kind\":\"frame\"")) << seen.toStdString();
}

// Another user's process accepted the connection and let the port go, and the user's own
// listener is back on it by the time the token would leave: the socket that took the
// connection decides, not who listens now.
TEST(GatewaySocketOtherUser, ListenerThatAcceptedDecidesNotTheOneListeningNow) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    const auto port = static_cast<quint16>(qvtest::freePort());
    qvtest::OtherUserListener other(port);
    ASSERT_TRUE(other.start());
    // The socket's waits run a local event loop: here on the main thread, between the steps
    // that move the port.
    GatewaySocket socket(port);
    ASSERT_TRUE(socket.open());
    ASSERT_TRUE(socket.receiveJSONMessage(5000));
    // The connection accepted earlier stays open; just the listening ends, which frees the port
    // for the next step.
    other.stopListening();
    // This listener belongs to the test's own user, so a check that looked up who listens on the
    // port now would find nothing wrong and let the token out on the old connection.
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, port));
    const GatewayHandshake handshake =
        socket.connect(GatewayClientIdentity::appOnMain(), kToken, 2000);
    EXPECT_EQ(handshake.outcome, GatewayHandshake::Outcome::failed);
    EXPECT_EQ(socket.error().kind, GatewaySocketError::Kind::foreignListener);
    const QByteArray seen = other.settled();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
}
