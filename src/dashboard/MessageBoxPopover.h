#pragma once

#include "account/AppMessage.h"
#include "platform/Observable.h"
#include "platform/Popover.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace qv {

class MessageService;

// The bell's inbox popover: the newest messages of `MessageService`, a row expanding on
// click and marking its message read, and "全部已读". It is only a view: the messages, the
// unread count and the requests belong to the service. Main thread only.
class MessageBoxPopover : public QObject {
    Q_OBJECT
public:
    static constexpr int pageSize = 20;

    // The product's box on `MessageService::shared()`, created on first use.
    static MessageBoxPopover& shared();
    static void releaseShared();
    explicit MessageBoxPopover(MessageService& service);
    ~MessageBoxPopover() override;

    // Closes the popover when it shows; otherwise asks for the first page and shows the
    // popover under `anchor` at once, with the rows of the last rebuild until the page comes.
    void toggle(QWidget* anchor);
    void close();
    bool isShown() const;
    void reloadRows();
    void handleRowTap(const AppMessage& message);
    void markAllRead();

    QWidget* popover() const { return popover_.get(); }
    QVBoxLayout* rows() const { return stack_; }
    QScrollArea* scrollView() const { return scrollView_; }
    QLabel* emptyLabel() const { return emptyLabel_; }
    QProgressBar* loadingIndicator() const { return loadingIndicator_; }
    QPushButton* markAllButton() const { return markAllButton_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void fitList();

    MessageService& service_;
    std::unique_ptr<Popover> popover_;
    QScrollArea* scrollView_ = nullptr;
    QWidget* stackHolder_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    QLabel* emptyLabel_ = nullptr;
    QProgressBar* loadingIndicator_ = nullptr;
    QPushButton* markAllButton_ = nullptr;
    Observable<bool>::Token loadingToken_ = 0;
};

} // namespace qv
