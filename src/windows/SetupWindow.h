#pragma once

#include "account/LoginCallbackServer.h"
#include "app/Paths.h"

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QStackedLayout;
class QProgressBar;

namespace qv {

// The login and setup window: invites a signed-out user to the web sign-in, waits for the
// callback, confirms the sign-in, and once the gateway restart the sign-in causes has ended
// (or after 18 s) gives way to the dashboard.
class SetupWindow : public QWidget {
    Q_OBJECT
public:
    enum class State { firstLogin, reauthentication, verified };

    struct Hooks {
        // Opens the login page; says why when it could not.
        std::function<LoginCallbackServer::OpenOutcome()> startLogin;
        std::function<void()> showDashboard; // main thread
        quint16 callbackPort = Paths::callbackPort;
    };

    static constexpr double kRestartWaitSeconds = 18;

    explicit SetupWindow(bool signedIn, QWidget* parent = nullptr);
    SetupWindow(bool signedIn, Hooks hooks, QWidget* parent = nullptr);
    ~SetupWindow() override;

    State state() const;
    static int heightFor(State state);
    bool isWaiting() const { return waiting_; }

    // Exposed for tests.
    QPushButton* loginButton() const { return loginButton_; }
    QPushButton* skipButton() const { return skipButton_; }
    QPushButton* reopenButton() const { return reopenButton_; }
    QString verifiedTitle() const;

    void startLogin();
    void onSessionVerified();

private:
    void render();
    void resizeWindow();
    void finishAfterLogin();
    QWidget* buildFirstLogin();
    QWidget* buildReauthentication();
    QWidget* buildVerified();
    QWidget* buildButtons();

    Hooks hooks_;
    bool waiting_ = false;
    bool verifiedThisSession_ = false;
    QStackedLayout* stack_ = nullptr;
    QWidget* firstLogin_ = nullptr;
    QWidget* reauthentication_ = nullptr;
    QWidget* verified_ = nullptr;
    QWidget* buttons_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QPushButton* skipButton_ = nullptr;
    QPushButton* reopenButton_ = nullptr;
    QProgressBar* loginSpinner_ = nullptr;
    QLabel* verifiedTitle_ = nullptr;
};

} // namespace qv
