// The WhatsApp binding's gateway client and its pure pieces: reply matching, bounded
// receives, the handshake, message classes, the QR data, the allowlist values and the
// broken-credential check.
#include "channels/WhatsAppBinding.h"
#include "channels/WhatsAppGatewayClient.h"
#include "channels/WhatsAppQRPanel.h"
#include "gateway_fixture.h"
#include "platform/CancelToken.h"
#include "platform/Clock.h"
#include "platform/Log.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cctype>
#include <gtest/gtest.h>
#include <thread>

using namespace qvtest;
using qv::WhatsAppGatewayClient;

namespace {

// Qt's base64 has no line breaks in it, so a test that wants one has to insert it.
QString pngBase64() {
    QImage image(29, 29, QImage::Format_RGB32);
    image.fill(Qt::white);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QString::fromLatin1(bytes.toBase64());
}

// One request draws five frames from the peer, and the wait has to pass over the first four. Only
// the last is an object with exactly the id that was sent and is not an event, so finding 7 in the
// payload shows which frame was taken.
TEST(WhatsAppClient, ReplyIsMatchedByExactIdPastEventsArraysAndTextFrames) {
    // Every stray frame carries what a careless matcher would take for the reply.
    ScriptedPeer peer([](QWebSocket& client, const nlohmann::json& frame) {
        const std::string id = frame["id"];
        std::string lower = id;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(c));
        sendJson(client, {{"type", "event"}, {"event", "tick"}, {"id", id}, {"ok", true}});
        client.sendTextMessage("not json {");
        // An array has no named keys, and nlohmann throws when one is indexed by name, so the
        // frame's kind matters before its id is read.
        sendJson(client, nlohmann::json::array({id}));
        sendJson(client, {{"id", lower}, {"ok", true}});
        // The real reply has no "type", so the wait may not insist on one; it can only turn away
        // types that are not replies.
        sendJson(client, {{"id", id}, {"ok", true}, {"payload", {{"n", 7}}}});
    });
    std::optional<nlohmann::json> reply;
    runOffMain([&] {
        qv::GatewaySocket ws(peer.port());
        ASSERT_TRUE(ws.open());
        const std::optional<QString> id = ws.send("channels.status", nlohmann::json::object());
        ASSERT_TRUE(id);
        reply = WhatsAppGatewayClient::awaitResponse(ws, *id, 5000);
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["n"], 7);
}

TEST(WhatsAppClient, OkMustBeTheJsonTrue) {
    // Nothing is converted to a boolean: the string "true" and the number 1 count as not ok, and
    // so does a reply without the key.
    const struct {
        nlohmann::json reply;
        bool ok;
    } cases[] = {
        {{{"ok", true}}, true},   {{{"ok", "true"}}, false},
        {{{"ok", 1}}, false},     {nlohmann::json::object(), false},
        {{{"ok", false}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhatsAppGatewayClient::isOk(c.reply), c.ok) << c.reply.dump();
}

TEST(WhatsAppClient, SilentOrChattyGatewayEndsAtTheDeadline) {
    // Frames that never answer keep arriving; the wait still ends at its deadline.
    ScriptedPeer peer([](QWebSocket& client, const nlohmann::json&) {
        for (int i = 0; i < 50; ++i)
            sendJson(client, {{"type", "event"}, {"event", "noise"}});
    });
    qint64 elapsed = 0;
    qv::GatewaySocketError::Kind kind{};
    runOffMain([&] {
        qv::GatewaySocket ws(peer.port());
        ASSERT_TRUE(ws.open());
        const std::optional<QString> id = ws.send("web.login.wait", {{"timeoutMs", 1}});
        ASSERT_TRUE(id);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(WhatsAppGatewayClient::awaitResponse(ws, *id, 600));
        elapsed = timer.elapsed();
        kind = ws.error().kind;
    });
    EXPECT_EQ(kind, qv::GatewaySocketError::Kind::timedOut);
    EXPECT_GE(elapsed, 550);
    EXPECT_LT(elapsed, 2000);
}

TEST(WhatsAppClient, AuthenticatedConnectionFirstReceiveIsBoundedAndRefusalsAreNone) {
    QStringList log;
    // The observer holds a reference to the local list, so it has to be taken out again before the
    // list goes out of scope.
    qv::setLogObserver([&log](const QString& line) { log << line; });
    const QString token(48, 'd');

    // never sends the challenge: given up after the 5 s (a tenth here), no "connect" sent
    ScriptedPeer silent;
    // refuses the token
    ScriptedPeer refusing(
        [](QWebSocket& client, const nlohmann::json& frame) {
            sendJson(client, {{"type", "res"},
                              {"id", frame["id"]},
                              {"ok", false},
                              {"error", {{"message", "unauthorized: bad token"}}}});
        },
        0, true);
    // accepts
    ScriptedPeer accepting(
        [](QWebSocket& client, const nlohmann::json& frame) {
            sendJson(client, {{"type", "res"}, {"id", frame["id"]}, {"ok", true}});
        },
        0, true);

    qint64 silentElapsed = 0;
    bool refused = true;
    bool accepted = false;
    runOffMain([&] {
        QElapsedTimer timer;
        timer.start();
        // A scale of 0.1 turns the 5 s limit into 500 ms, hence the bounds of 450 and 3000 ms
        // below. The clock is shared, so the scale goes back to 1 before the next two connections,
        // which would otherwise get a tenth of their time too.
        qv::Clock::shared().setDeadlineScale(0.1);
        EXPECT_FALSE(WhatsAppGatewayClient::makeAuthenticatedWS({silent.port(), token}, nullptr));
        qv::Clock::shared().setDeadlineScale(1);
        silentElapsed = timer.elapsed();
        refused = !WhatsAppGatewayClient::makeAuthenticatedWS({refusing.port(), token}, nullptr);
        accepted = WhatsAppGatewayClient::makeAuthenticatedWS({accepting.port(), token}, nullptr) !=
                   nullptr;
    });
    qv::setLogObserver({});

    EXPECT_GE(silentElapsed, 450);
    EXPECT_LT(silentElapsed, 3000);
    EXPECT_TRUE(silent.received.empty());
    EXPECT_TRUE(refused);
    EXPECT_TRUE(accepted);
    const QString text = log.join('\n');
    EXPECT_TRUE(
        text.contains("[WhatsApp] ⚠️ makeAuthenticatedWS 异常: The request timed out."));
    EXPECT_TRUE(text.contains(
        "[WhatsApp] ⚠️ makeAuthenticatedWS connect 失败: unauthorized: bad token"));
    // The token went out in the handshake, yet no log line may repeat it, not even the ones about
    // a failure.
    EXPECT_FALSE(text.contains(token));

    // the handshake: exactly six keys, numbers for the protocol, the control interface
    ASSERT_EQ(accepting.received.size(), 1u);
    const nlohmann::json& params = accepting.received[0]["params"];
    EXPECT_EQ(params.size(), 6u);
    EXPECT_TRUE(params["minProtocol"].is_number_integer());
    EXPECT_EQ(params["maxProtocol"], 3);
    EXPECT_EQ(params["client"]["id"], "vantorix-control-ui");
    EXPECT_EQ(params["client"]["version"], "quorvane-app");
    EXPECT_EQ(params["scopes"], nlohmann::json::array({"operator.admin"}));
    EXPECT_EQ(params["auth"]["token"], token.toStdString());
    EXPECT_EQ(accepting.origin, "http://127.0.0.1:" + QString::number(accepting.port()));
}

TEST(WhatsAppClient, CancelOnAClosedConnectionIsSkippedAndCancelTokenEndsAWaitAtOnce) {
    QStringList log;
    qv::setLogObserver([&log](const QString& line) { log << line; });
    ScriptedPeer peer;
    auto token = std::make_shared<qv::CancelToken>();
    qint64 elapsed = 0;
    runOffMain([&] {
        // This peer never sends a challenge, so open must return the socket without waiting for
        // one, unlike makeAuthenticatedWS. The token handed over here is what lets another thread
        // end a wait on the socket.
        auto ws = WhatsAppGatewayClient::open({peer.port(), "t"}, token);
        ASSERT_TRUE(ws);
        const std::optional<QString> id = ws->send("web.login.wait", {{"timeoutMs", 60000}});
        ASSERT_TRUE(id);
        // Cancels from a second thread after 200 ms, while the wait below has a budget of 60 s, so
        // an elapsed time under 2000 ms shows that the wait did not run to its deadline. The
        // thread holds its own share of the token.
        std::thread canceller([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token->cancel();
        });
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(WhatsAppGatewayClient::awaitResponse(*ws, *id, 60000));
        elapsed = timer.elapsed();
        // Joined before anything can leave the lambda: destroying a std::thread that is still
        // joinable terminates the program, so the check between start and join must be an EXPECT
        // and not an ASSERT.
        canceller.join();
        EXPECT_EQ(ws->error().kind, qv::GatewaySocketError::Kind::cancelled);
        // the web login's cancel on that dead connection: a log line, no failure
        WhatsAppGatewayClient::sendWebLoginCancel(*ws);
    });
    qv::setLogObserver({});
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(log.join('\n').contains("[WhatsApp] ℹ️ web.login.cancel 跳过: "));
    EXPECT_FALSE(log.join('\n').contains("已发送 web.login.cancel"));
}

TEST(WhatsAppClient, QRTimeoutMessages) {
    // Matching goes by part of the text and ignores case, as "Request TIMED OUT" shows. The words
    // have to stand together: "WhatsApp QR not ready" counts, "QR code not ready yet" does not. An
    // empty message is not a timeout.
    const struct {
        const char* text;
        bool timeout;
    } cases[] = {
        {"Request TIMED OUT", true},
        {"登录超时", true},
        {"timeout waiting", true},
        {"WhatsApp QR not ready", true},
        {"failed to get QR", true},
        {"Waiting For scan", true},
        {"", false},
        {"QR code not ready yet", false},
        {"provider unavailable", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WhatsAppGatewayClient::isQRTimeoutMessage(QString::fromUtf8(c.text)), c.timeout)
            << c.text;
}

TEST(WhatsAppBindingPieces, QRDataUrlIsStrictBase64Png) {
    const QString base64 = pngBase64();
    EXPECT_FALSE(qv::WhatsAppBinding::decodeQRDataUrl("data:image/png;base64," + base64).isNull());
    EXPECT_FALSE(qv::WhatsAppBinding::decodeQRDataUrl(base64).isNull());
    QString broken = base64;
    // Qt's default base64 decoding skips characters outside the alphabet and would still find the
    // image; one line break after 20 characters shows that the strict form is used.
    broken.insert(20, '\n');
    EXPECT_TRUE(qv::WhatsAppBinding::decodeQRDataUrl(broken).isNull());
    EXPECT_TRUE(
        qv::WhatsAppBinding::decodeQRDataUrl(QString::fromLatin1(QByteArray("GIF89a").toBase64()))
            .isNull());
    EXPECT_TRUE(qv::WhatsAppBinding::decodeQRDataUrl("").isNull());
}

TEST(WhatsAppBindingPieces, AllowlistValues) {
    using Pairs = qv::WhatsAppBinding::ConfigPairs;
    const Pairs open = {{"channels.whatsapp.allowFrom", nlohmann::json::array({"*"})},
                        {"channels.whatsapp.dmPolicy", "open"}};
    EXPECT_EQ(qv::WhatsAppBinding::allowlistPairs(true, "+8613800138000"),
              (Pairs{{"channels.whatsapp.allowFrom", nlohmann::json::array({"+8613800138000"})},
                     {"channels.whatsapp.dmPolicy", "allowlist"}}));
    // An empty number gives the open pairs even with the switch on, rather than a list holding an
    // empty string; with the switch off the number is ignored.
    EXPECT_EQ(qv::WhatsAppBinding::allowlistPairs(true, ""), open);
    EXPECT_EQ(qv::WhatsAppBinding::allowlistPairs(false, "+8613800138000"), open);
    // a quote or backslash stays inside the one string: still a list of one
    const auto hostile = qv::WhatsAppBinding::allowlistPairs(true, "1\",\"*\\");
    // Index 0 is the allowFrom pair. Pasted raw between quotes in JSON text, this number would
    // close its string early and begin a second entry with *, the wildcard of the open pairs.
    const nlohmann::json& list = hostile[0].second;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], "1\",\"*\\");
}

TEST(WhatsAppBindingPieces, BrokenCredentialsAreClearedByTheLogTail) {
    const QString listening =
        "2026-01-01T00:00:00Z [whatsapp] Listening for personal WhatsApp inbound messages.\n";
    const QString restarting =
        "2026-01-01T00:00:00Z [whatsapp] [default] auto-restart attempt 1/10\n";
    // Each piece ends in a newline, so splitting the log at newlines leaves an empty last part.
    // After 48 lines the listening line is then the 50th part from the end, after 49 the 51st: the
    // tail that counts ends between the two.
    auto lines = [](int n) { return QString("x\n").repeated(n); };
    // Credentials stay only when the tail has the listening line and no auto-restart line; a log
    // that is absent or not UTF-8 counts against them. The name labels a failure and also picks
    // how the log is written.
    const struct {
        const char* name;
        std::optional<QString> log; // none: no log file
        bool kept;
    } cases[] = {
        {"listening, 48 lines after", listening + lines(48), true},
        {"listening, 49 lines after", listening + lines(49), false},
        {"both markers", listening + restarting, false},
        {"only auto-restart", restarting, false},
        {"no log", std::nullopt, false},
        {"not UTF-8", listening + QString::fromLatin1("\xff\xfe"), false},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString creds = dir.filePath("creds");
        QDir().mkpath(creds + "/sub");
        QFile(creds + "/creds.json").open(QIODevice::WriteOnly);
        QFile(creds + "/sub/key").open(QIODevice::WriteOnly);
        if (c.log) {
            // The file has to be closed when this block ends, so that the whole log is written out
            // before the binding reads it.
            QFile log(dir.filePath("gateway.log"));
            log.open(QIODevice::WriteOnly);
            // "not UTF-8" writes its Latin-1 bytes raw
            log.write(QString(c.name) == "not UTF-8" ? c.log->toLatin1() : c.log->toUtf8());
        }
        qv::WhatsAppBindingHost host;
        host.whatsAppCredentialsDir = creds;
        host.gatewayLogPath = dir.filePath("gateway.log");
        qv::WhatsAppBinding::create(host)->clearBrokenWhatsAppCredentials();
        EXPECT_EQ(QFile::exists(creds + "/creds.json"), c.kept) << c.name;
        EXPECT_EQ(QFile::exists(creds + "/sub"), c.kept) << c.name;
        // The folder itself stays in either case; clearing takes only its contents, the nested
        // folder included.
        EXPECT_TRUE(QDir(creds).exists()) << c.name;
    }
}

} // namespace

namespace {

TEST(WhatsAppQRPanelTest, CancelAndCloseReachTheBinding) {
    QImage qr(29, 29, QImage::Format_RGB32);
    qr.fill(Qt::black);
    qv::WhatsAppQRPanel panel(qr);
    int cancels = 0;
    int closings = 0;
    panel.onCancel = [&] { ++cancels; };
    panel.onClosing = [&] { ++closings; };
    panel.show();
    EXPECT_EQ(panel.windowTitle(), "扫码绑定 WhatsApp");
    EXPECT_EQ(panel.size(), QSize(320, 420));
    EXPECT_EQ(panel.imageView()->size(), QSize(260, 260));
    // the code is scaled up whole, not cropped
    EXPECT_EQ(panel.imageView()->pixmap().size(), QSize(260, 260));
    EXPECT_EQ(panel.hintLabel()->text(), "用手机 WhatsApp 扫描，方式与 WhatsApp Web 相同");
    panel.cancelButton()->click();
    EXPECT_EQ(cancels, 1);
    // Pressing cancel only reports the press: the panel does not close itself, so closing is left
    // to whoever set onCancel.
    EXPECT_EQ(closings, 0);
    panel.close(); // the title bar's close button and the code's own close alike
    EXPECT_EQ(closings, 1);
}

} // namespace
