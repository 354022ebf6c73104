#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "support/log_lines.h"
#include "support/wait_until.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// A loopback listener that answers every request with 204 and keeps what it received.
class Listener {
public:
    Listener() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    received += socket->readAll();
                    if (received.contains("\r\n\r\n")) {
                        socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                    }
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl("http://127.0.0.1:" + QString::number(server_.serverPort())); }

    int connections = 0;
    QByteArray received;

private:
    QTcpServer server_;
};

const QByteArray kInjected = "Bearer sk-inj\r\nX-Injected: yes";

TEST(HttpHeaders, OnlyOneLineValuesUnderTokenNamesAreSendable) {
    const std::tuple<QByteArray, QByteArray, bool> cases[] = {
        {"Authorization", "Bearer sk-0123abcd", true},
        {"Authorization", "Bearer sk-ключ", true},
        {"Authorization", "", true},
        {"Authorization", kInjected, false},
        {"Authorization", "Bearer sk-a\nX: 1", false},
        {"Authorization", QByteArray("Bearer sk-a\0b", 12), false},
        {"Authorization", "Bearer sk-a\tb", false},
        {"Authorization", "Bearer sk-a\x7f", false},
        {"", "v", false},
        {"X Bad", "v", false},
        {"X-Bad:", "v", false},
        {"X-Bad\r\nY", "v", false},
    };
    for (const auto& [name, value, ok] : cases)
        EXPECT_EQ(qv::isSendableHeader(name, value), ok) << name.toStdString();
}

// Both ways a request leaves the app refuse the header before anything is sent; the log says
// which header, never what it held.
TEST(HttpHeaders, ARequestWithAControlCharacterInAHeaderIsNeverSent) {
    Listener listener;
    qvtest::LogLines log;

    std::optional<qv::HttpReply> reply;
    qv::HttpClient::get(listener.url(), {{"Authorization", kInjected}}, 5,
                        [&](const qv::HttpReply& r) { reply = r; });
    ASSERT_TRUE(qvtest::waitUntil([&] { return reply.has_value(); }, 5000));
    EXPECT_FALSE(reply->transportOk);
    EXPECT_FALSE(reply->errorText.isEmpty());

    std::optional<qv::HttpResponse> response;
    std::thread worker([&] {
        qv::HttpRequest request;
        request.url = listener.url();
        request.headers = {{"Accept", "*/*"}, {"Authorization", kInjected}};
        request.timeoutSeconds = 5;
        response = qv::HttpClient::send(request);
    });
    ASSERT_TRUE(qvtest::waitUntil([&] { return response.has_value(); }, 5000));
    worker.join();
    EXPECT_TRUE(response->transportFailed());
    EXPECT_FALSE(response->error.isEmpty());

    // Time for a request to arrive, had one been sent.
    qvtest::waitUntil([] { return false; }, 300);
    EXPECT_EQ(listener.connections, 0);
    EXPECT_EQ(log.matching("\"Authorization\"").size(), 2) << log.all();
    EXPECT_FALSE(log.all().contains("sk-inj")) << log.all();
    EXPECT_FALSE(log.all().contains("X-Injected")) << log.all();

    // The same request with a clean header goes out.
    reply.reset();
    qv::HttpClient::get(listener.url(), {{"Authorization", "Bearer sk-clean"}}, 5,
                        [&](const qv::HttpReply& r) { reply = r; });
    ASSERT_TRUE(qvtest::waitUntil([&] { return reply.has_value(); }, 5000));
    EXPECT_EQ(reply->status, 204);
    EXPECT_TRUE(listener.received.contains("Authorization: Bearer sk-clean\r\n"));
}

// A loopback server whose reply drips: its head at once, then one byte of the body every
// `interval`, never idle long enough for a time-out that restarts with every byte.
class DrippingServer {
public:
    explicit DrippingServer(std::chrono::milliseconds interval) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, interval] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, interval] {
                    if (!socket->readAll().contains("\r\n\r\n") ||
                        socket->property("drip").isValid())
                        return;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(kBody.size()) + "\r\n\r\n");
                    auto* drip = new QTimer(socket);
                    socket->setProperty("drip", true);
                    QObject::connect(drip, &QTimer::timeout, socket, [socket, sent = 0]() mutable {
                        if (sent < kBody.size())
                            socket->write(kBody.mid(sent++, 1));
                    });
                    drip->start(interval);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl("http://127.0.0.1:" + QString::number(server_.serverPort())); }

    static inline const QByteArray kBody =
        R"({"balance":"12.50","today":"0.31","note":")" + QByteArray(60, '.') + R"("})";

private:
    QTcpServer server_;
};

} // namespace

// A request's time-out bounds the whole exchange: a reply that keeps arriving a byte at a
// time fails at the time-out (a second here), by either road. The clock seam's pace for
// pauses leaves it alone.
TEST(HttpClient, AReplyThatDripsFailsAtTheRequestsTimeOut) {
    qv::Clock::shared().setScale(0.001);
    // A byte each 100 ms, far below the second the time-out takes here; the whole body would
    // take some 10 s.
    constexpr auto interval = std::chrono::milliseconds(100);
    DrippingServer server(interval);
    const qint64 wholeBodyMs = DrippingServer::kBody.size() * interval.count();
    QElapsedTimer clock;

    clock.start();
    std::optional<qv::HttpReply> reply;
    qv::HttpClient::get(server.url(), {}, 1, [&](const qv::HttpReply& r) { reply = r; });
    ASSERT_TRUE(qvtest::waitUntil([&] { return reply.has_value(); }, 60000))
        << "the request never ended";
    const qint64 getMs = clock.elapsed();
    EXPECT_FALSE(reply->transportOk);
    EXPECT_FALSE(reply->body.has_value());
    EXPECT_EQ(reply->errorText, "The request timed out.");
    EXPECT_GE(getMs, 1000) << "the time-out was not the request's own";
    EXPECT_LT(getMs, wholeBodyMs) << "the time-out restarted with every byte";

    clock.restart();
    std::optional<qv::HttpResponse> response;
    std::thread worker([&] {
        qv::HttpRequest request;
        request.url = server.url();
        request.timeoutSeconds = 1;
        response = qv::HttpClient::send(request);
    });
    ASSERT_TRUE(qvtest::waitUntil([&] { return response.has_value(); }, 60000))
        << "the request never ended";
    worker.join();
    EXPECT_TRUE(response->transportFailed());
    EXPECT_EQ(response->error, "The request timed out.");
    EXPECT_GE(clock.elapsed(), 1000) << "the time-out was not the request's own";
    EXPECT_LT(clock.elapsed(), wholeBodyMs);
    qv::Clock::shared().setScale(1);
}
