/*
 * These tests run a MessageService against the fixture's HTTP service and check both what it shows
 * in its observables and which requests reached the service. A test seeds an account, puts its key
 * into the observable apiKey, builds the service, then waits, because replies arrive
 * asynchronously. The clock is shared and scaled down for each Inbox test, so the key and messages
 * must be in place before the service starts polling. The two plain TEST cases need no service:
 * they check the clamping of decoded counts and the wording of message times.
 */
#include "account/MessageService.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "qvservice/ServiceFixture.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimeZone>
#include <algorithm>
#include <gtest/gtest.h>
#include <limits>

namespace {

using qv::AppMessage;
using qv::MessageService;

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// The condition is never true, so the full time passes. Checks that something did not happen need
// this, since there is no event to wait for.
void settle(int ms) {
    spinUntil([] { return false; }, ms);
}

// The title follows from the id and the time is fixed, so tests vary just the id, type and read
// flag. The body holds markup so that a test can show it arrives unchanged.
qvservice::Message message(std::int64_t id, std::string type = "notice", bool isRead = false) {
    return {id,     "title " + std::to_string(id), "<b>body</b>", std::move(type),
            isRead, "2026-12-01T08:00:00Z"};
}

class Inbox : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // At 0.01 the 60 s poll comes round in about 0.6 s.
        qv::Clock::shared().setScale(0.01);
    }
    void TearDown() override {
        // The clock outlives the test; without this, tests that run later in the same process
        // would inherit the short times.
        qv::Clock::shared().setScale(1.0);
        ServiceFixture::TearDown();
    }

    // Replaces the new account's messages and returns its key. The caller still has to put the key
    // into apiKey.
    std::string seed(std::vector<qvservice::Message> messages) {
        const std::string key = seedAccount();
        service().updateAccount(key, [&](qvservice::Account& a) { a.messages = messages; });
        return key;
    }
    // The service gets the observable, not a fixed key, so a later apiKey.set() reaches it while
    // it runs. The update check only counts its calls; it captures the fixture, which outlives the
    // pointer each test holds.
    std::unique_ptr<MessageService> makeService() {
        auto inbox = std::make_unique<MessageService>(apiKey, QString::fromStdString(apiBaseURL()));
        inbox->setUpdateCheck([this] { ++updateChecks; });
        return inbox;
    }
    // Counts unread polls and page fetches together, since both ask this path and differ only in
    // their query.
    std::size_t listRequests() const { return requests("/message/list").size(); }

    // Three cases matter: nullopt stops the polling, an empty string keeps the timer but sends
    // nothing, and a usable key polls.
    qv::Observable<std::optional<QString>> apiKey;
    int updateChecks = 0;
};

} // namespace

TEST_F(Inbox, PollsTheUnreadCountWhileAKeyIsSetAndResetsWhenItGoes) {
    apiKey.set(QString::fromStdString(seed({message(1), message(2, "notice", true), message(3)})));
    auto inbox = makeService();
    // Three messages, one of them already read, leave 2.
    ASSERT_TRUE(spinUntil([&] { return inbox->unreadCount.get() == 2; }));
    const auto first = requests("/message/list").front();
    EXPECT_EQ(first.target, "/message/list?page=1&pageSize=1");
    EXPECT_EQ(first.header("Authorization"), "Bearer " + apiKey.get()->toStdString());
    // The poll's reply updates the count alone; the list stays empty until fetchMessages.
    EXPECT_TRUE(inbox->messages.get().empty());
    // The 60 s poll, run fast: more count requests follow on their own.
    ASSERT_TRUE(spinUntil([&] { return listRequests() >= 3; }));

    apiKey.set(std::nullopt);
    // Checked without waiting: the reset happens inside apiKey.set().
    EXPECT_FALSE(inbox->isPolling());
    EXPECT_EQ(inbox->unreadCount.get(), 0);
    const auto sent = listRequests();
    settle(300);
    EXPECT_EQ(listRequests(), sent);
}

TEST_F(Inbox, AnEmptyKeyKeepsTheTimerButSendsNothing) {
    apiKey.set(QString());
    auto inbox = makeService();
    settle(300);
    EXPECT_TRUE(inbox->isPolling());
    EXPECT_TRUE(requests().empty());
    bool completed = false;
    // With no key to send, neither call runs its completion, so a caller must not count on it.
    inbox->fetchMessages(1, 20, [&] { completed = true; });
    inbox->markRead({}, [&] { completed = true; });
    settle(100);
    EXPECT_FALSE(completed);
}

TEST_F(Inbox, AKeyThatWouldBreakItsHeaderLineIsNeverSent) {
    seedAccount();
    apiKey.set(QString("sk-inj\r\nX-Injected: yes"));
    QStringList log;
    qv::setLogObserver([&log](const QString& line) { log << line; });
    auto inbox = makeService();
    bool completed = false;
    inbox->fetchMessages(1, 20, [&] { completed = true; });
    settle(300);
    // The observer refers to the local log, so it is removed before that goes out of scope.
    qv::setLogObserver({});
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(inbox->isLoading.get());
    EXPECT_EQ(inbox->unreadCount.get(), 0);
    // The log names the header that was refused but must not contain the key itself.
    EXPECT_FALSE(log.filter("[MessageService]").filter("\"Authorization\"").isEmpty()) << log;
    EXPECT_TRUE(log.filter("sk-inj").isEmpty()) << log;
}

