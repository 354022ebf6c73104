#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace qv {

// The loopback listener that receives the web login's redirect. Each opening of the login
// page carries a one-time unguessable state in the callback URL; only a complete GET of
// "/auth/callback" with such a state and a loopback Host signs in. Pages whose address
// carries a secret (the login page with its state, the recharge page with the key) reach the
// browser through a one-time start address of this listener, "/auth/start/<id>", which
// answers once with a redirect. Everything else gets 400 and changes nothing.
//
// Connections are served on a thread of their own, so no peer can hold the main thread; the
// outcome of a sign-in is handed to the main thread. Only the user's own sockets are served:
// every other connection, and one whose owner cannot be found, is closed unread.
class LoginCallbackServer : public QObject {
    Q_OBJECT
public:
    // Called on the main thread.
    struct Hooks {
        // Hands the credentials over; false when they were refused.
        std::function<bool(const QString& username, const QString& apiKey)> saveCredentials;
        std::function<void(const QString& username, const QString& apiKey)> trackLoginSuccess;
        std::function<void()> activateApplication;
        std::function<void(const QUrl&)> openBrowser;
    };

    enum class OpenOutcome {
        opened,
        notListening, // the port is taken: no callback could arrive
    };

    // A request must be whole within this time from its accept.
    static constexpr int kRequestTimeoutSeconds = 10;
    // Open connections of one user, and connections taken from the kernel per turn of the
    // listener's event loop.
    static constexpr int kMaxConnectionsPerUser = 16;
    static constexpr int kAcceptsPerTurn = 4;
    static constexpr std::size_t kMaxPendingStates = 8;
    static constexpr std::size_t kMaxStartAddresses = 16;
    // A state or a start address not used by then is forgotten.
    static constexpr double kStateLifetimeSeconds = 600;

    static LoginCallbackServer& shared();
    LoginCallbackServer(Hooks hooks, quint16 port);
    ~LoginCallbackServer() override;

    // Main thread, before the first callback; the event tracker adds "login_success" here.
    void setTrackLoginSuccess(
        std::function<void(const QString& username, const QString& apiKey)> track) {
        hooks_.trackLoginSuccess = std::move(track);
    }

    // Main thread. The socket is bound here, at once; connections are served on the
    // listener's own thread.
    void start();
    void stop();
    bool isListening() const { return thread_ != nullptr; }
    quint16 port() const { return port_; }

    // Main thread. Opens the login page for a new one-time state, through a start address
    // (the state must not show on a command line); only while listening.
    OpenOutcome openLoginPage();
    // Main thread. Opens `target` (http or https), whose address carries a secret, through a
    // start address; only while listening.
    OpenOutcome openThroughStartAddress(const QUrl& target);
    std::size_t pendingLogins() const;

    // "http://127.0.0.1:<port>/auth/start/"
    QString startAddressPrefix() const;

    static QByteArray successPage(const QString& username);
    static QByteArray httpReply(int status, const QByteArray& body);
    static QByteArray redirectReply(const QUrl& target);

private:
    struct Registry;
    class Worker;

    QUrl loginPageURL(const QByteArray& state) const;
    std::optional<QUrl> addStart(const QUrl& target, const QByteArray& state);
    void scheduleExpiry();
    void signedIn(const QString& username, const QString& apiKey);

    Hooks hooks_;
    quint16 port_;
    std::shared_ptr<Registry> registry_;
    std::unique_ptr<QThread> thread_;
    std::unique_ptr<Worker> worker_;
    QTimer expiryTimer_;
};

// Main thread. Opens a page whose address carries a secret through the shared listener's
// start address. While the listener cannot run (its port taken), the page opens without its
// query, as for a signed-out user: the secret goes on no command line.
void openSecretPage(const QUrl& target);

} // namespace qv
