/*
 * Shows the sign-in window: a fixed header above a stack of three pages, of which state() picks
 * one from verifiedThisSession_ and AuthManager. render() brings pages and buttons in line with
 * that state and runs again when the user name or key changes. startLogin() opens the login page
 * and switches to waiting; a sessionVerified notification then leads to onSessionVerified(), which
 * shows the last page, resizes the window and lets finishAfterLogin() go to the dashboard after
 * the gateway's restart or a time limit. A notice from showKeyNotRemembered() holds that last step
 * until the user confirms.
 */
#include "windows/SetupWindow.h"

#include "account/AuthManager.h"
#include "account/LoginCallbackServer.h"
#include "app/Dashboard.h"
#include "app/L10n.h"
#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/WindowPlacement.h"
#include "runtime/GatewayManager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace qv {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Outside text (the user name) is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A pointSize of 0 keeps the default font size, and an empty color keeps the palette's text
// colour.
QLabel* styledLabel(const QString& text, int pointSize, bool bold, const QString& color,
                    QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    QFont font = label->font();
    if (pointSize > 0)
        font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    if (!color.isEmpty())
        label->setStyleSheet("color: " + color + ";");
    return label;
}

QLabel* symbol(const QString& glyph, int pointSize, const QString& color, QWidget* parent) {
    QLabel* label = styledLabel(glyph, pointSize, false, color, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(false);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QProgressBar* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0); // indeterminate
    bar->setTextVisible(false);
    bar->setFixedSize(28, 10);
    return bar;
}

} // namespace

SetupWindow::SetupWindow(bool signedIn, QWidget* parent)
    : SetupWindow(signedIn,
                  Hooks{[] { return LoginCallbackServer::shared().openLoginPage(); },
                        [] { Dashboard::show(); }},
                  parent) {}

