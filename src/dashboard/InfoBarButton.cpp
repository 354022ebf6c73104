#include "dashboard/InfoBarButton.h"

#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

QString colourText(const QColor& colour, double alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(alpha);
}

} // namespace

InfoBarButton::InfoBarButton(const QString& title, InfoBarButtonStyle style, QWidget* parent)
    : QPushButton(parent), style_(std::move(style)) {
    setFlat(true);
    setFixedHeight(24);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    QFont titleFont = font();
    // The bar is drawn to a design in logical pixels; points here would be a third larger
    // and push the bar past the window's width.
    titleFont.setPixelSize(12);
    titleFont.setWeight(QFont::Medium);
    setFont(titleFont);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const QString sheet =
        style_.tint
            ? QStringLiteral("QPushButton { background: %1; border: 0.5px solid %2; "
                             "border-radius: 6px; color: %3; padding: 0 2px; }")
                  .arg(colourText(*style_.tint, 0.15), colourText(*style_.tint, 0.3),
                       style_.tint->name())
            : QStringLiteral("QPushButton { background: %1; border: none; "
                             "border-radius: 6px; color: %2; padding: 0 2px; }")
                  .arg(colourText(palette().color(QPalette::WindowText), 0.1), secondary.name());
    setStyleSheet(sheet);
    setTitle(title);
}

void InfoBarButton::setTitle(const QString& title) {
    if (title.isEmpty()) {
        setText(QString());
        return;
    }
    // "&" would otherwise mark a shortcut and vanish from the title.
    QString shown = title;
    shown.replace('&', QStringLiteral("&&"));
    setText(shown);
}

QSize InfoBarButton::sizeHint() const {
    QSize size = QPushButton::sizeHint();
    // Room around a title; kept out of the text, which a screen reader reads as it stands.
    if (!text().isEmpty())
        size.rwidth() += 2 * fontMetrics().horizontalAdvance(QStringLiteral("  "));
    return size;
}

QSize InfoBarButton::minimumSizeHint() const {
    return sizeHint();
}

void InfoBarButton::enterEvent(QEnterEvent* event) {
    QPushButton::enterEvent(event);
    isHovered_ = true;
    update();
}

void InfoBarButton::leaveEvent(QEvent* event) {
    QPushButton::leaveEvent(event);
    isHovered_ = false;
    update();
}

void InfoBarButton::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    if (!isHovered_)
        return;
    // Over the background, faint enough that the title stays readable through it.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor highlight = palette().color(QPalette::WindowText);
    highlight.setAlphaF(0.07);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(path, highlight);
}

} // namespace qv
