/*
 * Shows the service's messages as a column of rows in a popover that sizes itself to them. Opening
 * it requests the first page, and the answer rebuilds the rows from the service's current list;
 * marking messages read ends in the same rebuild. The list's height is worked out again after a
 * rebuild and whenever a row changes size. Callbacks given to the service hold a QPointer, so an
 * answer that arrives after the box is gone does nothing.
 */
#include "dashboard/MessageBoxPopover.h"

#include "account/MessageService.h"
#include "dashboard/MessageRowView.h"
#include "platform/Popover.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>

namespace qv {

namespace {

constexpr int kWidth = 360;
// Applies to the scrolling list alone; the header and margins come on top of it.
constexpr int kMaxListHeight = 420;

QFrame* separator(QWidget* parent, qreal alpha) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(1);
    QColor color = parent->palette().color(QPalette::Mid);
    color.setAlphaF(alpha);
    // HexArgb keeps the alpha in the colour's text; the plain name() would drop it and draw an
    // opaque line.
    line->setStyleSheet("QFrame { border: none; background: " + color.name(QColor::HexArgb) +
                        "; }");
    return line;
}

} // namespace

namespace {

// Its window must go while the application object still exists: the quit path releases it;
// static destruction, which runs later, never deletes it.
struct SharedBox {
    std::unique_ptr<MessageBoxPopover> box;
    ~SharedBox() { (void)box.release(); }
};

SharedBox& sharedBox() {
    static SharedBox holder;
    return holder;
}

} // namespace

MessageBoxPopover& MessageBoxPopover::shared() {
    auto& holder = sharedBox();
    // Tested on each call, so a call after releaseShared() builds a new box.
    if (!holder.box)
        holder.box = std::make_unique<MessageBoxPopover>(MessageService::shared());
    return *holder.box;
}

// References obtained earlier from shared() dangle after this.
void MessageBoxPopover::releaseShared() {
    sharedBox().box.reset();
}

MessageBoxPopover::MessageBoxPopover(MessageService& service) : service_(service) {
    // Comes before the subscription, whose callback uses loadingIndicator_.
    build();
    loadingToken_ = service_.isLoading.subscribe(
        [this](bool loading) { loadingIndicator_->setVisible(loading); }, this);
}

MessageBoxPopover::~MessageBoxPopover() {
    // The callback captures this, so it must be gone before the members are. The service is held
    // by reference and has to outlive the box.
    service_.isLoading.unsubscribe(loadingToken_);
}

void MessageBoxPopover::build() {
    popover_ = std::make_unique<Popover>();
    // The popover itself is the container. It owns the widgets made below through Qt's parent
    // links, so the raw pointers to them stay valid as long as popover_ does.
    QWidget* container = popover_.get();
    container->setObjectName("messageBox");
    // What a screen reader calls the window.
    container->setWindowTitle("消息通知");
    container->setFixedWidth(kWidth);
    // The popover's edge against the window under it.
    popover_->setFrameShape(QFrame::StyledPanel);

    auto* column = new QVBoxLayout(container);
    column->setContentsMargins(0, 12, 0, 8);
    column->setSpacing(0);

    auto* header = new QWidget(container);
    header->setFixedHeight(28);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(14, 0, 14, 0);
    headerRow->setSpacing(8);
    auto* title = new QLabel(header);
    title->setTextFormat(Qt::PlainText);
    title->setText("消息通知");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(14);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    markAllButton_ = new QPushButton("全部已读", header);
    markAllButton_->setObjectName("markAllRead");
    markAllButton_->setFlat(true);
    markAllButton_->setCursor(Qt::PointingHandCursor);
    QColor accent = container->palette().color(QPalette::Highlight);
    QColor accentBack = accent;
    accentBack.setAlphaF(0.15);
    markAllButton_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; border-radius: 5px; padding: 2px 8px;"
                       " font-size: 11pt; font-weight: 500; color: %1; background: %2; }")
            .arg(accent.name(), accentBack.name(QColor::HexArgb)));
    connect(markAllButton_, &QPushButton::clicked, this, &MessageBoxPopover::markAllRead);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    headerRow->addWidget(markAllButton_);
    column->addWidget(header);
    column->addSpacing(8);
    column->addWidget(separator(container, 1.0));

    loadingIndicator_ = new QProgressBar(container);
    loadingIndicator_->setObjectName("messageBoxLoading");
    loadingIndicator_->setRange(0, 0);
    loadingIndicator_->setTextVisible(false);
    loadingIndicator_->setFixedSize(60, 4);
    loadingIndicator_->hide();
    emptyLabel_ = new QLabel(container);
    emptyLabel_->setObjectName("messageBoxEmpty");
    emptyLabel_->setTextFormat(Qt::PlainText);
    emptyLabel_->setText("暂无消息 🎉");
    emptyLabel_->setAlignment(Qt::AlignCenter);
    QFont emptyFont = emptyLabel_->font();
    emptyFont.setPointSizeF(13);
    emptyLabel_->setFont(emptyFont);
    emptyLabel_->setContentsMargins(0, 52, 0, 52);
    emptyLabel_->hide();

    scrollView_ = new QScrollArea(container);
    scrollView_->setObjectName("messageBoxList");
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The holder takes the viewport's width, which makes the rows wrap to it instead of scrolling
    // sideways.
    scrollView_->setWidgetResizable(true);
    // fitList() gives the list its real height once there are rows.
    scrollView_->setFixedHeight(0);
    // Tab goes from "全部已读" straight to the rows; the list follows the focused row.
    scrollView_->setFocusPolicy(Qt::NoFocus);
    stackHolder_ = new QWidget(scrollView_);
    stack_ = new QVBoxLayout(stackHolder_);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
    scrollView_->setWidget(stackHolder_);
    // A row that expands or folds changes the list's height.
    stackHolder_->installEventFilter(this);

    column->addSpacing(4);
    column->addWidget(loadingIndicator_, 0, Qt::AlignHCenter);
    column->addWidget(emptyLabel_);
    column->addWidget(scrollView_);
}