SetupWindow::SetupWindow(bool signedIn, Hooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), hooks_(std::move(hooks)) {
    setWindowTitle(L10n::tr("window.login_title"));
    // signedIn only sets the first height, 320 or 420 as heightFor() gives for those two states;
    // the page itself comes from state().
    setFixedSize(480, signedIn ? 320 : 420);
    centreOnScreen(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName("setupHeader");
    header->setFixedHeight(100);
    header->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the gradient off the header's child labels. Alpha runs to 255 here: 38
    // is about 15% and 13 about 5%.
    header->setStyleSheet("#setupHeader { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
                          "stop:0 rgba(58,111,247,38), stop:1 rgba(58,111,247,13)); }");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(32, 0, 32, 0);
    headerRow->setSpacing(14);
    headerRow->addWidget(symbol("⚡", 30, "#3a6ff7", header));
    auto* headerText = new QVBoxLayout;
    headerText->setSpacing(3);
    headerText->addWidget(styledLabel(L10n::tr("setup.ready"), 17, true, {}, header));
    headerText->addWidget(
        styledLabel(L10n::tr("setup.free_token_desc"), 0, false, "#6e6e73", header));
    headerRow->addLayout(headerText, 1);
    column->addWidget(header);
    column->addWidget(divider(this));

    stack_ = new QStackedLayout;
    firstLogin_ = buildFirstLogin();
    reauthentication_ = buildReauthentication();
    verified_ = buildVerified();
    stack_->addWidget(firstLogin_);
    stack_->addWidget(reauthentication_);
    stack_->addWidget(verified_);
    column->addLayout(stack_, 1);
    buttons_ = buildButtons();
    column->addWidget(buttons_);

    // Subscribed only after pages and buttons exist, because render() touches widgets from all of
    // them.
    auto& auth = AuthManager::shared();
    auth.username.subscribe([this](const auto&) { render(); }, this);
    auth.apiKey.subscribe([this](const auto&) { render(); }, this);
    NotificationCenter::shared().observe(AuthManager::sessionVerified, this,
                                         [this](const Notification&) {
                                             // A closed window's view stays out of it.
                                             if (isVisible())
                                                 onSessionVerified();
                                         });
    render();
}

SetupWindow::~SetupWindow() = default;

// The verified flag is tested first, so once it is set the window stays on the last page whatever
// isLoggedIn() says.
SetupWindow::State SetupWindow::state() const {
    if (verifiedThisSession_)
        return State::verified;
    if (AuthManager::shared().isLoggedIn())
        return State::reauthentication;
    return State::firstLogin;
}

int SetupWindow::heightFor(State state) {
    switch (state) {
    case State::verified:
        return 300;
    case State::reauthentication:
        return 320;
    case State::firstLogin:
        return 420;
    }
    // An enum may hold a value outside its enumerators, so the function needs a result after the
    // switch.
    return 420;
}

QWidget* SetupWindow::buildFirstLogin() {
    auto* page = new QWidget(this);
    auto* rows = new QVBoxLayout(page);
    rows->setContentsMargins(32, 24, 32, 24);
    rows->setSpacing(14);
    const std::tuple<const char*, const char*, const char*, const char*> benefits[] = {
        {"★", "#ff9500", "setup.feature1_title", "setup.feature1_desc"},
        {"✉", "#007aff", "setup.feature2_title", "setup.feature2_desc"},
        {"✔", "#34c759", "setup.feature3_title", "setup.feature3_desc"},
    };
    for (const auto& [icon, color, title, desc] : benefits) {
        auto* row = new QHBoxLayout;
        row->setSpacing(14);
        QLabel* badge = symbol(icon, 14, color, page);
        badge->setFixedSize(38, 38);
        // lighter(185) raises the brightness to 185% and takes what passes the maximum off the
        // saturation, which leaves a pale tint of the glyph's colour. This style sheet replaces
        // the one symbol() set, so the text colour has to be repeated.
        badge->setStyleSheet(QString("background: %1; border-radius: 8px; color: %2;")
                                 .arg(QColor(color).lighter(185).name(), color));
        row->addWidget(badge);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(styledLabel(L10n::tr(title), 0, true, {}, page));
        texts->addWidget(styledLabel(L10n::tr(desc), 9, false, "#6e6e73", page));
        row->addLayout(texts, 1);
        rows->addLayout(row);
    }
    rows->addStretch();
    rows->addWidget(divider(page));
    return page;
}

QWidget* SetupWindow::buildReauthentication() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 24, 32, 0);
    column->setSpacing(20);
    column->addWidget(symbol("⟳", 32, "#3a6ff7", page));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    QLabel* title = styledLabel(L10n::tr("setup.reauth_title"), 15, true, {}, page);
    title->setAlignment(Qt::AlignCenter);
    QLabel* desc = styledLabel(L10n::tr("setup.reauth_desc"), 0, false, "#6e6e73", page);
    desc->setAlignment(Qt::AlignCenter);
    texts->addWidget(title);
    texts->addWidget(desc);
    column->addLayout(texts);
    column->addStretch();
    return page;
}

// The title stays empty until render() puts the user name in. The notice and the OK button begin
// hidden, and showKeyNotRemembered() shows them in place of the spinner.
QWidget* SetupWindow::buildVerified() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(32, 28, 32, 24);
    column->setSpacing(20);
    column->addWidget(symbol("✔", 36, "#34c759", page));
    verifiedTitle_ = styledLabel({}, 15, true, {}, page);
    verifiedTitle_->setAlignment(Qt::AlignCenter);
    QLabel* desc = styledLabel(L10n::tr("setup.reauth_success_desc"), 0, false, "#6e6e73", page);
    desc->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(verifiedTitle_);
    texts->addWidget(desc);
    column->addLayout(texts);
    verifiedSpinner_ = spinner(page);
    column->addWidget(verifiedSpinner_, 0, Qt::AlignHCenter);
    notice_ = styledLabel({}, 0, false, "#b25000", page);
    notice_->setObjectName("keyNotRemembered");
    notice_->setVisible(false);
    column->addWidget(notice_);
    continueButton_ = new QPushButton(L10n::tr("alert.ok"), page);
    continueButton_->setVisible(false);
    connect(continueButton_, &QPushButton::clicked, this, [this] { goToDashboard(); });
    column->addWidget(continueButton_, 0, Qt::AlignRight);
    column->addStretch();
    return page;
}

