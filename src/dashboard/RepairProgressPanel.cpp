#include "dashboard/RepairProgressPanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

namespace {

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
    setFixedWidth(420);
    setMinimumHeight(120);
    setMaximumHeight(400);

    spinner_ = new QProgressBar(this);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(32, 6);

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
    hintPalette.setColor(QPalette::WindowText, hintPalette.color(QPalette::PlaceholderText));
    hint_->setPalette(hintPalette);

    auto* top = new QHBoxLayout;
    top->setSpacing(10);
    top->addWidget(spinner_, 0, Qt::AlignTop | Qt::AlignVCenter);
    top->addWidget(step_, 0, Qt::AlignTop);
    top->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    column->addLayout(top);
    column->addWidget(message_);
    column->addWidget(hint_);

    resize(420, 160);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void RepairProgressPanel::setStep(const QString& step) {
    step_->setText(step);
}

void RepairProgressPanel::setMessage(const QString& message) {
    message_->setText(message);
}

} // namespace qv
