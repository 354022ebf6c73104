#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace qv {

// The message-box bell of the information bar: an icon button with a red badge holding the
// unread count over its upper right corner.
class BellButton : public QWidget {
    Q_OBJECT
public:
    explicit BellButton(QWidget* parent = nullptr);

    QPushButton* iconButton() const { return iconButton_; }
    QLabel* badgeLabel() const { return badgeLabel_; }

    // Any thread: the badge follows on the main thread.
    void updateBadge(qint64 count);
    // Hidden below 1; "99+" from 100 on.
    void renderBadge(qint64 count);
    static QString badgeText(qint64 count);

signals:
    // The icon button was clicked; the argument is the view the message box anchors to.
    void clicked(QWidget* anchor);

private:
    QPushButton* iconButton_ = nullptr;
    QLabel* badgeLabel_ = nullptr;
};

} // namespace qv
