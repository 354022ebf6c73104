/*
 * Draws the progress of a CLIInstaller as a fixed-size panel and lets the user retry or go on. The
 * constructor builds the widgets once, subscribes to the installer's published values and then
 * leaves the updating to render(), which rereads those values and derives rows, bar, texts and
 * button visibility from them. The first show starts the run through startOnce(); retry() starts
 * another, and finish() hands the login URL to the completion callback. InstallWindow wraps the
 * view in a top-level window and takes over its size.
 */
#include "windows/InstallProgressView.h"

#include "app/L10n.h"
#include "platform/Clock.h"
#include "platform/Spinner.h"
#include "platform/WindowPlacement.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Symbol names of the step list, drawn with the nearest common glyph.
QString glyph(const QString& symbol) {
    static const QHash<QString, QString> glyphs{
        {"arrow.down.circle", QString::fromUtf8("↓")},
        {"terminal.fill", QString::fromUtf8("›_")},
        {"gearshape.2.fill", QString::fromUtf8("⚙")},
        {"checkmark.circle.fill", QString::fromUtf8("✔")},
        {"checkmark", QString::fromUtf8("✓")},
    };
    // A name without an entry comes back unchanged and would be shown as text.
    return glyphs.value(symbol, symbol);
}

const QColor kGreen(52, 199, 89);
const QColor kRed(255, 59, 48);

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

QString cssColor(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF());
}

// Paints a diagonal gradient from 15% to 5% of the highlight colour. The palette is read at each
// paint, so a changed highlight shows at the next one.
class Header : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor accent = palette().color(QPalette::Highlight);
        QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
        gradient.setColorAt(0, withAlpha(accent, 0.15));
        gradient.setColorAt(1, withAlpha(accent, 0.05));
        painter.fillRect(rect(), gradient);
    }
};

QWidget* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

