/*
 * Draws one inbox message as a row that unfolds its full text on a left click, a key press or a
 * screen reader's press action. All three go through toggleExpanded, which shows or hides the
 * detail label, lifts or restores the title's line limit, and calls the tap callback on unfolding
 * only. The texts sit in a label that breaks lines itself and uses one calculation for both its
 * height and its painting. The read or unread look is set while the row is built and is not
 * changed afterwards.
 */
#include "dashboard/MessageRowView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <cmath>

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

// Plain text that wraps at word boundaries and, for a word longer than a line (a link, an id),
// inside it, as the inbox's texts need; past `maxLines` lines (0: no limit) the last one ends
// in "…". Its height follows its width, so a row is always as tall as its text.
class WrappingLabel : public QLabel {
public:
    // The Ignored width lets a layout make the label narrower than its text; the height-for-width
    // flag then makes the layout ask how tall it becomes.
    WrappingLabel(int maxLines, QWidget* parent) : QLabel(parent), maxLines_(maxLines) {
        setTextFormat(Qt::PlainText);
        setTextInteractionFlags(Qt::NoTextInteraction);
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // The limit changes both height and picture, so the layout and the painting are each told.
    void setMaxLines(int maxLines) {
        maxLines_ = maxLines;
        updateGeometry();
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Rounded up so that a fraction of a pixel does not cut the last line.
        return static_cast<int>(std::ceil(lines(width).height));
    }
    QSize sizeHint() const override {
        // The width of the text on one line, with a pixel to spare so that rounding does not force
        // a wrap.
        const int width = fontMetrics().horizontalAdvance(text()) + 1;
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {1, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        // The stored y is a line's top, while drawText wants the baseline, hence the ascent.
        for (const auto& [text, y] : lines(width()).shown)
            painter.drawText(QPointF(0, y + fontMetrics().ascent()), text);
    }

private:
    struct Lines {
        std::vector<std::pair<QString, qreal>> shown; // each line and its top
        qreal height = 0;
    };

    Lines lines(int width) const {
        Lines result;
        // A line break in the text starts a new line, as in any label.
        QString content = text();
        // QTextLayout breaks at the Unicode line separator, not at a newline character.
        content.replace('\n', QChar::LineSeparator);
        // No text or no width gives no lines and height 0, so an empty label takes up no height of
        // its own.
        if (content.isEmpty() || width <= 0)
            return result;
        QTextLayout layout(content, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // With a limit of 2, this is true once one line is stored, so the second is the last.
            // With 0 it is never true.
            const bool last =
                maxLines_ > 0 && static_cast<int>(result.shown.size()) == maxLines_ - 1;
            QString shown = content.mid(line.textStart(), line.textLength());
            // The whole remaining text is elided, not just this line, which fits already and would
            // get no "…". Separators become spaces to keep it on one line: "a", a line break and
            // "b" under a limit of 1 show as "a b" if there is room.
            if (last && line.textStart() + line.textLength() < content.size())
                shown = fontMetrics().elidedText(
                    content.mid(line.textStart()).replace(QChar::LineSeparator, ' '),
                    Qt::ElideRight, width);
            // Trimming drops the space or separator left where the line was broken.
            result.shown.emplace_back(shown.trimmed(), y);
            // The font's line spacing is the step for the height as well as for painting: three
            // lines at 16 pixels make 48.
            y += fontMetrics().lineSpacing();
            if (last)
                break;
        }
        layout.endLayout();
        result.height = y;
        return result;
    }

    int maxLines_;
};

// What a screen reader finds for a row: an item named by its title, expandable, whose one
// action expands or folds it (expanding an unread message marks it read).
class MessageRowAccessible : public QAccessibleWidget {
public:
    explicit MessageRowAccessible(MessageRowView* row)
        : QAccessibleWidget(row, QAccessible::ListItem) {}

    QString text(QAccessible::Text t) const override {
        const AppMessage& message = row()->message();
        switch (t) {
        case QAccessible::Name:
            return message.title;
        case QAccessible::Description:
            // Follows what is on screen: the short form while folded, the whole content once
            // unfolded.
            return row()->isExpanded() ? message.content : MessageRowView::summary(message.content);
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = row()->isExpanded();
        // Expanded and collapsed are separate flags, so both are set from the one value to stay
        // opposite.
        s.collapsed = !row()->isExpanded();
        return s;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    QString localizedActionDescription(const QString& name) const override {
        if (name == pressAction())
            return row()->isExpanded() ? QStringLiteral("收起") : QStringLiteral("展开");
        return QAccessibleWidget::localizedActionDescription(name);
    }
    void doAction(const QString& name) override {
        // Takes the same path as a click, so unfolding this way also calls the tap callback.
        if (name == pressAction())
            row()->toggleExpanded();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    // The cast holds because messageRowAccessible creates this object for MessageRowView widgets
    // only.
    MessageRowView* row() const { return static_cast<MessageRowView*>(widget()); }
};

QAccessibleInterface* messageRowAccessible(const QString& className, QObject* object) {
    // Qt asks with class names, so the name is compared exactly; a null result leaves other
    // objects to their usual interface.
    if (className == QLatin1String(MessageRowView::staticMetaObject.className()) &&
        object != nullptr && object->isWidgetType())
        return new MessageRowAccessible(static_cast<MessageRowView*>(object));
    return nullptr;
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
    // A static local runs its initializer once, so the factory is installed with the first row and
    // later rows skip it.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(messageRowAccessible);
        return true;
    }();
    (void)factoryInstalled;
    // Reads message_ for the texts and the read state, so it runs after the members are set.
    setupUI();
}

// Counts characters as a reader sees them, so an emoji made of several code units is one and is
// never split. A text of 61 gives its first 60 and "…"; one of exactly 60 comes back whole, as
// nothing follows the cut.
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
    // The fallback for a type that is neither of the two above.
    return QStringLiteral("ℹ️");
}

void MessageRowView::setupUI() {
    setObjectName("messageRow");
    setAttribute(Qt::WA_Hover);
    // Reached with Tab and opened with Space or Return, as with the pointer.
    setFocusPolicy(Qt::TabFocus);

    unreadBar_ = new QFrame(this);
    unreadBar_->setObjectName("unreadBar");
    unreadBar_->setFixedWidth(3);
    unreadBar_->setStyleSheet("QFrame { border-radius: 2px; background: " +
                              palette().color(QPalette::Highlight).name() + "; }");
    // A read row keeps the bar's room, so its texts line up with the unread rows'.
    QSizePolicy barPolicy = unreadBar_->sizePolicy();
    barPolicy.setRetainSizeWhenHidden(true);
    unreadBar_->setSizePolicy(barPolicy);
    unreadBar_->setVisible(!message_.isRead);

    typeIcon_ = plainLabel(typeIcon(message_.type), 16, this);
    typeIcon_->setFixedWidth(20);

    titleLabel_ = new WrappingLabel(1, this);
    titleLabel_->setText(message_.title);
    QFont titleFont = titleLabel_->font();
    titleFont.setPointSizeF(12);
    // Weight and colour both come from the read flag at this moment; a message read later gets its
    // new look when MessageBoxPopover rebuilds the rows.
    titleFont.setWeight(message_.isRead ? QFont::Normal : QFont::DemiBold);
    titleLabel_->setFont(titleFont);
    if (message_.isRead)
        titleLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.6) + ";");

    timeLabel_ = plainLabel(message_.displayTime(), 10, this);
    timeLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.45) + ";");
    timeLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);

    summaryLabel_ = new WrappingLabel(2, this);
    // Limited twice: to 60 characters here, then to two lines by the label, whichever bites first.
    summaryLabel_->setText(summary(message_.content));
    summaryLabel_->setStyleSheet("color: " + tinted(this, QPalette::WindowText, 0.45) + ";");

    // A limit of 0 lets the full content take as many lines as it needs.
    detailLabel_ = new WrappingLabel(0, this);
    detailLabel_->setText(message_.content);
    detailLabel_->setVisible(false);
    for (QLabel* label : {summaryLabel_, detailLabel_}) {
        QFont font = label->font();
        font.setPointSizeF(11);
        label->setFont(font);
    }

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 8, 10, 10);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(3);
    // The bar spans all three text rows, so it grows with the row when the detail opens.
    grid->addWidget(unreadBar_, 0, 0, 3, 1);
    grid->addWidget(typeIcon_, 0, 1, Qt::AlignTop);
    grid->addWidget(titleLabel_, 0, 2);
    grid->addWidget(timeLabel_, 0, 3, Qt::AlignTop);
    grid->addWidget(summaryLabel_, 1, 2, 1, 2);
    grid->addWidget(detailLabel_, 2, 2, 1, 2);
    // Spare width goes to the text column, while the bar, the icon and the time keep theirs.
    grid->setColumnStretch(2, 1);
    grid->setColumnMinimumWidth(0, 3);
    grid->setSpacing(4);
}

