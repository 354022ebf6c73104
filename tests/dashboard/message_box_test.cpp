/*
 * Checks message rows on their own, then the popover that lists them. The popover tests seed an
 * account in the service fixture, build a MessageService on its key, and judge the outcome by both
 * the widgets and the requests the fixture recorded. Loading and marking as read are asynchronous,
 * so tests wait for a condition, or for a short fixed time when they must show that nothing was
 * sent.
 */
#include "account/MessageService.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/MessageRowView.h"
#include "platform/Clock.h"
#include "qvservice/ServiceFixture.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <map>

using qv::AppMessage;
using qv::MessageBoxPopover;
using qv::MessageRowView;

namespace {

// Delivers a left press directly to the widget's centre, with no release, so what the tests
// observe must happen on the press itself. The 40 by 30 anchor, for example, is pressed at (20,
// 15).
void press(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// The long default limit is for conditions expected to come true. A predicate that returns false
// turns the call into a fixed wait of ms, which gives unwanted requests or late updates time to
// appear.
bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// The title contains markup on purpose: a label that interpreted it would render bold text, while
// a plain one shows the tags as typed.
AppMessage appMessage(qint64 id, const QString& content, const QString& type = "notice",
                      bool isRead = false) {
    return {
        id, "<b>title</b> " + QString::number(id), content, type, isRead, "2026-12-01T08:00:00Z"};
}

TEST(MessageRow, ShowsOutsideTextsPlainWithASummaryAndAnIcon) {
    // The limit is 60 characters as a reader sees them, not 60 UTF-16 units. The 59 letters plus
    // the emoji take 61 units but count as 60, so nothing is cut. Likewise 58 letters, an e with a
    // combining accent and a z take 61 units but make 60 visible characters. One more character
    // brings the ellipsis.
    const QString sixty = QString(59, 'a') + "🎉";
    const std::pair<QString, QString> summaries[] = {
        {QString(60, 'x'), QString(60, 'x')},
        {QString(61, 'x'), QString(60, 'x') + "…"},
        {sixty, sixty},
        {sixty + "b", sixty + "…"},
        {QString(58, 'a') + "e\u0301z", QString(58, 'a') + "e\u0301z"},
        {"", ""},
    };
    for (const auto& [content, expected] : summaries)
        EXPECT_EQ(MessageRowView::summary(content), expected) << content.size();

    // Types match exactly, including case: "Update" gets the same icon as a notice, and so does an
    // empty type.
    const std::pair<QString, QString> icons[] = {{"update", "🔄"},
                                                 {"promo", "🎁"},
                                                 {"notice", "ℹ️"},
                                                 {"", "ℹ️"},
                                                 {"Update", "ℹ️"}};
    for (const auto& [type, icon] : icons)
        EXPECT_EQ(MessageRowView::typeIcon(type), icon) << type;

    MessageRowView row(appMessage(1, "<img src=x onerror=alert(1)> body"), {});
    // The format has to be set explicitly, because a QLabel by default guesses from the text and
    // would render these strings as rich text.
    for (QLabel* label : {row.titleLabel(), row.summaryLabel(), row.detailLabel(), row.timeLabel()})
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(row.titleLabel()->text(), "<b>title</b> 1");
    EXPECT_EQ(row.detailLabel()->text(), "<img src=x onerror=alert(1)> body");
}

TEST(MessageRow, ClickExpandsAndReportsThenFolds) {
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    int taps = 0;
    auto* unread = new MessageRowView(appMessage(1, "whole text"), [&](const AppMessage& m) {
        EXPECT_EQ(m.id, 1);
        ++taps;
    });
    layout->addWidget(unread);
    // isVisible() is true only when all ancestors are shown as well, so the row needs a shown
    // holder. isHidden() does not depend on the parents, which is why it also works for the read
    // row further down that is never shown.
    holder.show();
    EXPECT_TRUE(unread->unreadBar()->isVisible());
    EXPECT_TRUE(unread->detailLabel()->isHidden());
    press(unread);
    EXPECT_TRUE(unread->isExpanded());
    EXPECT_TRUE(unread->detailLabel()->isVisible());
    EXPECT_EQ(taps, 1);
    press(unread);
    EXPECT_FALSE(unread->isExpanded());
    EXPECT_TRUE(unread->detailLabel()->isHidden());
    EXPECT_EQ(taps, 1) << "folding reports nothing";

    MessageRowView read(appMessage(2, "x", "promo", true), {});
    EXPECT_TRUE(read.unreadBar()->isHidden());
    EXPECT_EQ(read.typeIconLabel()->text(), "🎁");
}

TEST(MessageRow, TextsWrapAtLineBreaksAndInsideWordsTooLongForALine) {
    MessageRowView row(appMessage(1, "第一行\n第二行\n" + QString(400, 'w')), {});
    const QLabel* detail = row.detailLabel();
    const QLabel* summary = row.summaryLabel();
    const int line = detail->fontMetrics().lineSpacing();
    // Two lines of their own, then the long word over as many lines as it needs.
    const int longWordLines = detail->fontMetrics().horizontalAdvance(QString(400, 'w')) / 300;
    // The integer division gives a lower bound. If the word measured 4000 pixels, 4000 / 300 would
    // be 13, so at least 15 lines are required; the partly filled last line is not counted.
    EXPECT_GE(detail->heightForWidth(300), (2 + longWordLines) * line);
    // Two line breaks and three short pieces leave no other reason to wrap, so here the height can
    // be compared exactly.
    EXPECT_EQ(MessageRowView(appMessage(2, "a\nb\nc"), {}).detailLabel()->heightForWidth(300),
              3 * line);
    EXPECT_EQ(summary->heightForWidth(300), 2 * summary->fontMetrics().lineSpacing())
        << "the summary stops at two lines";
    // While folded, the title keeps the height of one line even at a width as narrow as 50 pixels.
    EXPECT_EQ(row.titleLabel()->heightForWidth(50), row.titleLabel()->fontMetrics().lineSpacing());
}

TEST(MessageRow, ReadRowsLineUpWithUnreadOnesAndAnExpandedTitleShowsWhole) {
    QWidget holder;
    auto* layout = new QVBoxLayout(&holder);
    const QString title =
        "新版本 1.2 已发布：本次更新修复了渠道绑定、消息通知和自主排障中的多处问题";
    auto* unread = new MessageRowView(appMessage(1, "text"), {});
    auto* read = new MessageRowView(appMessage(2, "text", "notice", true), {});
    for (MessageRowView* row : {unread, read}) {
        row->titleLabel()->setText(title);
        layout->addWidget(row);
    }
    holder.setFixedWidth(360);
    holder.show();
    // Layouts are normally applied by a later event. Activating this one now gives the rows their
    // final positions before they are compared.
    layout->activate();
    const auto xIn = [](const QWidget* w, const QWidget* row) {
        return w->mapTo(row, QPoint()).x();
    };
    // A read row hides its unread bar, but that must not pull the icon and the texts to the left,
    // or read and unread rows would no longer align in one list.
    EXPECT_EQ(xIn(read->typeIconLabel(), read), xIn(unread->typeIconLabel(), unread));
    EXPECT_EQ(xIn(read->titleLabel(), read), xIn(unread->titleLabel(), unread));
    EXPECT_EQ(xIn(read->summaryLabel(), read), xIn(unread->summaryLabel(), unread));

    // Folded, the title keeps to one line; expanded, it takes the lines it needs and the row
    // makes room for them.
    const QLabel* shownTitle = read->titleLabel();
    const int line = shownTitle->fontMetrics().lineSpacing();
    // Evaluated anew at each call, since both the width and the folded state change below. A
    // height of 34 with a line spacing of 17 gives 2 lines.
    const auto titleLines = [&] { return shownTitle->heightForWidth(shownTitle->width()) / line; };
    EXPECT_EQ(titleLines(), 1);
    read->toggleExpanded();
    // Expanding changes the height the row needs, but the holder would only apply it later. The
    // row is therefore resized by hand and its inner layout activated, so that the title's real
    // height can be read at once.
    read->resize(read->width(), read->heightForWidth(read->width()));
    read->layout()->activate();
    EXPECT_GE(titleLines(), 2);
    EXPECT_GE(shownTitle->height(), titleLines() * line);
    read->toggleExpanded();
    EXPECT_EQ(titleLines(), 1);
}

qvservice::Message serviceMessage(std::int64_t id, bool isRead = false) {
    return {id,     "title " + std::to_string(id), "content " + std::to_string(id), "notice",
            isRead, "2026-12-01T08:00:00Z"};
}

// The popover is built on the service, and the service on the observable key, so the members form
// a chain: apiKey, then inbox, then box. Setup follows that order and teardown reverses it.
class MessageBox : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // The clock is shared by the whole process, so TearDown() has to restore the scale to 1.0
        // or later tests would inherit this one.
        qv::Clock::shared().setScale(0.01);
        anchor.resize(40, 30);
        anchor.show();
    }
    void TearDown() override {
        // The popover goes first because it was given a reference to the service, and both go
        // before the base fixture shuts down.
        box.reset();
        inbox.reset();
        qv::Clock::shared().setScale(1.0);
        ServiceFixture::TearDown();
    }
    // Sets the key before the service is created, so the service starts out with an account. A
    // test may call this again, but must reset box first: assigning inbox destroys the previous
    // service, which the old popover still refers to.
    void start(std::vector<qvservice::Message> messages) {
        const std::string key = seedAccount();
        service().updateAccount(key, [&](qvservice::Account& a) { a.messages = messages; });
        apiKey.set(QString::fromStdString(key));
        inbox = std::make_unique<qv::MessageService>(apiKey, QString::fromStdString(apiBaseURL()));
        box = std::make_unique<MessageBoxPopover>(*inbox);
    }
    // Counts only list requests with a page size of 20, the ones the popover's page load is
    // recognised by. List requests of another size are left out, so they cannot end a wait too
    // early.
    std::size_t pageRequests() const {
        std::size_t n = 0;
        for (const auto& r : requests("/message/list"))
            n += r.queryValue("pageSize") == "20" ? 1 : 0;
        return n;
    }
    // The layout also holds separators, which the cast filters out, so indexes here are message
    // positions from top to bottom. The pointers are good only until the list is rebuilt; fetch
    // them again after that.
    std::vector<MessageRowView*> rows() const {
        std::vector<MessageRowView*> found;
        for (int i = 0; i < box->rows()->count(); ++i)
            if (auto* row = qobject_cast<MessageRowView*>(box->rows()->itemAt(i)->widget()))
                found.push_back(row);
        return found;
    }
    // The count is taken before toggle(), so a request sent during that very call is still seen as
    // new. Waiting for isLoading alone could succeed before loading had begun. A failed ASSERT
    // leaves only this helper, and the calling test carries on.
    void openAndLoad() {
        const std::size_t before = pageRequests();
        box->toggle(&anchor);
        ASSERT_TRUE(box->isShown());
        ASSERT_TRUE(spinUntil([&] { return pageRequests() > before && !inbox->isLoading.get(); }));
        spinUntil([] { return false; }, 50);
    }

