/*
 * Lays out the repair panel once and then lets its height follow the text. setStep and setMessage
 * only change label text; a change that alters the layout comes back as a LayoutRequest, which
 * event() answers by calling fitHeight. The width never changes, so wrapping alone decides the
 * height needed.
 */
#include "dashboard/RepairProgressPanel.h"

#include "platform/Spinner.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace qv {

namespace {

constexpr int kWidth = 420;
constexpr int kLeastHeight = 160;
constexpr int kMinHeight = 120;
constexpr int kMaxHeight = 400;

// The format is set before the text, so not even the first text is examined for markup, and later
// setText calls stay plain as well.
QLabel* plainLabel(const QString& text, qreal pointSize, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    label->setFont(font);
    return label;
}

} // namespace

RepairProgressPanel::RepairProgressPanel(QWidget* parent)
    : QWidget(parent,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("repairProgressPanel");
    setWindowTitle("🔧 自主排障");

    spinner_ = new Spinner(32, this);
    spinner_->setObjectName("repairSpinner");

    step_ = plainLabel("准备中...", 11, this);
    step_->setObjectName("repairStep");
    QFont stepFont = step_->font();
    stepFont.setWeight(QFont::DemiBold);
    step_->setFont(stepFont);

    message_ = plainLabel("正在初始化检测流程...", 13, this);
    message_->setObjectName("repairMessage");
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    hint_ = plainLabel("检测/修复过程中请勿关闭此窗口，最长约 2 分钟", 11, this);
    hint_->setObjectName("repairHint");
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignCenter);
    QPalette hintPalette = hint_->palette();
    // A label draws its text in the WindowText role, so the placeholder colour is copied into that
    // role to dim the hint.
    hintPalette.setColor(QPalette::WindowText, hintPalette.color(QPalette::PlaceholderText));
    hint_->setPalette(hintPalette);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(spinner_, 0, Qt::AlignTop);
    top->addWidget(step_, 0, Qt::AlignTop);
    top->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    column->addStretch(1);
    column->addLayout(top);
    column->addWidget(message_);
    column->addWidget(hint_);
    column->addStretch(1);

    // Needs the layout installed and filled, as fitHeight reads it through layout(); the centring
    // below in turn needs the final size.
    fitHeight();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void RepairProgressPanel::fitHeight() {
    // 420 wide; as tall as the lines need, between 120 and 400, at least the first 160. A
    // fixed size also keeps the window manager's resize handle off the panel.
    layout()->activate();
    const int needed = layout()->totalHeightForWidth(kWidth);
    // A need of 140 gives 160, 230 stays 230, and 520 is cut to 400.
    setFixedSize(kWidth, std::clamp(std::max(needed, kLeastHeight), kMinHeight, kMaxHeight));
}

bool RepairProgressPanel::event(QEvent* event) {
    // The base class handles the event first and its answer is returned unchanged; refitting the
    // height is only an addition.
    const bool handled = QWidget::event(event);
    // A longer message wraps onto more lines: the layout asks again, the panel follows.
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

void RepairProgressPanel::setStep(const QString& step) {
    step_->setText(step);
}

void RepairProgressPanel::setMessage(const QString& message) {
    message_->setText(message);
}

} // namespace qv
