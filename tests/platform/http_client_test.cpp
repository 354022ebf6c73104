#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "support/log_lines.h"
#include "support/wait_until.h"

#include <QTcpServer>
#include <QTcpSocket>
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

} // namespace
