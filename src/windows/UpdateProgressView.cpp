/*
 * Shows the progress of a short shutdown sequence and reports when it has ended. Showing the
 * window makes its child view appear, and that starts the sequence on a worker thread without a
 * further call. The worker runs the two blocking actions with pauses between them and posts each
 * change of the display to the main thread, where step, progress and done flag are stored and
 * drawn together. The last post calls the ready callback, provided the view still exists.
 */
#include "windows/UpdateProgressView.h"

#include "app/L10n.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/WindowPlacement.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cmath>

namespace qv {

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

UpdateProgressView::UpdateProgressView(bool hasOldVersion, std::function<void()> onReady,
                                       Actions actions, QWidget* parent)
    : QWidget(parent), hasOldVersion_(hasOldVersion), onReady_(std::move(onReady)),
      actions_(std::move(actions)), step_(L10n::tr("update.preparing")) {
    setFixedSize(480, 260);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setFixedHeight(80);
    header->setAutoFillBackground(true);
    // The tint runs diagonally from about 15% opacity (38 of 255) to 5% (13 of 255). The rule has
    // no selector, so it also reaches the child widgets; the labels set a transparent background
    // to avoid painting the gradient again.
    header->setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
                          "stop:0 rgba(10,132,255,38), stop:1 rgba(10,132,255,13));");
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(32, 0, 32, 0);
    headerRow->setSpacing(14);
    auto* icon = new QLabel(header);
    icon->setObjectName("icon");
    icon->setText(hasOldVersion_ ? QStringLiteral("⟳") : QStringLiteral("⚡"));
    icon->setToolTip(iconName());
    icon->setStyleSheet("font-size: 36px; color: palette(highlight); background: transparent;");
    headerRow->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    auto* titleLabel = new QLabel(title(), header);
    titleLabel->setObjectName("title");
    titleLabel->setStyleSheet("font-weight: bold; font-size: 15pt; background: transparent;");
    auto* subtitle = new QLabel(L10n::tr("update.subtitle"), header);
    subtitle->setStyleSheet("color: palette(mid); background: transparent;");
    titles->addWidget(titleLabel);
    titles->addWidget(subtitle);
    headerRow->addLayout(titles);
    headerRow->addStretch();
    layout->addWidget(header);
    layout->addWidget(divider(this));

    auto* area = new QVBoxLayout;
    area->setContentsMargins(32, 28, 32, 28);
    area->setSpacing(16);
    bar_ = new QProgressBar(this);
    // Ten times finer than the percentage text, so the bar can move within one percent.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    area->addWidget(bar_);
    auto* row = new QHBoxLayout;
    stepLabel_ = new QLabel(this);
    stepLabel_->setObjectName("step");
    stepLabel_->setTextFormat(Qt::PlainText);
    percentLabel_ = new QLabel(this);
    percentLabel_->setObjectName("percent");
    row->addWidget(stepLabel_);
    row->addStretch();
    row->addWidget(percentLabel_);
    area->addLayout(row);
    layout->addLayout(area);
    layout->addWidget(divider(this));

    auto* footer = new QLabel(L10n::tr("update.no_close"), this);
    footer->setContentsMargins(0, 14, 0, 14);
    footer->setAlignment(Qt::AlignCenter);
    footer->setStyleSheet("color: palette(mid);");
    layout->addWidget(footer);
    // Needs both labels and the bar to exist, so it comes after the layout is built; it shows the
    // preparing text at 0%.
    render();
}

UpdateProgressView::~UpdateProgressView() = default;

// The name is not drawn: the header shows a text character as its icon and uses this string only
// as the tooltip.
QString UpdateProgressView::iconName() const {
    return hasOldVersion_ ? "arrow.triangle.2.circlepath.circle.fill" : "bolt.circle.fill";
}

QString UpdateProgressView::title() const {
    return L10n::tr(hasOldVersion_ ? "update.title_update" : "update.title_install");
}

