#include "account/MessageService.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/MessageRowView.h"
#include "platform/Clock.h"
#include "qvservice/ServiceFixture.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using qv::AppMessage;
using qv::MessageBoxPopover;
using qv::MessageRowView;

namespace {

void press(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

bool spinUntil(const std::function<bool()>& done, int ms = 10000) {
    return qvtest::waitUntil(done, ms);
}

AppMessage appMessage(qint64 id, const QString& content, const QString& type = "notice",
                      bool isRead = false) {
    return {
        id, "<b>title</b> " + QString::number(id), content, type, isRead, "2026-12-01T08:00:00Z"};
}

TEST(MessageRow, ShowsOutsideTextsPlainWithASummaryAndAnIcon) {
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

    const std::pair<QString, QString> icons[] = {{"update", "🔄"},
                                                 {"promo", "🎁"},
                                                 {"notice", "ℹ️"},
                                                 {"", "ℹ️"},
                                                 {"Update", "ℹ️"}};
    for (const auto& [type, icon] : icons)
        EXPECT_EQ(MessageRowView::typeIcon(type), icon) << type;

    MessageRowView row(appMessage(1, "<img src=x onerror=alert(1)> body"), {});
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

qvservice::Message serviceMessage(std::int64_t id, bool isRead = false) {
    return {id,     "title " + std::to_string(id), "content " + std::to_string(id), "notice",
            isRead, "2026-12-01T08:00:00Z"};
}

class MessageBox : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        qv::Clock::shared().setScale(0.01);
        anchor.resize(40, 30);
        anchor.show();
    }
    void TearDown() override {
        box.reset();
        inbox.reset();
        qv::Clock::shared().setScale(1.0);
        ServiceFixture::TearDown();
    }
    void start(std::vector<qvservice::Message> messages) {
        const std::string key = seedAccount();
        service().updateAccount(key, [&](qvservice::Account& a) { a.messages = messages; });
        apiKey.set(QString::fromStdString(key));
        inbox = std::make_unique<qv::MessageService>(apiKey, QString::fromStdString(apiBaseURL()));
        box = std::make_unique<MessageBoxPopover>(*inbox);
    }
    std::size_t pageRequests() const {
        std::size_t n = 0;
        for (const auto& r : requests("/message/list"))
            n += r.queryValue("pageSize") == "20" ? 1 : 0;
        return n;
    }
    std::vector<MessageRowView*> rows() const {
        std::vector<MessageRowView*> found;
        for (int i = 0; i < box->rows()->count(); ++i)
            if (auto* row = qobject_cast<MessageRowView*>(box->rows()->itemAt(i)->widget()))
                found.push_back(row);
        return found;
    }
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
    // A press outside the popover goes to the popover first and closes it; the same click
    // then reaches the bell.
    QWidget* popover = box->popover();
    const QPointF outside(-20, -20);
    QMouseEvent pressOutside(QEvent::MouseButtonPress, outside, popover->mapToGlobal(outside),
                             Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(popover, &pressOutside);
    ASSERT_FALSE(box->isShown());
    const std::size_t before = pageRequests();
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
    ASSERT_EQ(inbox->unreadCount.get(), 2);

    press(rows()[1]);
    EXPECT_TRUE(rows()[1]->isExpanded());
    spinUntil([] { return false; }, 100);
    EXPECT_TRUE(requests("/message/read").empty()) << "a read message sends nothing";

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
    ASSERT_TRUE(spinUntil([&] { return inbox->unreadCount.get() == 0; }));
    for (MessageRowView* row : rows())
        EXPECT_TRUE(row->message().isRead);
}

TEST_F(MessageBox, EmptyInboxSaysSoAndStillSendsMarkAll) {
    start({});
    openAndLoad();
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(box->emptyLabel()->isVisible());
    EXPECT_EQ(box->emptyLabel()->text(), "暂无消息 🎉");
    EXPECT_TRUE(box->scrollView()->isHidden());
    box->markAllRead();
    EXPECT_TRUE(spinUntil([&] { return requests("/message/read").size() == 1; }));
}

TEST_F(MessageBox, WithoutAKeyTheBoxShowsItsLastRows) {
    start({serviceMessage(1)});
    openAndLoad();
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