TEST_F(Inbox, ListsAPageAndStartsOneUpdateCheckForAnUnreadAnnouncement) {
    apiKey.set(QString::fromStdString(
        seed({message(1), message(2, "update"), message(3, "update"), message(4, "Update")})));
    auto inbox = makeService();
    bool completed = false;
    inbox->fetchMessages(1, 20, [&] {
        completed = true;
        EXPECT_FALSE(inbox->isLoading.get());
        // Two unread messages have the type "update", yet just one check is expected, and not
        // before this completion has run.
        EXPECT_EQ(updateChecks, 0); // the check follows the completion
    });
    // A quick reply can end the loading before the wait sees it; a finished fetch then counts as
    // well.
    EXPECT_TRUE(spinUntil([&] { return inbox->isLoading.get(); }, 1000) || completed);
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    const auto list = inbox->messages.get();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].content, "<b>body</b>"); // kept as the service sent it
    EXPECT_EQ(inbox->unreadCount.get(), 4);
    EXPECT_EQ(updateChecks, 1);
    // The unread poll asks the same path with pageSize=1, at a moment of its own.
    const auto sent = requests("/message/list");
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const auto& r) {
        return r.target == "/message/list?page=1&pageSize=20";
    }));
}

// Message 1 has the right type but is read; message 2 is unread but its type has a capital letter.
// Neither may start a check.
TEST_F(Inbox, NoUpdateCheckForReadOrDifferentlyCasedAnnouncements) {
    apiKey.set(QString::fromStdString(seed({message(1, "update", true), message(2, "Update")})));
    auto inbox = makeService();
    bool completed = false;
    inbox->fetchMessages(1, 20, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    EXPECT_EQ(updateChecks, 0);
}

TEST_F(Inbox, AnUndecodableListKeepsThePreviousOne) {
    apiKey.set(QString::fromStdString(seed({message(1), message(2)})));
    auto inbox = makeService();
    bool completed = false;
    inbox->fetchMessages(1, 20, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    ASSERT_EQ(inbox->messages.get().size(), 2u);

    // In order: isRead missing, the id as a string, unreadCount missing, an array instead of an
    // object, and an empty body.
    const char* bodies[] = {
        R"({"list":[{"id":9,"title":"t","content":"c","type":"update","createdAt":"x"}],)"
        R"("total":1,"unreadCount":1,"page":1,"pageSize":20})",
        R"({"list":[{"id":"9","title":"t","content":"c","type":"n","isRead":false,"createdAt":"x"}],)"
        R"("total":1,"unreadCount":1,"page":1,"pageSize":20})",
        R"({"list":[],"total":0,"page":1,"pageSize":20})",
        "[]",
        "",
    };
    for (const char* body : bodies) {
        script("/message/list", {.status = 500, .body = std::string(body), .times = 1});
        // Cleared before each fetch; otherwise the previous round's true would end the wait at
        // once.
        completed = false;
        inbox->fetchMessages(1, 20, [&] { completed = true; });
        ASSERT_TRUE(spinUntil([&] { return completed; })) << body;
        EXPECT_EQ(inbox->messages.get().size(), 2u) << body;
        EXPECT_EQ(inbox->unreadCount.get(), 2) << body;
        EXPECT_FALSE(inbox->isLoading.get());
    }
    // The first body lists an "update" message, so acting on part of a rejected list would show
    // here.
    EXPECT_EQ(updateChecks, 0);
}

TEST_F(Inbox, CountsBeyondTheRangeAreHeldWithinIt) {
    apiKey.set(QString::fromStdString(seed({message(1)})));
    auto inbox = makeService();
    // The count must be 1 first, so that the later change away from 1 can only come from the
    // scripted reply.
    ASSERT_TRUE(spinUntil([&] { return inbox->unreadCount.get() == 1; }));
    // 2^64 - 1 read as a signed count would be -1: no badge at all.
    script("/message/list",
           {.body = R"({"list":[],"total":18446744073709551615,)"
                    R"("unreadCount":18446744073709551615,"page":1,"pageSize":1})"});
    inbox->fetchUnreadCount();
    ASSERT_TRUE(spinUntil([&] { return inbox->unreadCount.get() != 1; }));
    EXPECT_EQ(inbox->unreadCount.get(), std::numeric_limits<qint64>::max());
}

TEST(MessageListResponse, CountsAreClampedWhereTheyAreRead) {
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    // The edges are 2^63 - 1, the largest value that fits, 2^63, the first that does not, and 2^64
    // - 1. Negative numbers become 0.
    const std::pair<const char*, qint64> cases[] = {
        {"0", 0},
        {"7", 7},
        {"9223372036854775807", most},
        {"9223372036854775808", most},
        {"18446744073709551615", most},
        {"-1", 0},
        {"-9223372036854775808", 0},
    };
    for (const auto& [number, expected] : cases) {
        const QByteArray body = QByteArray(R"({"list":[],"total":)") + number +
                                R"(,"unreadCount":)" + number + R"(,"page":1,"pageSize":20})";
        const auto response = qv::MessageListResponse::fromJson(body);
        ASSERT_TRUE(response.has_value()) << number;
        EXPECT_EQ(response->unreadCount, expected) << number;
        EXPECT_EQ(response->total, expected) << number;
    }
    // Beyond 64 bits the number is no integer: the reply does not decode.
    EXPECT_FALSE(qv::MessageListResponse::fromJson(
        R"({"list":[],"total":0,"unreadCount":18446744073709551616,"page":1,"pageSize":1})"));
}

TEST_F(Inbox, MarkReadSomeAndAll) {
    apiKey.set(QString::fromStdString(seed({message(1), message(2), message(3)})));
    auto inbox = makeService();
    bool completed = false;
    inbox->fetchMessages(1, 20, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    ASSERT_EQ(inbox->unreadCount.get(), 3);

    // The same id twice counts once.
    completed = false;
    // The count falls from 3 to 2, while the request still carries both ids as given.
    inbox->markRead({2, 2}, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    EXPECT_EQ(inbox->unreadCount.get(), 2);
    EXPECT_EQ(requests("/message/read").back().jsonBody(), nlohmann::json({{"ids", {2, 2}}}));
    const auto list = inbox->messages.get();
    EXPECT_FALSE(list[0].isRead);
    EXPECT_TRUE(list[1].isRead);

    // An id no listed message has still lowers the count, and the service refusing the
    // change does not stop the local one.
    script("/message/read", {.status = 500, .body = "no", .times = 2});
    completed = false;
    // The count falls from 2 to 1 although id 77 is not in the list.
    inbox->markRead({77}, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    EXPECT_EQ(inbox->unreadCount.get(), 1);

    completed = false;
    // An empty id list means all messages: the request body has no ids, and the count goes
    // straight to 0.
    inbox->markRead({}, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    EXPECT_EQ(requests("/message/read").back().body, "{}");
    EXPECT_EQ(inbox->unreadCount.get(), 0);
    for (const AppMessage& m : inbox->messages.get())
        EXPECT_TRUE(m.isRead);

    completed = false;
    // Three ids taken from a count of 0 would give -3 without a floor.
    inbox->markRead({1, 2, 3}, [&] { completed = true; });
    ASSERT_TRUE(spinUntil([&] { return completed; }));
    EXPECT_EQ(inbox->unreadCount.get(), 0); // never below 0
}

TEST(AppMessageTime, DisplayTimeTable) {
    const QDateTime now(QDate(2026, 12, 17), QTime(12, 0, 0), Qt::UTC);
    const auto at = [&](qint64 secondsAgo) {
        return now.addSecs(-secondsAgo).toString(Qt::ISODate);
    };
    // Under 60 s, or in the future, is "just now"; then whole minutes, then whole hours, rounded
    // down: 11:57:59.250 is 120.75 s ago, so 2 minutes. 19:58+08:00 is 11:58 UTC, also 2 minutes.
    // At 86399 s the hours still win, though the date is already the day before. Text with a space
    // for the T, without an offset, or that is no time at all is shown as it came.
    const struct {
        QString createdAt;
        QString shown;
    } cases[] = {
        {at(59), "刚刚"},
        {now.addSecs(120).toString(Qt::ISODate), "刚刚"},
        {at(60), "1分钟前"},
        {at(3599), "59分钟前"},
        {at(3600), "1小时前"},
        {at(86399), "23小时前"},
        {"2026-12-17T11:57:59.250Z", "2分钟前"},
        {"2026-12-17T19:58:00+08:00", "2分钟前"},
        {"2026-12-17 11:58:00Z", "2026-12-17 11:58:00Z"},
        {"2026-12-17T11:58:00", "2026-12-17T11:58:00"},
        {"soon", "soon"},
    };
    for (const auto& c : cases) {
        AppMessage m;
        m.createdAt = c.createdAt;
        EXPECT_EQ(m.displayTime(now), c.shown) << c.createdAt;
    }
    // Yesterday by the local calendar, then an older date as month and day.
    const QDateTime localNow(QDate(2026, 12, 17), QTime(12, 0, 0));
    AppMessage yesterday;
    // Built from local time and then converted to UTC, so it falls on the local 16th in whatever
    // zone the test runs. It is about 27 hours back, past the range shown in hours.
    yesterday.createdAt =
        QDateTime(QDate(2026, 12, 16), QTime(9, 0, 0)).toOffsetFromUtc(0).toString(Qt::ISODate);
    EXPECT_EQ(yesterday.displayTime(localNow), "昨天");
    AppMessage older;
    older.createdAt =
        QDateTime(QDate(2026, 12, 3), QTime(9, 0, 0)).toOffsetFromUtc(0).toString(Qt::ISODate);
    EXPECT_EQ(older.displayTime(localNow), "12-03");
}
