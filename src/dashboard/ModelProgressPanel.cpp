/*
 * Builds a small always-on-top window whose content is decided once, in the constructor: a message
 * that starts with the check mark stands alone, and any other gets a busy bar above it.
 * hasSpinner_ keeps that choice and is not worked out again if the label's text changes later.
 */
#include "dashboard/ModelProgressPanel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

ModelProgressPanel::ModelProgressPanel(const QString& message)
    : QWidget(nullptr,
              Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName("modelProgressPanel");
    setWindowTitle(QStringLiteral("切换模型"));
    // Showing the panel must not take the keyboard focus from the window in use.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(380, 160);

    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->addStretch(1);
    hasSpinner_ = !message.startsWith(QStringLiteral("✅"));
    if (hasSpinner_) {
        auto* spinner = new QProgressBar(this);
        spinner->setObjectName("modelProgressSpinner");
        // An empty range, 0 to 0, puts QProgressBar in its busy state.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(120, 6);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    }
    // The message carries a model id from the service: shown as text, never as markup.
    label_ = new QLabel(message, this);
    label_->setObjectName("modelProgressLabel");
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignCenter);
    QFont labelFont = label_->font();
    labelFont.setPointSize(13);
    label_->setFont(labelFont);
    if (hasSpinner_)
        label_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(label_, 0, Qt::AlignHCenter);
    column->addStretch(1);

    // The fixed size set above makes rect().center() (189, 79), which centres the panel; without a
    // screen no position is set.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

} // namespace qv
