/*
 * Shows a bell with a count badge whose number may arrive from another thread. `updateBadge`
 * passes the count to the main thread, where `renderBadge` hides the badge or sets its text, size
 * and position. Clicks on the inner button are re-emitted with that button as the anchor.
 */
#include "dashboard/BellButton.h"

#include "platform/Dispatch.h"

#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace qv {

namespace {

constexpr int kWidth = 28;
constexpr int kHeight = 24;
constexpr int kBadgeOverhang = 4;

} // namespace

BellButton::BellButton(QWidget* parent) : QWidget(parent) {
    setObjectName("bellButton");
    // Room for the badge that overhangs the upper right corner.
    setFixedSize(kWidth + kBadgeOverhang, kHeight + kBadgeOverhang);

    iconButton_ = new QPushButton(this);
    iconButton_->setObjectName("bellIcon");
    // The widget is 32 by 28 and the button takes the lower left 28 by 24, leaving 4 pixels free
    // above and to the right.
    iconButton_->setGeometry(0, kBadgeOverhang, kWidth, kHeight);
    iconButton_->setFlat(true);
    iconButton_->setFocusPolicy(Qt::NoFocus);
    iconButton_->setToolTip(QStringLiteral("消息通知"));
    iconButton_->setAccessibleName(QStringLiteral("消息"));
    const QIcon bell = QIcon::fromTheme(QStringLiteral("notification-symbolic"));
    // An icon theme may lack this name; the emoji then keeps the button from being blank.
    if (bell.isNull())
        iconButton_->setText(QStringLiteral("🔔"));
    else
        iconButton_->setIcon(bell);
    iconButton_->setStyleSheet(
        QStringLiteral("QPushButton { background: rgba(128, 128, 128, 0.12); border: none; "
                       "border-radius: 6px; }"
                       "QPushButton:hover { background: rgba(128, 128, 128, 0.2); }"));
    connect(iconButton_, &QPushButton::clicked, this, [this] { emit clicked(iconButton_); });

    badgeLabel_ = new QLabel(this);
    badgeLabel_->setObjectName("bellBadge");
    badgeLabel_->setTextFormat(Qt::PlainText);
    badgeLabel_->setAlignment(Qt::AlignCenter);
    QFont badgeFont = badgeLabel_->font();
    badgeFont.setPointSize(9);
    badgeFont.setBold(true);
    badgeLabel_->setFont(badgeFont);
    badgeLabel_->setStyleSheet(
        QStringLiteral("QLabel { background: #ff3b30; color: white; border-radius: 8px; }"));
    badgeLabel_->hide();
}

void BellButton::updateBadge(qint64 count) {
    // The guarded pointer is tested when the call runs, so a button destroyed before then is
    // skipped.
    dispatch::onMain([self = QPointer<BellButton>(this), count] {
        if (self)
            self->renderBadge(count);
    });
}

QString BellButton::badgeText(qint64 count) {
    return count >= 100 ? QStringLiteral("99+") : QString::number(count);
}

void BellButton::renderBadge(qint64 count) {
    // Zero and negative counts both hide the badge, leaving its old text in place unseen.
    if (count < 1) {
        badgeLabel_->hide();
        return;
    }
    const QString text = badgeText(count);
    // One or two characters, such as "42", get 16 pixels; "99+" gets 24.
    const int badgeWidth = text.size() < 3 ? 16 : 24;
    badgeLabel_->setText(text);
    // Aligned to the right edge, so a wider badge grows leftwards: x is 16 for "42" and 8 for
    // "99+".
    badgeLabel_->setGeometry(width() - badgeWidth, 0, badgeWidth, 16);
    badgeLabel_->setStyleSheet(
        QStringLiteral("QLabel { background: #ff3b30; color: white; border-radius: %1px; }")
            .arg(badgeWidth / 2));
    badgeLabel_->raise();
    badgeLabel_->show();
}

} // namespace qv
