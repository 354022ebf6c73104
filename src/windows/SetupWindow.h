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
    // The notice of a sign-in that lasts only for this run, or "" while none is shown.
    QString notice() const;
    QPushButton* continueButton() const { return continueButton_; }

    void startLogin();
    void onSessionVerified();
    // The key is kept only until quit: says so and why, and waits for the user's
    // confirmation instead of giving way to the dashboard by itself.
    void showKeyNotRemembered(const QString& reason);

private:
    void render();
    void resizeWindow();
    void finishAfterLogin();
    void goToDashboard();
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
    QLabel* notice_ = nullptr;
    QProgressBar* verifiedSpinner_ = nullptr;
    QPushButton* continueButton_ = nullptr;
};

} // namespace qv