bool MessageBoxPopover::isShown() const {
    return popover_->isVisible();
}

void MessageBoxPopover::close() {
    // Hidden, not destroyed, so the rows are still there at the next opening.
    popover_->hide();
}

void MessageBoxPopover::toggle(QWidget* anchor) {
    if (isShown()) {
        close();
        return;
    }
    // The click that reaches this method may be the one that has just closed the popover; going on
    // would open it again at once.
    if (popover_->closedByClickJustNow())
        return;
    const QPointer self(this);
    service_.fetchMessages(1, pageSize, [self] {
        if (self)
            self->reloadRows();
    });
    // The position below is worked out from the popover's width, so the size has to be settled
    // first.
    popover_->adjustSize();
    QPoint position;
    if (anchor != nullptr) {
        // Below the anchor, its right edges lined up, kept on the anchor's screen.
        const QPoint below = anchor->mapToGlobal(QPoint(anchor->width(), anchor->height() + 4));
        // With a width of 360 and an anchor whose right edge is at x 1900, the left edge lands at
        // 1540.
        position = QPoint(below.x() - popover_->width(), below.y());
        if (const QScreen* screen = anchor->screen()) {
            const QRect area = screen->availableGeometry();
            // On a screen from 0 to 1919 the limits are 0 and 1559, so an anchor ending at x 300
            // gives 0 instead of -60. The inner max keeps the upper limit from falling under the
            // lower one on a screen narrower than the popover, which std::clamp does not allow.
            position.setX(std::clamp(position.x(), area.left(),
                                     std::max(area.left(), area.right() - popover_->width())));
        }
    }
    popover_->move(position);
    popover_->popUp();
}

void MessageBoxPopover::reloadRows() {
    // A copy, so the loop below is not disturbed if the service's list changes meanwhile.
    const std::vector<AppMessage> messages = service_.messages.get();
    // A keyboard or screen-reader user stays on the message they were on.
    std::optional<qint64> focusedId;
    // Read before the old rows are hidden, because hiding a widget takes its focus away.
    if (auto* focused = qobject_cast<MessageRowView*>(QApplication::focusWidget());
        focused != nullptr && stackHolder_->isAncestorOf(focused))
        focusedId = focused->message().id;
    while (QLayoutItem* item = stack_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, since this can run while a row is still handling
            // the click that led here. Hiding first keeps the old row from showing until then.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item, which is separate from the widget it held.
        delete item;
    }
    if (messages.empty()) {
        emptyLabel_->show();
        scrollView_->hide();
    } else {
        emptyLabel_->hide();
        scrollView_->show();
        const QPointer self(this);
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Lines go between rows only: three messages give five widgets in the layout.
            if (i > 0)
                stack_->addWidget(separator(stackHolder_, 0.5));
            auto* row = new MessageRowView(
                messages[i],
                [self](const AppMessage& message) {
                    if (self)
                        self->handleRowTap(message);
                },
                stackHolder_);
            stack_->addWidget(row);
            // With no remembered focus the optional is empty and equals no id.
            if (focusedId == messages[i].id)
                row->setFocus(Qt::OtherFocusReason);
        }
    }
    fitList();
}

bool MessageBoxPopover::eventFilter(QObject* watched, QEvent* event) {
    // Only observed: the event still goes on to the holder, which needs it for its own layout.
    if (watched == stackHolder_ && event->type() == QEvent::LayoutRequest)
        fitList();
    return QObject::eventFilter(watched, event);
}

void MessageBoxPopover::fitList() {
    // As tall as the rows at the box's width, up to the limit; past it the list scrolls.
    stack_->activate();
    // The frame takes its width on both sides: one pixel each leaves 358 for the rows.
    const int width = kWidth - 2 * popover_->frameWidth();
    const int needed = stack_->hasHeightForWidth() ? stack_->totalHeightForWidth(width)
                                                   : stack_->totalSizeHint().height();
    // Rows needing 300 pixels get 300; rows needing 600 get 420 and scroll.
    const int height = std::min(needed, kMaxListHeight);
    // Setting the height can cause further layout requests, which come back here through the event
    // filter; stopping when nothing changed ends that circle.
    if (scrollView_->height() == height && scrollView_->minimumHeight() == height)
        return;
    scrollView_->setFixedHeight(height);
    popover_->adjustSize();
}

void MessageBoxPopover::handleRowTap(const AppMessage& message) {
    // The flag is the one the row was built with; a message already read costs no request.
    if (message.isRead)
        return;
    const QPointer self(this);
    service_.markRead({message.id}, [self] {
        if (self)
            self->reloadRows();
    });
}

void MessageBoxPopover::markAllRead() {
    const QPointer self(this);
    // The empty id list stands for all messages, where a tapped row sends its single id.
    service_.markRead({}, [self] {
        if (self)
            self->reloadRows();
    });
}

} // namespace qv
