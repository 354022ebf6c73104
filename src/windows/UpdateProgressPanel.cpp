/*
 * Runs an update in a small panel that follows one of two shared updaters. A static run method
 * opens the panel, subscribes it to the updater's progress and state, and only then starts the
 * update, so that early reports have somewhere to go. When the run ends, the finish callback drops
 * both subscriptions, reads the final phase and picks the ending: a countdown after a runtime
 * update, a close button after a failure. The panel deletes itself on close, so the finish and
 * countdown callbacks hold it through a QPointer.
 */
#include "windows/UpdateProgressPanel.h"

#include "app/L10n.h"
#include "platform/Dispatch.h"
#include "platform/WindowPlacement.h"
#include "updates/AppUpdater.h"
#include "updates/BundleUpdater.h"

#include <QFont>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <algorithm>

namespace qv {

namespace {

constexpr int panelWidth = 360;
// This comes to 70, so a status line of the minimum height 18 plus the bottom margin of 32 gives
// the initial panel height of 120.
constexpr int statusTop = 120 - 32 - 18;
constexpr int statusWidth = 320;
constexpr int statusMinHeight = 18;
constexpr int statusBottomMargin = 32;

} // namespace

UpdateProgressPanel::UpdateProgressPanel(const QString& title, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      bar_(new QProgressBar(this)), percent_(new QLabel("0%", this)),
      status_(new QLabel(L10n::tr("update.progress.downloading"), this)) {
    setWindowTitle(title);
    setFixedSize(panelWidth, 120);
    centreOnScreen(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Frames from the panel's layout, with the origin at the top left here.
    bar_->setGeometry(20, 120 - 60 - 16, 270, 16);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    // The right edge falls at 294 + 46 = 340, level with the status line's 20 + 320, and leaves a
    // gap of 4 after the bar, which ends at 290.
    percent_->setGeometry(294, 120 - 58 - 18, 46, 18);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont digits = percent_->font();
    digits.setPointSize(12);
    digits.setWeight(QFont::Medium);
    digits.setStyleHint(QFont::Monospace);
    percent_->setFont(digits);
    QFont small = status_->font();
    small.setPointSize(11);
    status_->setFont(small);
    status_->setForegroundRole(QPalette::PlaceholderText);
    // Failure reasons end up in this label; plain text shows any markup characters in them
    // literally.
    status_->setTextFormat(Qt::PlainText);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Has to come before setStatusText, because the label's height for a given width depends on
    // wrapping.
    status_->setWordWrap(true);
    // The label has no geometry yet; passing its own text back through the setter gives it one and
    // sizes the panel to match.
    setStatusText(status_->text());
}

UpdateProgressPanel* UpdateProgressPanel::open(const QString& title) {
    // Owned by the window system once shown; closing deletes it.
    auto* panel = new UpdateProgressPanel(title);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // Without a primary screen the panel keeps the position the constructor gave it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = panel->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        panel->move(frame.topLeft());
    }
    panel->show();
    panel->raise();
    return panel;
}

void UpdateProgressPanel::setStatusText(const QString& text) {
    status_->setText(text);
    // Text that needs a height of 30 makes the panel 70 + 30 + 32 = 132 high; a later short text
    // shrinks it back to 120.
    const int height = std::max(statusMinHeight, status_->heightForWidth(statusWidth));
    status_->setGeometry(20, statusTop, statusWidth, height);
    setFixedSize(panelWidth, statusTop + height + statusBottomMargin);
}

// Expects a fraction from 0 to 1. The cast truncates, so 0.999 reads 99% and 100% appears only at
// completion.
void UpdateProgressPanel::showProgress(double fraction) {
    bar_->setValue(int(fraction * 100));
    percent_->setText(QString::number(int(fraction * 100)) + "%");
}

// A finished runtime update writes nothing here, because the countdown takes over the status line.
void UpdateProgressPanel::showBundleState(const UpdateState& state) {
    switch (state.phase) {
    case UpdatePhase::idle:
    case UpdatePhase::done:
        return;
    case UpdatePhase::downloading:
        setStatusText(L10n::tr("update.bundle.downloading"));
        return;
    case UpdatePhase::installing:
        setStatusText(L10n::tr("update.bundle.installing"));
        return;
    case UpdatePhase::restarting:
        setStatusText(L10n::tr("update.bundle.restarting"));
        return;
    case UpdatePhase::failed:
        setStatusText("❌ " + state.reason);
        return;
    }
}

// Unlike the runtime variant, `done` has its own text, as no countdown follows, and `restarting`
// leaves the line as it is.
void UpdateProgressPanel::showAppState(const UpdateState& state) {
    switch (state.phase) {
    case UpdatePhase::idle:
    case UpdatePhase::restarting:
        return;
    case UpdatePhase::downloading:
        setStatusText(L10n::tr("update.progress.downloading"));
        return;
    case UpdatePhase::installing:
        setStatusText(L10n::tr("update.progress.installing"));
        return;
    case UpdatePhase::done:
        setStatusText(L10n::tr("update.progress.done"));
        return;
    case UpdatePhase::failed:
        setStatusText("❌ " + state.reason);
        return;
    }
}

void UpdateProgressPanel::allowClosing() {
    setWindowFlag(Qt::WindowCloseButtonHint, true);
    // Changing a window flag hides a visible widget in Qt, so it has to be shown again.
    show();
}

void UpdateProgressPanel::runBundleUpdate(const QString& title, const VersionInfo& offer,
                                          BundleCompletion completion) {
    // It closes (and goes) after the countdown, or when the user closes it after a failure.
    UpdateProgressPanel* const panel = open(title);
    BundleUpdater& updater = BundleUpdater::shared();
    const auto progressToken =
        updater.progress.subscribe([panel](double p) { panel->showProgress(p); }, panel);
    const auto stateToken = updater.state.subscribe(
        [panel](const UpdateState& s) { panel->showBundleState(s); }, panel);
    QPointer<UpdateProgressPanel> guard(panel);
    // Captures copies of the offer and the completion, since this function returns while the
    // update is still running.
    auto finished = [guard, progressToken, stateToken, offer, completion] {
        BundleUpdater& shared = BundleUpdater::shared();
        // Unsubscribing comes before the guard check so that it also happens when the panel is
        // already gone.
        shared.progress.unsubscribe(progressToken);
        shared.state.unsubscribe(stateToken);
        if (!guard)
            return;
        if (shared.state.get().phase == UpdatePhase::done)
            guard->startRestartCountdown(countdownSeconds, offer, completion);
        else
            guard->allowClosing();
    };
    if (!updater.performUpdate(offer, finished)) {
        // Another run is under way and already has its panel.
        updater.progress.unsubscribe(progressToken);
        // The subscriptions hold the raw panel pointer, so they go before close() sets off the
        // panel's deletion.
        updater.state.unsubscribe(stateToken);
        panel->close();
    }
}

// Wired like the runtime update but without a completion: the finish callback touches the panel
// only after a failure, to add the close button.
void UpdateProgressPanel::runAppUpdate(const QString& title, const VersionInfo& offer) {
    UpdateProgressPanel* const panel = open(title);
    AppUpdater& updater = AppUpdater::shared();
    const auto progressToken =
        updater.progress.subscribe([panel](double p) { panel->showProgress(p); }, panel);
    const auto stateToken =
        updater.state.subscribe([panel](const UpdateState& s) { panel->showAppState(s); }, panel);
    QPointer<UpdateProgressPanel> guard(panel);
    auto finished = [guard, progressToken, stateToken] {
        AppUpdater& shared = AppUpdater::shared();
        shared.progress.unsubscribe(progressToken);
        shared.state.unsubscribe(stateToken);
        // After a success the application is quitting; a failure stays readable.
        if (guard && shared.state.get().phase == UpdatePhase::failed)
            guard->allowClosing();
    };
    if (!updater.performUpdate(offer, finished)) {
        updater.progress.unsubscribe(progressToken);
        updater.state.unsubscribe(stateToken);
        panel->close();
    }
}

// Each call handles one tick and schedules the next. Starting at 5 it shows 5, 4, 3, 2, 1 and
// completes on the call with 0, about five seconds later; a start below 1 completes at once.
void UpdateProgressPanel::startRestartCountdown(int counter, const VersionInfo& offer,
                                                const BundleCompletion& completion) {
    if (counter < 1) {
        if (completion.trackComplete)
            completion.trackComplete(offer);
        // Deletion on close is deferred to the event loop, so the rest of this call can still run.
        close();
        if (completion.showDashboard)
            completion.showDashboard();
        return;
    }
    setStatusText(L10n::format("update.bundle.countdown", counter));
    // If the panel is destroyed between ticks the chain stops, and neither completion callback is
    // called.
    dispatch::onMainAfter(1.0, [self = QPointer(this), counter, offer, completion] {
        if (self)
            self->startRestartCountdown(counter - 1, offer, completion);
    });
}

} // namespace qv