// Builds the widgets first, then subscribes, renders and measures. render() touches the labels,
// rows and buttons made here, so nothing may call it before the last of them exists.
InstallProgressView::InstallProgressView(std::unique_ptr<CLIInstaller> installer,
                                         Completion onComplete, QWidget* parent)
    : QWidget(parent), installer_(std::move(installer)), onComplete_(std::move(onComplete)) {
    // Later code dereferences installer_ without a test, so a null argument is replaced by a
    // default installer here.
    if (!installer_)
        installer_ = std::make_unique<CLIInstaller>();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new Header(this);
    header->setFixedHeight(90);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(32, 0, 32, 0);
    headerRow->setSpacing(12);
    auto* bolt = new QLabel(QString::fromUtf8("⚡"), header);
    QFont boltFont = bolt->font();
    boltFont.setPixelSize(40);
    bolt->setFont(boltFont);
    bolt->setStyleSheet("color: " + cssColor(palette().color(QPalette::Highlight)));
    headerRow->addWidget(bolt);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new QLabel(header);
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    subtitle_ = new QLabel(header);
    subtitle_->setObjectName("subtitle");
    subtitle_->setWordWrap(true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    headerRow->addLayout(titles, 1);
    column->addWidget(header);
    column->addWidget(divider(this));

    // The list's paddings and gaps give way when room is short (large fonts, a two-line
    // error); a row never gets lower than its icon circle.
    const auto gap = [](int height) {
        // Preferred lets the spacer shrink to nothing, with height as its wished size;
        // addSpacing() would make it rigid.
        return new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Preferred);
    };
    auto* list = new QVBoxLayout;
    list->setContentsMargins(32, 0, 32, 0);
    list->setSpacing(0);
    list->addItem(gap(24));
    // The row count must match steps(): render() uses the row index to look up its step, so a
    // fifth row without a fifth step would read past the list.
    for (int i = 0; i < 4; ++i) {
        auto* row = new QWidget(this);
        row->setObjectName(QStringLiteral("stepRow%1").arg(i));
        row->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(14);
        auto* icon = new QLabel(row);
        // The parts of a row are not stored; render() finds them by the object names given here,
        // so the names must match in both places.
        icon->setObjectName("icon");
        icon->setFixedSize(36, 36);
        icon->setAlignment(Qt::AlignCenter);
        auto* title = new QLabel(row);
        title->setObjectName("title");
        auto* mark = new QLabel(QString::fromUtf8("✔"), row);
        mark->setObjectName("doneMark");
        mark->setStyleSheet("color: " + cssColor(kGreen));
        auto* spinner = new Spinner(14, row); // the platform spinner scaled to 0.7
        spinner->setObjectName("spinner");
        rowLayout->addWidget(icon);
        rowLayout->addWidget(title);
        rowLayout->addStretch(1);
        rowLayout->addWidget(mark);
        rowLayout->addWidget(spinner);
        if (i > 0)
            list->addItem(gap(16));
        list->addWidget(row);
        rows_.append(row);
    }
    list->addItem(gap(24));
    column->addLayout(list);
    column->addWidget(divider(this));

    auto* status = new QVBoxLayout;
    status->setContentsMargins(32, 0, 32, 20);
    status->setSpacing(8);
    bar_ = new QProgressBar(this);
    // The bar counts thousandths, so progress 0.256 is 256 and the animation can move in steps
    // finer than one percent.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    barAnimation_ = new QPropertyAnimation(bar_, "value", this);
    barAnimation_->setDuration(250);
    barAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    status->addSpacing(12);
    status->addWidget(bar_);
    auto* line = new QHBoxLayout;
    errorIcon_ = new QLabel(QString::fromUtf8("⚠"), this);
    errorIcon_->setObjectName("errorIcon");
    errorIcon_->setStyleSheet("color: " + cssColor(kRed));
    status_ = new QLabel(this);
    status_->setObjectName("status");
    status_->setWordWrap(true);
    percent_ = new QLabel(this);
    percent_->setObjectName("percent");
    QFont caption = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    status_->setFont(caption);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    digits.setPointSizeF(caption.pointSizeF());
    percent_->setFont(digits);
    // Room for the longest status, a two-line error, is kept from the start, so the rows
    // above never have to give way when one appears.
    status_->setFixedHeight(status_->fontMetrics().lineSpacing() * 2);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    line->addWidget(errorIcon_, 0, Qt::AlignTop);
    line->addWidget(status_, 1);
    line->addWidget(percent_, 0, Qt::AlignTop);
    status->addLayout(line);
    column->addLayout(status);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(32, 0, 32, 24);
    retryButton_ = new QPushButton(this);
    retryButton_->setObjectName("retryButton");
    startButton_ = new QPushButton(this);
    startButton_->setObjectName("startButton");
    for (auto* button : {retryButton_, startButton_}) {
        button->setDefault(true);
        // Their room is kept while they are hidden, so the rows above never move or shrink.
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
        button->setStyleSheet(
            "QPushButton { background: " + cssColor(palette().color(QPalette::Highlight)) +
            "; color: white; border-radius: 5px; padding: 5px 14px; }");
    }
    buttons->addWidget(retryButton_);
    buttons->addStretch(1);
    buttons->addWidget(startButton_);
    column->addLayout(buttons);

    connect(retryButton_, &QPushButton::clicked, this, [this] { retry(); });
    connect(startButton_, &QPushButton::clicked, this, [this] { finish(); });

    // Any published change renders the whole view again.
    installer_->progress.subscribe([this](double) { render(); }, this);
    installer_->stepMessage.subscribe([this](const QString&) { render(); }, this);
    installer_->isFinished.subscribe([this](bool) { render(); }, this);
    installer_->errorMessage.subscribe([this](const std::optional<QString>&) { render(); }, this);
    installer_->loginUrl.subscribe([this](const std::optional<QUrl>&) { render(); }, this);

    // The window keeps its size unless the fonts need more; then it grows rather than cut
    // anything off.
    render();
    // Measured after render(), since the wrapped labels need their texts before their height at a
    // width of 520 is known. A header row needing 104 pixels gets 104; one needing 80 keeps 90.
    header->setFixedHeight(std::max(90, headerRow->totalMinimumHeightForWidth(520)));
    // Drops the layout's cached sizes so the header height just set counts in the total below.
    column->invalidate();
    setFixedSize(520, std::max(400, column->totalMinimumHeightForWidth(520)));
}

InstallProgressView::~InstallProgressView() = default;

// Each progress value is the point at which that step is complete, in rising order. stepState()
// compares the installer's progress with it.
QList<InstallProgressView::InstallStep> InstallProgressView::steps() {
    return {
        {"arrow.down.circle", L10n::tr("install.step.download"), 0.25},
        {"terminal.fill", L10n::tr("install.step.cli"), 0.6},
        {"gearshape.2.fill", L10n::tr("install.step.gateway"), 0.85},
        {"checkmark.circle.fill", L10n::tr("install.step.done"), 1.0},
    };
}

// A step is active during the 0.25 before its completion point. At 0.4 the first step (0.25) is
// done, the second (0.6) is active from 0.35 on, and the third (0.85) is pending. The steps are
// judged independently of each other, so at 0.8 the third and the fourth (1.0, active from 0.75)
// are active together.
InstallProgressView::StepState InstallProgressView::stepState(double progress,
                                                              double stepProgress) {
    if (progress >= stepProgress)
        return StepState::done;
    if (progress >= stepProgress - 0.25)
        return StepState::active;
    return StepState::pending;
}

// Cut rather than rounded, unlike the bar's target in render(): at 0.9996 the text is 99% while
// the bar heads for 1000 of 1000.
QString InstallProgressView::percentText(double progress) {
    return QString::number(static_cast<long long>(std::trunc(progress * 100))) + "%";
}

