#include "windows/UpdateProgressPanel.h"

#include "app/L10n.h"
#include "platform/Dispatch.h"
#include "platform/WindowPlacement.h"
#include "updates/AppUpdater.h"
#include "updates/BundleUpdater.h"

#include <QFont>
#include <QPointer>

namespace qv {

UpdateProgressPanel::UpdateProgressPanel(const QString& title, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::CustomizeWindowHint),
      bar_(new QProgressBar(this)), percent_(new QLabel("0%", this)),
      status_(new QLabel(L10n::tr("update.progress.downloading"), this)) {
    setWindowTitle(title);
    setFixedSize(360, 120);
    centreOnScreen(this);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Frames from the panel's layout, with the origin at the top left here.
    bar_->setGeometry(20, 120 - 60 - 16, 270, 16);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    percent_->setGeometry(294, 120 - 58 - 18, 46, 18);
    percent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QFont digits = percent_->font();
    digits.setPointSize(12);
    digits.setWeight(QFont::Medium);
    digits.setStyleHint(QFont::Monospace);
    percent_->setFont(digits);
    status_->setGeometry(20, 120 - 32 - 18, 320, 18);
    QFont small = status_->font();
    small.setPointSize(11);
    status_->setFont(small);
    status_->setForegroundRole(QPalette::PlaceholderText);
    status_->setTextFormat(Qt::PlainText);
}

void UpdateProgressPanel::showProgress(double fraction) {
    bar_->setValue(int(fraction * 100));
    percent_->setText(QString::number(int(fraction * 100)) + "%");
}

void UpdateProgressPanel::showBundleState(const UpdateState& state) {
    switch (state.phase) {
    case UpdatePhase::idle:
    case UpdatePhase::done:
        return;
    case UpdatePhase::downloading:
        status_->setText(L10n::tr("update.bundle.downloading"));
        return;
    case UpdatePhase::installing:
        status_->setText(L10n::tr("update.bundle.installing"));
        return;
    case UpdatePhase::restarting:
        status_->setText(L10n::tr("update.bundle.restarting"));
        return;
    case UpdatePhase::failed:
        status_->setText("❌ " + state.reason);
        return;
    }
}

void UpdateProgressPanel::showAppState(const UpdateState& state) {
    switch (state.phase) {
    case UpdatePhase::idle:
    case UpdatePhase::restarting:
        return;
    case UpdatePhase::downloading:
        status_->setText(L10n::tr("update.progress.downloading"));
        return;
    case UpdatePhase::installing:
        status_->setText(L10n::tr("update.progress.installing"));
        return;
    case UpdatePhase::done:
        status_->setText(L10n::tr("update.progress.done"));
        return;
    case UpdatePhase::failed:
        status_->setText("❌ " + state.reason);
        return;
    }
}

void UpdateProgressPanel::allowClosing() {
    setWindowFlag(Qt::WindowCloseButtonHint, true);
    show();
}

void UpdateProgressPanel::runBundleUpdate(const QString& title, const VersionInfo& offer,
                                          BundleCompletion completion) {
    // Owned by the window system once shown: it closes (and goes) after the countdown, or
    // when the user closes it after a failure.
    auto* panel = new UpdateProgressPanel(title);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    panel->raise();
    BundleUpdater& updater = BundleUpdater::shared();
    const auto progressToken =
        updater.progress.subscribe([panel](double p) { panel->showProgress(p); }, panel);
    const auto stateToken = updater.state.subscribe(
        [panel](const UpdateState& s) { panel->showBundleState(s); }, panel);
    QPointer<UpdateProgressPanel> guard(panel);
    auto finished = [guard, progressToken, stateToken, offer, completion] {
        BundleUpdater& shared = BundleUpdater::shared();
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
        updater.state.unsubscribe(stateToken);
        panel->close();
    }
}

void UpdateProgressPanel::runAppUpdate(const QString& title, const VersionInfo& offer) {
    auto* panel = new UpdateProgressPanel(title);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    panel->raise();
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

void UpdateProgressPanel::startRestartCountdown(int counter, const VersionInfo& offer,
                                                const BundleCompletion& completion) {
    if (counter < 1) {
        if (completion.trackComplete)
            completion.trackComplete(offer);
        close();
        if (completion.showDashboard)
            completion.showDashboard();
        return;
    }
    status_->setText(L10n::format("update.bundle.countdown", counter));
    dispatch::onMainAfter(1.0, [self = QPointer(this), counter, offer, completion] {
        if (self)
            self->startRestartCountdown(counter - 1, offer, completion);
    });
}

} // namespace qv