void MessageRowView::toggleExpanded() {
    isExpanded_ = !isExpanded_;
    detailLabel_->setVisible(isExpanded_);
    // Expanded, the title shows whole over as many lines as it needs.
    static_cast<WrappingLabel*>(titleLabel_)->setMaxLines(isExpanded_ ? 0 : 1);
    if (QAccessible::isActive()) {
        QAccessible::State changed;
        // These flags name which states changed, not their new values, so both are set in either
        // direction; the reader then asks state() for the values.
        changed.expanded = true;
        changed.collapsed = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    // Folding does not call back. The callback can lead the box to rebuild its rows, this one
    // included; the box uses deleteLater, so the lines below still run on a living object.
    if (isExpanded_ && onTap_)
        onTap_(message_);
    if (QWidget* parent = parentWidget()) {
        // Lays the rows out now instead of at the next pass of the event loop, so the new height
        // takes effect at once.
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

void MessageRowView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A held key repeats, and would open and fold the row over and over. The repeats are still
        // accepted, so they do not travel on to the parent.
        if (!event->isAutoRepeat())
            toggleExpanded();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void MessageRowView::focusInEvent(QFocusEvent* event) {
    // Repaints for the focus ring, which paintEvent draws from hasFocus().
    update();
    QWidget::focusInEvent(event);
}

void MessageRowView::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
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
    if (isHovered_ || hasFocus()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half-pixel insets keep the rounded edge inside the widget: a row of 358 by 50 gives an
        // area of 353 by 49.
        const QRectF area = QRectF(rect()).adjusted(2.5, 0.5, -2.5, -0.5);
        if (isHovered_) {
            QColor tint = palette().color(QPalette::WindowText);
            tint.setAlphaF(0.05);
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawRoundedRect(area, 8, 8);
        }
        // Where the keyboard is, for whoever does not use a pointer.
        if (hasFocus()) {
            QColor ring = palette().color(QPalette::Highlight);
            ring.setAlphaF(0.8);
            painter.setPen(QPen(ring, 1.5));
            // A row can be hovered and focused together; without this the ring would be filled
            // with the hover tint a second time.
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(area, 8, 8);
        }
    }
    QWidget::paintEvent(event);
}

} // namespace qv
