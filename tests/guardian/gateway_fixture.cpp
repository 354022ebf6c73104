/*
 * Gives tests both sides of a gateway connection: a gateway process of its own, or in-process
 * WebSocket and HTTP servers whose answers the test decides. RuntimeGateway writes its
 * configuration when it is built, and start() then launches the process on it and polls until it
 * is healthy. The in-process servers work on the event loop of the thread that built them, so
 * blocking client code belongs in runOffMain, which keeps that loop turning while a worker thread
 * runs the client.
 */
#include "gateway_fixture.h"

#include "platform/MachineInfo.h"
#include "platform/Reachability.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

namespace qvtest {

// Port 0 lets the system choose. The server closes on return, so the number is free for the caller
// but not reserved.
int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

RuntimeGateway::RuntimeGateway(int port, const QString& token) : port_(port) {
    const nlohmann::json config = {
        {"gateway",
         {{"port", port}, {"auth", {{"mode", "token"}, {"token", token.toStdString()}}}}}};
    // The file is closed as the constructor ends, so the whole configuration is on disk before
    // start() can launch anything that reads it.
    QFile file(dir_.filePath("vantorix.json"));
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray::fromStdString(config.dump(2)));
}

RuntimeGateway::~RuntimeGateway() {
    stop();
}

bool RuntimeGateway::start() {
    const QString bundle = qEnvironmentVariable("QV_BUNDLE_DIR");
    const QString package = qEnvironmentVariable("QV_VANTORIX_PKG_DIR");
    process_ = std::make_unique<QProcess>();
    // This starts empty rather than from the system environment, so the HOME or state folder of
    // whoever runs the tests does not reach the child.
    QProcessEnvironment env;
    env.insert("HOME", dir_.path());
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("VANTORIX_STATE_DIR", dir_.path());
    process_->setProcessEnvironment(env);
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Standard output lands in the state folder, where a test can read it through stateDir();
    // errors go to the test's own stderr.
    process_->setStandardOutputFile(dir_.filePath("gateway.log"));
    process_->start(bundle + "/Contents/Resources/node/" + qv::MachineInfo::architectureName() +
                        "/node",
                    {package + "/vantorix.mjs", "gateway", "--port", QString::number(port_),
                     "--allow-unconfigured"});
    if (!process_->waitForStarted(10000))
        return false;
    QElapsedTimer timer;
    timer.start();
    // A process that has started does not listen yet, so failed probes are expected and retried.
    // After 20 s the result is false with the process still held, and stop() or the destructor
    // ends it.
    while (timer.elapsed() < 20000) {
        if (qv::Reachability::httpStatus(static_cast<quint16>(port_), 0.5, "/healthz") == 200)
            return true;
        QThread::msleep(50);
    }
    return false;
}

void RuntimeGateway::stop() {
    // Lets the destructor follow an explicit stop(), or a start() that never ran.
    if (!process_)
        return;
    process_->terminate();
    if (!process_->waitForFinished(5000))
        process_->kill();
    process_->waitForFinished(5000);
    process_.reset();
}

ScriptedPeer::ScriptedPeer(Handler onText, int port, bool challenge)
    : server_("peer", QWebSocketServer::NonSecureMode), onText_(std::move(onText)) {
    server_.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
    port_ = server_.serverPort();
    QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this, challenge] {
        while (server_.hasPendingConnections()) {
            // The server is the socket's Qt parent as well, but clients_ is declared after server_
            // and so destroyed first, which keeps each socket from being deleted twice.
            std::unique_ptr<QWebSocket> client(server_.nextPendingConnection());
            ++connections;
            origin = client->origin();
            QWebSocket* raw = client.get();
            QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                             [this, raw](const QString& text) {
                                 // Parsing without exceptions turns bad JSON into a discarded
                                 // value, which is still recorded and handed to the handler.
                                 nlohmann::json frame =
                                     nlohmann::json::parse(text.toStdString(), nullptr, false);
                                 received.push_back(frame);
                                 if (onText_)
                                     onText_(*raw, frame);
                             });
            if (challenge)
                sendJson(*raw, {{"type", "event"},
                                {"event", "connect.challenge"},
                                {"payload", {{"nonce", "n"}}}});
            clients_.push_back(std::move(client));
        }
    });
}

HttpResponder::HttpResponder(int port, std::function<int()> status)
    : port_(static_cast<quint16>(port)), status_(std::move(status)) {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                // The request is not parsed. The status is asked for anew each time, so a test can
                // change it between requests.
                ++requests;
                socket->write("HTTP/1.1 " + QByteArray::number(status_()) +
                              " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    listenAgain();
}

bool HttpResponder::listenAgain() {
    return server_.listen(QHostAddress::LocalHost, port_);
}

void runOffMain(const std::function<void()>& work, int timeoutMs) {
    std::atomic<bool> done{false};
    QThread* thread = QThread::create([&] {
        work();
        done = true;
    });
    thread->start();
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Every wait of the code under test is bounded, so the work ends even when this fails.
    EXPECT_TRUE(done.load()) << "the work did not end within " << timeoutMs << " ms";
    // The worker holds references to `work` and `done` on this stack, so returning before it has
    // ended would leave them dangling.
    thread->wait();
    delete thread;
}

void sendJson(QWebSocket& socket, const nlohmann::json& value) {
    socket.sendTextMessage(QString::fromStdString(value.dump()));
}

} // namespace qvtest
