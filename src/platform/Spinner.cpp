#include "platform/Spinner.h"

#include <QPainter>
#include <algorithm>

namespace qv {

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), timer_(this) {
    setFixedSize(side, side);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent* event) {
    timer_.start(80);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke grows with the size, so a large spinner does not read as a thin ring.
    const int pen = std::max(2, width() / 10);
    painter.setPen(QPen(palette().color(QPalette::Highlight), pen, Qt::SolidLine, Qt::RoundCap));
    const int inset = pen;
    painter.drawArc(rect().adjusted(inset, inset, -inset, -inset), -angle_ * 16, 270 * 16);
}

} // namespace qv