// Sets the changing parts from the installer's present values and keeps no state between calls
// apart from the running bar animation, so repeated calls do no harm. Texts and label colours are
// renewed too, which picks up a new language or palette at the next published change.
void InstallProgressView::render() {
    const double progress = installer_->progress.get();
    const auto error = installer_->errorMessage.get();
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QColor primary = palette().color(QPalette::WindowText);

    title_->setText(L10n::tr("install.title"));
    subtitle_->setText(L10n::tr("install.subtitle"));
    subtitle_->setStyleSheet("color: " + cssColor(secondary));

    const auto list = steps();
    for (int i = 0; i < rows_.size(); ++i) {
        QWidget* row = rows_[i];
        const auto state = stepState(progress, list[i].progress);
        const QColor tint = state == StepState::done     ? kGreen
                            : state == StepState::active ? accent
                                                         : QColor(Qt::gray);
        auto* icon = row->findChild<QLabel*>("icon");
        icon->setText(glyph(state == StepState::done ? "checkmark" : list[i].icon));
        icon->setStyleSheet(
            QStringLiteral("border-radius: 18px; font-size: 14px; font-weight: 500; "
                           "background: %1; color: %2;")
                .arg(cssColor(withAlpha(tint, 0.15)),
                     cssColor(state == StepState::pending ? secondary : tint)));
        auto* title = row->findChild<QLabel*>("title");
        title->setText(list[i].title);
        title->setStyleSheet("color: " +
                             cssColor(state == StepState::pending ? secondary : primary));
        row->findChild<QLabel*>("doneMark")->setVisible(state == StepState::done);
        row->findChild<QWidget*>("spinner")->setVisible(state == StepState::active);
        row->setProperty("state", state == StepState::done     ? "done"
                                  : state == StepState::active ? "active"
                                                               : "pending");
    }

    const int target = static_cast<int>(std::lround(progress * 1000));
    // render() also runs when only a message changes. If the animation is already heading for this
    // target it is left alone: with the bar at 400 on its way to 600, a new step text would
    // otherwise restart the 250 ms run.
    if (bar_->value() != target && barAnimation_->endValue().toInt() != target) {
        barAnimation_->stop();
        // Starting from the value now shown keeps the bar from jumping when a new target arrives
        // in mid-run.
        barAnimation_->setStartValue(bar_->value());
        barAnimation_->setEndValue(target);
        barAnimation_->start();
    }

    errorIcon_->setVisible(error.has_value());
    if (error) {
        status_->setText(*error);
        status_->setStyleSheet("color: " + cssColor(kRed));
    } else {
        status_->setText(installer_->stepMessage.get());
        status_->setStyleSheet("color: " + cssColor(secondary));
    }
    percent_->setText(percentText(progress));
    percent_->setStyleSheet("color: " + cssColor(secondary));

    retryButton_->setText(L10n::tr("install.retry"));
    startButton_->setText(QString::fromUtf8("➜") + "  " + L10n::tr("install.start_button"));
    // The arrow and its spacing are for the eye; a screen reader reads the title alone.
    startButton_->setAccessibleName(L10n::tr("install.start_button"));
    retryButton_->setVisible(error.has_value());
    startButton_->setVisible(installer_->isFinished.get());
}

// Runs at every show, also when the window was closed and is shown again; startOnce() ignores the
// repeats.
void InstallProgressView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    startOnce();
}

void InstallProgressView::startOnce() {
    if (didStart_)
        return;
    // Set before the timer runs out, so a second show within the delay cannot queue a second
    // install. didStart() is therefore already true while install() is still to come.
    didStart_ = true;
    QTimer::singleShot(Clock::shared().timerMilliseconds(0.5), this,
                       [this] { installer_->install(); });
}

// Goes straight to the installer, past the didStart_ guard. The old error is cleared first, so its
// text and the retry button are gone before the new run reports anything.
void InstallProgressView::retry() {
    installer_->errorMessage.set(std::nullopt);
    installer_->install();
}

// The login URL is read at the click and may be absent, so the callback has to handle nullopt.
// Without a callback the click does nothing.
void InstallProgressView::finish() {
    if (!onComplete_)
        return;
    onComplete_(installer_->loginUrl.get());
}

InstallWindow::InstallWindow(std::unique_ptr<CLIInstaller> installer,
                             InstallProgressView::Completion onComplete, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(L10n::tr("window.install_title"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The view fixes its own size in its constructor, so the window can copy it right after.
    // Installer and callback both move on to the view.
    view_ = new InstallProgressView(std::move(installer), std::move(onComplete), this);
    layout->addWidget(view_);
    setFixedSize(view_->size());
    centreOnScreen(this);
}

} // namespace qv