// Truncates, so 0.999 gives 99% and 100% appears only when progress reaches 1.
QString UpdateProgressView::percentText() const {
    return QString::number(static_cast<long long>(std::trunc(progress_ * 100))) + "%";
}

// Every show made by the program starts a run, with no record of an earlier one, so the view is
// meant to be shown once.
void UpdateProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window system's own show (un-minimising) is not a new appearance.
    if (!event->spontaneous())
        startUpdate();
}

// Replaces the three values together and redraws, so text, percentage and bar agree. Call it on
// the main thread only, as it touches widgets.
void UpdateProgressView::setStep(const QString& key, double progress, bool done) {
    step_ = L10n::tr(key);
    progress_ = progress;
    done_ = done;
    render();
}

void UpdateProgressView::render() {
    // Once done, the ready text replaces the step text on screen; the last step's own text can
    // then be read only through step().
    stepLabel_->setText(done_ ? "✓ " + L10n::tr("update.ready") : step_);
    stepLabel_->setStyleSheet(done_ ? "color: green;" : "color: palette(mid);");
    percentLabel_->setText(percentText());
    // Rounds where the percentage truncates: 0.3 becomes 300 and 0.7 becomes 700 on the bar's
    // scale.
    bar_->setValue(static_cast<int>(std::lround(progress_ * 1000)));
}

void UpdateProgressView::startUpdate() {
    // The worker holds the view weakly: a window closed meanwhile gets no more updates.
    QPointer<UpdateProgressView> self(this);
    // A copy lets the worker run the actions without touching the view, so both still run if the
    // view is destroyed meanwhile.
    const Actions actions = actions_;
    auto onMain = [self](std::function<void(UpdateProgressView&)> change) {
        // The view is checked inside the posted call, on the main thread, because it may go
        // between posting and running.
        dispatch::onMain([self, change] {
            if (self)
                change(*self);
        });
    };
    // The display goes to 30% before the first action, 70% before the second and 100% after both.
    // Each action blocks this thread, so the next step is not posted until it returns; an empty
    // action is skipped but its pause remains.
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [actions, onMain] {
        onMain([](UpdateProgressView& v) { v.setStep("update.step.exit", 0.3, false); });
        if (actions.stopInstalledCopy)
            actions.stopInstalledCopy();
        Clock::shared().sleep(1.5);
        onMain([](UpdateProgressView& v) { v.setStep("update.step.stop", 0.7, false); });
        if (actions.unloadLaunchAgent)
            actions.unloadLaunchAgent();
        Clock::shared().sleep(0.5);
        onMain([](UpdateProgressView& v) { v.setStep("update.step.done", 1.0, true); });
        // Leaves the finished state visible for a moment before the ready callback runs.
        Clock::shared().sleep(0.6);
        // The callback is read from the view on the main thread, so it is not called once the view
        // is gone.
        onMain([](UpdateProgressView& v) {
            if (v.onReady_)
                v.onReady_();
        });
    });
}

MoveToApplicationsWindow::MoveToApplicationsWindow(bool hasOldVersion,
                                                   std::function<void()> onReady,
                                                   UpdateProgressView::Actions actions,
                                                   QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
    setWindowTitle(L10n::tr(hasOldVersion ? "window.updating" : "window.installing"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // As a child, the view gets its show event when this window is shown, which starts the update.
    view_ = new UpdateProgressView(hasOldVersion, std::move(onReady), std::move(actions), this);
    layout->addWidget(view_);
    // Matches the view's own fixed size, as the layout adds no margins; set before centring so
    // that the final size is used.
    setFixedSize(480, 260);
    centreOnScreen(this);
}

// The refusal is unconditional, so close() has no effect after the run either; taking the window
// away needs hide() or deletion.
void MoveToApplicationsWindow::closeEvent(QCloseEvent* event) {
    // No close button; the window also refuses other ways of closing while the move runs.
    event->ignore();
}

} // namespace qv