QWidget* SetupWindow::buildButtons() {
    auto* area = new QWidget(this);
    auto* lines = new QVBoxLayout(area);
    lines->setContentsMargins(32, 20, 32, 24);
    lines->setSpacing(6);
    auto* row = new QWidget(area);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    skipButton_ = new QPushButton(row);
    loginButton_ = new QPushButton(row);
    loginButton_->setDefault(true);
    loginSpinner_ = spinner(row);
    loginSpinner_->setVisible(false);
    layout->addStretch();
    layout->addWidget(skipButton_);
    layout->addWidget(loginSpinner_);
    layout->addWidget(loginButton_);
    connect(skipButton_, &QPushButton::clicked, this, [this] {
        // Read before close(), so the choice follows the page on which the user clicked. Skipping
        // a reauthentication goes on to the dashboard; skipping a first login just closes the
        // window.
        const bool reauth = state() == State::reauthentication;
        close();
        if (reauth && hooks_.showDashboard)
            hooks_.showDashboard();
    });
    connect(loginButton_, &QPushButton::clicked, this, [this] { startLogin(); });
    lines->addWidget(row);
    // While waiting: the browser tab may have been closed without signing in.
    reopenButton_ = new QPushButton(area);
    reopenButton_->setFlat(true);
    reopenButton_->setCursor(Qt::PointingHandCursor);
    reopenButton_->setStyleSheet("QPushButton { color: #3a6ff7; border: none; }");
    reopenButton_->setVisible(false);
    lines->addWidget(reopenButton_, 0, Qt::AlignRight);
    // The login button is disabled while waiting, so this is the way to call startLogin() again.
    connect(reopenButton_, &QPushButton::clicked, this, [this] { startLogin(); });
    return area;
}

QString SetupWindow::verifiedTitle() const {
    return verifiedTitle_ ? verifiedTitle_->text() : QString();
}

QString SetupWindow::notice() const {
    // isVisibleTo() ignores whether the window itself is shown but does count the page. A notice
    // set while another page is in front therefore reads as empty until the verified page is
    // current; resizeWindow() and finishAfterLogin() rely on this result.
    return notice_->isVisibleTo(this) ? notice_->text() : QString();
}

// Applies state() and waiting_ to the widgets. It only sets values, so it can be repeated freely.
// Texts set here follow the current language, whereas those set in the build functions are fixed
// at construction.
void SetupWindow::render() {
    const State current = state();
    switch (current) {
    case State::firstLogin:
        stack_->setCurrentWidget(firstLogin_);
        break;
    case State::reauthentication:
        stack_->setCurrentWidget(reauthentication_);
        break;
    case State::verified:
        stack_->setCurrentWidget(verified_);
        break;
    }
    buttons_->setVisible(current != State::verified);
    const bool reauth = current == State::reauthentication;
    skipButton_->setText(L10n::tr("setup.skip"));
    if (waiting_) {
        loginButton_->setText(L10n::tr(reauth ? "setup.reauth_waiting" : "setup.waiting_login"));
        loginButton_->setAccessibleName({});
    } else {
        const QString title = L10n::tr(reauth ? "setup.reauth_button" : "setup.login_button");
        loginButton_->setText("➜  " + title);
        // The arrow and its spacing are for the eye; a screen reader reads the title alone.
        loginButton_->setAccessibleName(title);
    }
    loginButton_->setEnabled(!waiting_);
    loginSpinner_->setVisible(waiting_);
    reopenButton_->setText(L10n::tr("setup.reopen_login"));
    reopenButton_->setVisible(waiting_);
    verifiedTitle_->setText(L10n::format("setup.reauth_success_title",
                                         AuthManager::shared().username.get().value_or(QString())));
}

