/*
 * Paints a translucent black layer over its own area and centres a card on it with a title and the
 * seconds left. It runs no timer: its owner calls showSeconds for each count, which stores the
 * number, rewrites the label and emits secondsShown. The stored count lets setLanguage rewrite
 * both texts without being given a new one.
 */
#include "dashboard/GatewayRestartOverlay.h"

#include "app/L10n.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

namespace qv {

GatewayRestartOverlay::GatewayRestartOverlay(QWidget* parent, int seconds, const QString& language)
    : QWidget(parent), language_(language) {
    setObjectName("gatewayRestartOverlay");
    // Takes the clicks too: the page under it is about to lose its gateway.
    setAttribute(Qt::WA_NoMousePropagation);

    auto* card = new QWidget(this);
    card->setObjectName("restartCard");
    card->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the background and the radius off the labels and the bar inside the
    // card.
    card->setStyleSheet(QStringLiteral("#restartCard { background: palette(window); "
                                       "border-radius: 12px; }"));
    card->setMinimumWidth(240);

    auto* spinner = new QProgressBar(card);
    // Minimum and maximum both 0 turn the bar into a busy indicator.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(24, 6);

    title_ = new QLabel(L10n::tr("gateway.restarting.title", language_), card);
    title_->setObjectName("restartTitle");
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = title_->font();
    titleFont.setPointSize(14);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);

    countdown_ = new QLabel(card);
    countdown_->setObjectName("restartCountdown");
    countdown_->setTextFormat(Qt::PlainText);
    countdown_->setAlignment(Qt::AlignCenter);
    QFont countdownFont = countdown_->font();
    countdownFont.setPointSize(12);
    countdown_->setFont(countdownFont);
    countdown_->setForegroundRole(QPalette::PlaceholderText);
    // Needs countdown_ to exist. The signal emitted here reaches nobody, as nothing can be
    // connected before the constructor returns, so the first count has to be read from the label.
    showSeconds(seconds);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 24, 28, 24);
    column->setSpacing(6);
    column->addLayout(row);
    column->addWidget(countdown_, 0, Qt::AlignHCenter);

    auto* centre = new QGridLayout(this);
    centre->addWidget(card, 0, 0, Qt::AlignCenter);
}

void GatewayRestartOverlay::showSeconds(int seconds) {
    seconds_ = seconds;
    countdown_->setText(L10n::fill(L10n::tr("gateway.restarting.countdown", language_),
                                   {QString::number(seconds)}));
    emit secondsShown(seconds);
}

// Emits no secondsShown, because the count itself does not change.
void GatewayRestartOverlay::setLanguage(const QString& language) {
    language_ = language;
    title_->setText(L10n::tr("gateway.restarting.title", language_));
    countdown_->setText(L10n::fill(L10n::tr("gateway.restarting.countdown", language_),
                                   {QString::number(seconds_)}));
}

void GatewayRestartOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // 0.45 * 255 is 114.75, which the cast cuts to an alpha of 114.
    painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(0.45 * 255)));
}

} // namespace qv
