#pragma once

#include "account/AppMessage.h"

#include <QWidget>
#include <functional>

class QFrame;
class QLabel;

namespace qv {

// One inbox message in the message box: type icon, title, time and a short summary; a click,
// Space or Return, or a screen reader's action expands the whole text (and reports the
// message), and the same folds it again. Every text comes from the service and is shown as
// plain text.
class MessageRowView : public QWidget {
    Q_OBJECT
public:
    MessageRowView(AppMessage message, std::function<void(const AppMessage&)> onTap,
                   QWidget* parent = nullptr);

    // The first 60 user-perceived characters, then "…" when there were more.
    static QString summary(const QString& content);
    static QString typeIcon(const QString& type);

    void toggleExpanded();

    const AppMessage& message() const { return message_; }
    bool isExpanded() const { return isExpanded_; }
    QFrame* unreadBar() const { return unreadBar_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* timeLabel() const { return timeLabel_; }
    QLabel* summaryLabel() const { return summaryLabel_; }
    QLabel* detailLabel() const { return detailLabel_; }
    QLabel* typeIconLabel() const { return typeIcon_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setupUI();

    AppMessage message_;
    std::function<void(const AppMessage&)> onTap_;
    QFrame* unreadBar_ = nullptr;
    QLabel* typeIcon_ = nullptr;
    QLabel* titleLabel_ = nullptr;
    QLabel* timeLabel_ = nullptr;
    QLabel* summaryLabel_ = nullptr;
    QLabel* detailLabel_ = nullptr;
    bool isExpanded_ = false;
    bool isHovered_ = false;
};

} // namespace qv
