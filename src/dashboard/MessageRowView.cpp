#include "dashboard/MessageRowView.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

namespace qv {

namespace {

constexpr int kSummaryLength = 60;

QLabel* plainLabel(const QString& text, qreal pointSize, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setText(text);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    label->setFont(font);
    return label;
}

QString tinted(const QWidget* widget, QPalette::ColorRole role, qreal alpha) {
    QColor color = widget->palette().color(role);
    color.setAlphaF(alpha);
    return color.name(QColor::HexArgb);
}

} // namespace

MessageRowView::MessageRowView(AppMessage message, std::function<void(const AppMessage&)> onTap,
                               QWidget* parent)
    : QWidget(parent), message_(std::move(message)), onTap_(std::move(onTap)) {
    setupUI();
}

QString MessageRowView::summary(const QString& content) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, content);
    int characters = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++characters == kSummaryLength) {
            const qsizetype end = finder.position();
            return end < content.size() ? content.left(end) + "…" : content;
        }
    }
    return content;
}

QString MessageRowView::typeIcon(const QString& type) {
    if (type == u"update")
        return QStringLiteral("🔄");
    if (type == u"promo")
        return QStringLiteral("🎁");
    return QStringLiteral("ℹ️");
}

void MessageRowView::setupUI() {
    setObjectName("messageRow");
    setAttribute(Qt::WA_Hover);

    unreadBar_ = new QFrame(this);
    unreadBar_->setObjectName("unreadBar");
    unreadBar_->setFixedWidth(3);
    unreadBar_->setStyleSheet("QFrame { border-radius: 2px; background: " +
                              palette().color(QPalette::Highlight).name() + "; }");
    unreadBar_->setVisible(!message_.isRead);

    typeIcon_ = plainLabel(typeIcon(message_.type), 16, this);
    typeIcon_->setFixedWidth(20);

    titleLabel_ = plainLabel(message_.title, 12, this);
    QFont titleFont = titleLabel_->font();
    titleFont.setWeight(message_.isRead ? QFont::Normal : QFont::DemiBold);
    titleLabel_->setFont(titleFont);
    if (message_.isRead)
        titleLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.6) + ";");
    // One line, cut at the tail: a long title never widens the popover.
    titleLabel_->setWordWrap(false);
    titleLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleLabel_->setMinimumWidth(1);

    timeLabel_ = plainLabel(message_.displayTime(), 10, this);
    timeLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.45) + ";");
    timeLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    summaryLabel_ = plainLabel(summary(message_.content), 11, this);
    summaryLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.45) + ";");
    summaryLabel_->setWordWrap(true);
    summaryLabel_->setMaximumHeight(2 * summaryLabel_->fontMetrics().lineSpacing() + 2);

    detailLabel_ = plainLabel(message_.content, 11, this);
    detailLabel_->setWordWrap(true);
    detailLabel_->setVisible(false);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 8, 10, 10);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(3);
    grid->addWidget(unreadBar_, 0, 0, 3, 1);
    grid->addWidget(typeIcon_, 0, 1, Qt::AlignTop);
    grid->addWidget(titleLabel_, 0, 2);
    grid->addWidget(timeLabel_, 0, 3, Qt::AlignTop);
    grid->addWidget(summaryLabel_, 1, 2, 1, 2);
    grid->addWidget(detailLabel_, 2, 2, 1, 2);
    grid->setColumnStretch(2, 1);
    grid->setColumnMinimumWidth(0, 3);
    grid->setSpacing(4);
}

void MessageRowView::toggleExpanded() {
    isExpanded_ = !isExpanded_;
    detailLabel_->setVisible(isExpanded_);
    if (isExpanded_ && onTap_)
        onTap_(message_);
    if (QWidget* parent = parentWidget()) {
        parent->updateGeometry();
        if (parent->layout() != nullptr)
            parent->layout()->activate();
    }
}

void MessageRowView::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    if (event->button() == Qt::LeftButton)
        toggleExpanded();
}

void MessageRowView::enterEvent(QEnterEvent* event) {
    isHovered_ = true;
    update();
    QWidget::enterEvent(event);
}

void MessageRowView::leaveEvent(QEvent* event) {
    isHovered_ = false;
    update();
    QWidget::leaveEvent(event);
}

void MessageRowView::paintEvent(QPaintEvent* event) {
    if (isHovered_) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = palette().color(QPalette::WindowText);
        tint.setAlphaF(0.05);
        painter.setPen(Qt::NoPen);
        painter.setBrush(tint);
        painter.drawRoundedRect(rect().adjusted(2, 0, -2, 0), 8, 8);
    }
    QWidget::paintEvent(event);
}

} // namespace qv