// Opens the login page through the hook and, on success, switches to waiting; the end comes later
// with the sessionVerified notification. An unset hook counts as opened, so the window waits all
// the same.
void SetupWindow::startLogin() {
    using Outcome = LoginCallbackServer::OpenOutcome;
    const Outcome outcome = hooks_.startLogin ? hooks_.startLogin() : Outcome::opened;
    if (outcome == Outcome::opened) {
        waiting_ = true;
        render();
        return;
    }
    // No callback could arrive: say why instead of waiting for good; the button stays.
    Alerts::run({L10n::tr("setup.login_unavailable_title"),
                 L10n::format("setup.port_busy_desc", int(hooks_.callbackPort)),
                 {},
                 AlertStyle::Warning});
}

void SetupWindow::onSessionVerified() {
    // Set before render(), because state() reads it to choose the verified page.
    verifiedThisSession_ = true;
    render();
    QPointer<SetupWindow> self(this);
    // resizeWindow() reads the state again when the timer fires, so a notice added in the meantime
    // is measured too. With this as context, nothing runs after the window is destroyed.
    QTimer::singleShot(Clock::shared().timerMilliseconds(0.1), this, [this] { resizeWindow(); });
    finishAfterLogin();
}

// With a notice, the height is the larger of the state's own and what the page needs. If the page
// starts at 103 and needs 280 at this width, 383 wins over 300; needing 150 it would give 253, and
// 300 stays. Measuring with width() fits because the outer layout has no side margins.
void SetupWindow::resizeWindow() {
    // The window keeps its top edge; only its height follows the state.
    int target = heightFor(state());
    // The notice is taller than the page it is added to.
    if (!notice().isEmpty() && state() == State::verified)
        target = std::max(target, verified_->geometry().top() +
                                      verified_->layout()->totalHeightForWidth(width()));
    setFixedSize(width(), target);
}

// Puts the verified page on hold: the notice and OK button replace the spinner, and the non-empty
// notice() keeps finishAfterLogin() from moving on by itself.
void SetupWindow::showKeyNotRemembered(const QString& reason) {
    notice_->setText(L10n::tr("setup.not_remembered_title") + "\n" +
                     L10n::tr("setup.not_remembered_desc") + "\n" + reason);
    notice_->setVisible(true);
    continueButton_->setVisible(true);
    verifiedSpinner_->setVisible(false);
    // Before the session is verified the notice is stored but the window keeps its height;
    // onSessionVerified() resizes it later.
    if (state() == State::verified)
        resizeWindow();
}

void SetupWindow::goToDashboard() {
    close();
    if (hooks_.showDashboard)
        hooks_.showDashboard();
}

// Waits for the gateway's restart without blocking: an observer and a timer share one resume
// callback, and the flag lets only the first of them act. If a notice is showing at that moment
// the one chance is used up, so from then on the OK button is what leads to the dashboard.
void SetupWindow::finishAfterLogin() {
    // Resumed once, by the restart's end or the time limit, whichever comes first.
    auto resumed = std::make_shared<bool>(false);
    // Shared through a pointer because resume is built, and copied, before observe() returns the
    // token it has to remove.
    auto token = std::make_shared<NotificationCenter::Token>(0);
    QPointer<SetupWindow> self(this);
    auto resume = [self, resumed, token] {
        // Comes before the flag test and also runs on the time limit, so a restart after that no
        // longer finds this observer.
        NotificationCenter::shared().removeObserver(*token);
        // The timer is not cancelled when the restart comes first; it still fires and ends here.
        if (*resumed)
            return;
        *resumed = true;
        // A notice stays until the user has read it and goes on.
        if (!self || !self->notice().isEmpty())
            return;
        self->goToDashboard();
    };
    *token = NotificationCenter::shared().observe(GatewayManager::didRestart, this,
                                                  [resume](const Notification&) { resume(); });
    QTimer::singleShot(Clock::shared().timerMilliseconds(kRestartWaitSeconds), this, resume);
}

} // namespace qv