    qv::Observable<std::optional<QString>> apiKey;
    std::unique_ptr<qv::MessageService> inbox;
    std::unique_ptr<MessageBoxPopover> box;
    QWidget anchor;
};

TEST_F(MessageBox, OpensWithThePageAndClosesWithoutARequest) {
    start({serviceMessage(1), serviceMessage(2, true), serviceMessage(3)});
    openAndLoad();
    const auto listed = requests("/message/list");
    EXPECT_EQ(listed.back().queryValue("page"), "1");
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(box->rows()->count(), 5) << "a separator between two rows, none after the last";
    EXPECT_EQ(rows()[0]->titleLabel()->text(), "title 1");
    EXPECT_TRUE(box->scrollView()->isVisible());
    EXPECT_TRUE(box->emptyLabel()->isHidden());
    EXPECT_TRUE(box->loadingIndicator()->isHidden());

    // Takes the total over all paths, so the wait after closing would reveal a request of any kind
    // and not just a page load.
    const std::size_t sent = requests().size();
    box->toggle(&anchor);
    EXPECT_FALSE(box->isShown());
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(requests().size(), sent);
    EXPECT_EQ(rows().size(), 3u) << "closing keeps the rows";
}

TEST_F(MessageBox, TheClickOnTheBellThatClosedItDoesNotReopenIt) {
    start({serviceMessage(1)});
    openAndLoad();
    // A press elsewhere closes the popover; the same click then reaches the bell.
    press(&anchor);
    ASSERT_FALSE(box->isShown());
    const std::size_t before = pageRequests();
    // A toggle() straight after an outside press closed the popover has no effect. Otherwise one
    // click on the bell would close it on the press and open it again at once. The block lapses
    // with time, as the wait of 400 ms below shows.
    box->toggle(&anchor);
    EXPECT_FALSE(box->isShown());
    EXPECT_EQ(pageRequests(), before);

    // A later click opens it again.
    spinUntil([] { return false; }, 400);
    box->toggle(&anchor);
    EXPECT_TRUE(box->isShown());
}

