#pragma once

#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace qvtest {

// A loopback TCP port that was free a moment ago.
int freePort();

// The gateway runtime stand-in, run from the build's package with its own state folder.
class RuntimeGateway {
public:
    RuntimeGateway(int port, const QString& token);
    ~RuntimeGateway();
    // Starts it and waits until "/healthz" answers 200.
    bool start();
    void stop();
    QString stateDir() const { return dir_.path(); }
    int port() const { return port_; }

private:
    int port_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
};

// A WebSocket peer whose answers the test scripts: `onText` runs for every text frame the
// client sends, on the main thread.
class ScriptedPeer {
public:
    using Handler = std::function<void(QWebSocket& client, const nlohmann::json& frame)>;

    // Listens on `port`, or on a free one when it is 0; with `challenge`, greets every
    // connection with the "connect.challenge" event as a gateway does.
    explicit ScriptedPeer(Handler onText = {}, int port = 0, bool challenge = false);
    int port() const { return port_; }
    // Frames the client sent, parsed; the Origin the last client opened with.
    std::vector<nlohmann::json> received;
    QString origin;
    int connections = 0;

private:
    QWebSocketServer server_;
    std::vector<std::unique_ptr<QWebSocket>> clients_;
    Handler onText_;
    int port_ = 0;
};

// Answers every HTTP request on 127.0.0.1:<port> with the status `status()` gives.
class HttpResponder {
public:
    explicit HttpResponder(
        int port, std::function<int()> status = [] { return 200; });
    bool listening() const { return server_.isListening(); }
    // Stops taking connections, as a gateway does while it restarts; and starts again.
    void stopListening() { server_.close(); }
    bool listenAgain();
    int requests = 0;

private:
    QTcpServer server_;
    quint16 port_;
    std::function<int()> status_;
};

// Runs `work` on a worker thread and serves the main thread's events until it has ended.
void runOffMain(const std::function<void()>& work, int timeoutMs = 60000);

// Text of a JSON value sent as a text frame.
void sendJson(QWebSocket& socket, const nlohmann::json& value);

} // namespace qvtest
