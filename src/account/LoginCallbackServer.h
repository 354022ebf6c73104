#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <deque>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace qv {

class PrivatePage;

// The loopback listener that receives the web login's redirect. Each opening of the login
// page carries a one-time unguessable state in the callback URL; only a complete GET of
// "/auth/callback" with such a state and a loopback Host signs in. Everything else gets 400
// and changes nothing. Runs on the main thread's event loop without blocking it.
class LoginCallbackServer : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Hands the credentials over; false when they were refused.
        std::function<bool(const QString& username, const QString& apiKey)> saveCredentials;
        std::function<void(const QString& username, const QString& apiKey)> trackLoginSuccess;
        std::function<void()> activateApplication;
        std::function<void(const QUrl&)> openBrowser;
    };

    enum class OpenOutcome {
        opened,
        notListening,    // the port is taken: no callback could arrive
        pageUnavailable, // the private page could not be written
    };

    static constexpr int kIdleTimeoutSeconds = 10;
    static constexpr int kMaxConnections = 16;
    static constexpr std::size_t kMaxPendingStates = 8;
    // A state not used by then is forgotten, and its page with it.
    static constexpr double kStateLifetimeSeconds = 600;

    static LoginCallbackServer& shared();
    LoginCallbackServer(Hooks hooks, quint16 port);
    ~LoginCallbackServer() override;

    // Main thread, before the first callback; the event tracker adds "login_success" here.
    void setTrackLoginSuccess(
        std::function<void(const QString& username, const QString& apiKey)> track) {
        hooks_.trackLoginSuccess = std::move(track);
    }

    void start();
    void stop();
    bool isListening() const;
    quint16 port() const { return port_; }

    // Main thread. Opens the login page for a new one-time state, through a private page
    // (the state must not show on a command line); only while listening.
    OpenOutcome openLoginPage();
    std::size_t pendingLogins() const { return pending_.size(); }

    static QByteArray successPage(const QString& username);
    static QByteArray httpReply(int status, const QByteArray& body);

private:
    struct PendingLogin {
        QByteArray state;
        QDeadlineTimer expiry;
        std::unique_ptr<PrivatePage> page;
    };

    QUrl loginPageURL(const QByteArray& state) const;
    void handleConnection(QTcpSocket* socket);
    bool isOwnUsersConnection(const QTcpSocket& socket) const;
    void handleBytes(QTcpSocket* socket);
    bool consumeState(std::string_view state);
    void dropExpiredLogins();
    void forgetPendingLogins();

    Hooks hooks_;
    quint16 port_;
    std::unique_ptr<QTcpServer> listener_;
    std::deque<PendingLogin> pending_;
    QTimer expiryTimer_;
    int connections_ = 0;
    int foreignDrops_ = 0;
};

} // namespace qv