TEST_F(MessageBox, ClickingAnUnreadRowMarksItReadAndRebuilds) {
    start({serviceMessage(1), serviceMessage(2, true), serviceMessage(3)});
    openAndLoad();
    // Messages 1 and 3 are unread, which makes 2. Opening message 2 leaves that number alone, and
    // opening message 1 lowers it to 1.
    ASSERT_EQ(inbox->unreadCount.get(), 2);

    press(rows()[1]);
    EXPECT_TRUE(rows()[1]->isExpanded());
    spinUntil([] { return false; }, 100);
    EXPECT_TRUE(requests("/message/read").empty()) << "a read message sends nothing";

    // Kept only to recognise the rebuild, which puts a new row in this place. The checks after the
    // wait ask rows() again instead of using this pointer.
    MessageRowView* first = rows()[0];
    press(first);
    ASSERT_TRUE(spinUntil([&] { return !rows().empty() && rows()[0] != first; }));
    const auto read = requests("/message/read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].body.find("1"), std::string::npos);
    EXPECT_EQ(inbox->unreadCount.get(), 1);
    EXPECT_TRUE(rows()[0]->message().isRead);
    EXPECT_TRUE(rows()[0]->unreadBar()->isHidden());
    EXPECT_FALSE(rows()[0]->isExpanded()) << "a rebuilt row starts folded";

    box->markAllButton()->click();
    ASSERT_TRUE(spinUntil([&] { return requests("/message/read").size() == 2; }));
    // The request is recorded before the client has handled the answer, so the unread count needs
    // its own wait.
    ASSERT_TRUE(spinUntil([&] { return inbox->unreadCount.get() == 0; }));
    for (MessageRowView* row : rows())
        EXPECT_TRUE(row->message().isRead);
}

// Without a pointer: Tab reaches the rows, Space or Return expands one and marks it read, and
// the keyboard stays on that message when the list is rebuilt.
TEST_F(MessageBox, RowsAreReachedAndOpenedFromTheKeyboard) {
    start({serviceMessage(1, true), serviceMessage(2), serviceMessage(3)});
    openAndLoad();
    // QApplication::focusWidget() returns null unless one of the application's windows is active,
    // so the popover must be activated before the focus is moved inside it.
    box->popover()->activateWindow();
    box->markAllButton()->setFocus(Qt::TabFocusReason);
    // Sends each key to whatever has the focus at that moment, so a Tab really moves the focus and
    // the next key follows it. The ASSERT only leaves the lambda.
    const auto key = [](int code) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    };
    const auto focusedRow = [] {
        return qobject_cast<MessageRowView*>(QApplication::focusWidget());
    };

    key(Qt::Key_Tab);
    ASSERT_EQ(focusedRow(), rows()[0]) << "Tab from 全部已读 reaches the first row";
    key(Qt::Key_Return);
    EXPECT_TRUE(rows()[0]->isExpanded());
    key(Qt::Key_Space);
    EXPECT_FALSE(rows()[0]->isExpanded());
    spinUntil([] { return false; }, 100);
    EXPECT_TRUE(requests("/message/read").empty()) << "a read message sends nothing";

    key(Qt::Key_Tab);
    ASSERT_EQ(focusedRow(), rows()[1]);
    MessageRowView* second = rows()[1];
    key(Qt::Key_Space);
    EXPECT_TRUE(second->isExpanded());
    // The size is tested first so that rows()[1] is not read while a rebuild has left the list
    // shorter.
    ASSERT_TRUE(spinUntil([&] { return rows().size() == 3 && rows()[1] != second; }));
    const auto read = requests("/message/read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_NE(read[0].body.find("2"), std::string::npos);
    EXPECT_TRUE(rows()[1]->message().isRead);
    // The focus may reach the new row slightly after the row exists, hence this short extra wait.
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(focusedRow(), rows()[1]) << "the rebuilt list keeps the keyboard on message 2";
}

// Rows of every kind a real inbox has: short, a long title, a long word, long Chinese text,
// and times from "刚刚" to a date.
std::vector<qvservice::Message> inboxOf(int count) {
    const std::string texts[] = {
        "short",
        std::string(300, 'w'),
        "请查看 https://example.invalid/" + std::string(90, 'p') + " 了解详情",
        [] {
            std::string s;
            for (int i = 0; i < 40; ++i)
                s += "新版本带来了更快的启动速度和更稳定的连接，";
            return s;
        }(),
    };
    const std::string times[] = {"2024-03-05T08:00:00Z", "not a time at all, shown as it is",
                                 "2099-01-01T00:00:00Z"};
    std::vector<qvservice::Message> messages;
    for (int i = 0; i < count; ++i) {
        // Read state, title and time, and content repeat every 2, 3 and 4 messages, so 12 messages
        // go by before a combination returns and a list of 20 has them all. Message 2, where i is
        // 1, is read and has the long title, the 300-letter word and the time that cannot be
        // parsed.
        qvservice::Message m = serviceMessage(i + 1, i % 2 == 1);
        if (i % 3 == 1)
            m.title = "一个非常非常长的标题，长到一行放不下也不应该挤掉右边的时间 " + m.title;
        m.content = texts[i % 4];
        m.createdAt = times[i % 3];
        messages.push_back(m);
    }
    return messages;
}

// Puts widgets with different parents into one coordinate system so that their rectangles can be
// compared. mapTo() requires ancestor to be a real ancestor of widget.
QRect geometryIn(const QWidget* widget, const QWidget* ancestor) {
    return {widget->mapTo(ancestor, QPoint(0, 0)), widget->size()};
}

TEST_F(MessageBox, ListGrowsWithItsRowsUpToItsLimitAndEveryRowShowsWhole) {
    // Header (12 + 28), 8, separator, 4 above the list and 8 below it, inside the frame.
    constexpr int content = 12 + 28 + 8 + 1 + 4 + 8;
    int chrome = 0;
    constexpr int listLimit = 420;
    std::map<int, int> boxHeights;
    for (const int count : {1, 3, 20}) {
        SCOPED_TRACE(count);
        start(inboxOf(count));
        openAndLoad();
        // Processing events alone may leave widgets queued by deleteLater() alive. They are
        // flushed explicitly first, and the pending layout work is then done before anything is
        // measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        const QWidget* popover = box->popover();
        const QScrollArea* list = box->scrollView();
        ASSERT_EQ(rows().size(), static_cast<std::size_t>(count));
        EXPECT_EQ(popover->width(), 360);
        boxHeights[count] = popover->height();
        // The fixed parts add up to 61, and the popover's height minus that of its contents
        // rectangle is the frame at top and bottom. With a frame of 1 pixel, chrome would be 63
        // and the tallest popover 63 + 420 = 483.
        chrome = content + popover->height() - popover->contentsRect().height();
        EXPECT_LE(list->height(), listLimit);
        EXPECT_LE(popover->height(), chrome + listLimit);

        const QRect viewport = geometryIn(list->viewport(), popover);
        EXPECT_TRUE(popover->rect().contains(viewport));
        int shown = 0;
        for (MessageRowView* row : rows()) {
            const QRect rowRect = geometryIn(row, popover);
            if (!rowRect.intersects(viewport))
                continue;
            ++shown;
            const QLabel* time = row->timeLabel();
            const QRect timeRect = geometryIn(time, popover);
            // Never cut at the side; whole wherever its row is whole in the list.
            EXPECT_LE(timeRect.right(), viewport.right())
                << "time " << time->text() << " ends at " << timeRect.right() << " of "
                << viewport.right();
            if (viewport.contains(rowRect)) {
                EXPECT_TRUE(viewport.contains(timeRect)) << time->text();
                EXPECT_TRUE(popover->rect().contains(timeRect)) << time->text();
            }
            // A label squeezed below its size hint clips its text while its rectangle still lies
            // inside the list, so the position checks above would not notice.
            EXPECT_GE(time->width(), time->sizeHint().width()) << "time cut: " << time->text();
            EXPECT_LE(rowRect.right(), viewport.right()) << "row wider than the list";
        }
        if (count <= 3) {
            // Few rows: the list is as tall as they are, each whole, nothing to scroll.
            EXPECT_EQ(shown, count);
            for (MessageRowView* row : rows())
                EXPECT_TRUE(viewport.contains(geometryIn(row, popover))) << row->message().id;
            EXPECT_EQ(list->verticalScrollBar()->maximum(), 0);
        }
        if (count == 3) {
            // An expanded row takes the room its whole text needs (a read one: no request).
            MessageRowView* read = rows()[1];
            // The second message is odd-indexed in inboxOf() and therefore read. Its long title
            // and unbroken word also make it need clearly more height once expanded.
            ASSERT_TRUE(read->message().isRead);
            const int before = popover->height();
            read->toggleExpanded();
            QCoreApplication::processEvents();
            EXPECT_GT(popover->height(), before);
            // Title and text whole: the row is as tall as they need, and what the list
            // cannot hold at once is a scroll away.
            EXPECT_GE(read->height(), read->layout()->totalHeightForWidth(read->width()));
            // With margins of 0 this scrolls just far enough to show the label, so both rectangles
            // are computed again after it.
            box->scrollView()->ensureWidgetVisible(read->detailLabel(), 0, 0);
            EXPECT_TRUE(geometryIn(list->viewport(), popover)
                            .contains(geometryIn(read->detailLabel(), popover)));
        } else if (count == 20) {
            EXPECT_EQ(list->height(), listLimit);
            EXPECT_GT(list->verticalScrollBar()->maximum(), 0) << "the rest is a scroll away";
        }
        // The next start() replaces inbox, so the popover that uses it has to be gone by then.
        box.reset();
    }
    // The popovers no longer exist here, hence the recorded heights. chrome still has its value
    // from the last pass, the one with 20 rows, which is the height it is used for.
    EXPECT_GT(boxHeights[3], boxHeights[1]);
    EXPECT_EQ(boxHeights[20], chrome + listLimit);
}

TEST_F(MessageBox, EmptyInboxSaysSoAndStillSendsMarkAll) {
    start({});
    openAndLoad();
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(box->emptyLabel()->isVisible());
    EXPECT_EQ(box->emptyLabel()->text(), "暂无消息 🎉");
    EXPECT_TRUE(box->scrollView()->isHidden());
    // Nothing is unread, yet a request is expected: marking all as read does not depend on the
    // rows or the count held locally.
    box->markAllRead();
    EXPECT_TRUE(spinUntil([&] { return requests("/message/read").size() == 1; }));
}

TEST_F(MessageBox, WithoutAKeyTheBoxShowsItsLastRows) {
    start({serviceMessage(1)});
    openAndLoad();
    // Closed first, because toggle() on an open popover would close it instead of opening it. With
    // the key then removed, opening has to work without a page load and show the row from the
    // earlier one.
    box->close();
    apiKey.set(std::nullopt);
    const std::size_t before = pageRequests();
    box->toggle(&anchor);
    EXPECT_TRUE(box->isShown());
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(pageRequests(), before);
    EXPECT_EQ(rows().size(), 1u);
}

} // namespace
