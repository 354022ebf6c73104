// What a broken or hostile service can send, through the real clients against the stand-in
// service: a reply too large for its kind is cut off while it arrives (the service gets to
// write little of it), a list too long for its kind is refused, each with a log line, and
// the main thread keeps turning meanwhile.
#include "account/AuthManager.h"
#include "account/MessageService.h"
#include "account/ModelManager.h"
#include "account/UserInfoStore.h"
#include "app/L10n.h"
#include "menu/StatusBarController.h"
#include "platform/HttpClient.h"
#include "platform/Log.h"
#include "platform/ReplyLimit.h"
#include "platform/UserDefaults.h"
#include "qvservice/ServiceFixture.h"
#include "support/log_lines.h"
#include "support/main_thread_watch.h"
#include "support/wait_until.h"
#include "updates/VersionChecker.h"

#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kHuge = 200 * kMiB;
// What may pass before a reply is cut off: its limit, what the socket buffers of both ends
// take in, and what flows until the abort has closed the connection. Read whole, it would
// be all 200 MB.
constexpr std::uint64_t kMostWrittenBeforeTheCut = 32 * kMiB;

// `head`, filler up to about `bytes`, `tail`: a JSON text a reader would take whole.
qvservice::ScriptedReply streamed(std::string head, std::string tail, std::uint64_t bytes = kHuge,
                                  bool announceLength = false) {
    qvservice::StreamedBody body;
    body.head = std::move(head);
    body.piece = std::string(64 * 1024, 'x');
    body.count = bytes / body.piece.size();
    body.tail = std::move(tail);
    body.announceLength = announceLength;
    body.pause = std::chrono::milliseconds(1); // at most 64 MB/s: read whole, about 3 s
    qvservice::ScriptedReply reply;
    reply.stream = std::move(body);
    // A type the service does not compress: what it writes is what crosses the wire.
    reply.contentType = "application/octet-stream";
    reply.times = 1;
    return reply;
}

// The same as JSON, which the service compresses for a client that accepts it: a few hundred
// bytes that would inflate to 200 MB.
qvservice::ScriptedReply compressible(std::string head, std::string tail) {
    qvservice::ScriptedReply reply = streamed(std::move(head), std::move(tail));
    reply.contentType = "application/json";
    return reply;
}

qvservice::ScriptedReply json(std::string body) {
    qvservice::ScriptedReply reply;
    reply.body = std::move(body);
    reply.times = 1;
    return reply;
}

class ServiceReplies : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        api = QString::fromStdString(apiBaseURL());
    }
    void TearDown() override {
        EXPECT_LT(watch.longestBusyMs(), 100) << "the main thread worked that long at once (ms)";
        EXPECT_LT(watch.longestBlockedMs(), 100)
            << "the main thread sat that long in a blocking call (ms)";
        EXPECT_GT(watch.turns(), 0);
        ServiceFixture::TearDown();
    }

    // Runs one exchange and checks the service wrote no more than a cut-off reply allows.
    void expectCutOff(const std::function<void()>& exchange) {
        const std::uint64_t before = service().streamedBytes();
        exchange();
        // A reply that was not cut off keeps the service writing until it has sent it all.
        EXPECT_TRUE(qvtest::waitUntil([&] { return service().openStreams() == 0; }, 120000))
            << "the service was still writing its reply after two minutes";
        EXPECT_LT(service().streamedBytes() - before, kMostWrittenBeforeTheCut);
    }

    QString api;
    qvtest::MainThreadWatch watch{5};
    qvtest::LogLines log;
};

QString cutLine(const char* path) {
    return QStringLiteral("reply from %1 is larger than").arg(path);
}

} // namespace

TEST_F(ServiceReplies, ModelIds) {
    QTemporaryDir dir;
    auto& defaults = qv::UserDefaults::standard();
    defaults.set(qv::ModelManager::cacheKey, QStringList{"AUTO", "cached"});
    defaults.set(qv::ModelManager::cacheTimeKey, QDateTime::currentSecsSinceEpoch() * 1.0);
    auto env = qv::ModelManager::Environment::production();
    env.apiBaseURL = [this] { return api; };
    env.apiKey = [] { return std::optional<QString>(); };
    env.configPath = [&] { return dir.filePath("vantorix.json"); };
    qv::ModelManager manager(env);
    const QStringList cached{"AUTO", "cached"};
    ASSERT_EQ(manager.models.get(), cached);

    std::string ids = "[";
    for (int i = 0; i < 300; ++i)
        ids += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    ids += "]";
    const QString tooLarge = "the reply is larger than 65536 bytes";
    const struct {
        const char* name;
        qvservice::ScriptedReply reply;
        QString reason;
    } cases[] = {
        {"200 MB without a length", streamed("[\"", "\"]"), tooLarge},
        {"2 MB with its length", streamed("[\"", "\"]", 2 * kMiB, true), tooLarge},
        {"200 MB of compressible JSON", compressible("[\"", "\"]"), tooLarge},
        {"300 short ids", json(ids), "300 model ids, more than 256"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("/v1/model-ids", c.reply);
        expectCutOff([&] {
            manager.fetchModelList();
            ASSERT_TRUE(log.waitFor("拉取模型列表失败，继续使用缓存: ", ++failures));
        });
        EXPECT_TRUE(log.lastWith("拉取模型列表失败").endsWith(c.reason))
            << log.lastWith("拉取模型列表失败");
        EXPECT_EQ(manager.models.get(), cached);
    }
    EXPECT_EQ(log.count(cutLine("/v1/model-ids")), 3);

    // An answer of its kind still comes through.
    script("/v1/model-ids", json(R"(["a","b","a"])"));
    manager.fetchModelList();
    ASSERT_TRUE(qvtest::waitUntil([&] { return manager.models.get().size() == 3; }, 20000));
    EXPECT_EQ(manager.models.get(), (QStringList{"AUTO", "a", "b"}));
}

TEST_F(ServiceReplies, BalanceAndProfile) {
    qv::L10n::setLanguage("en");
    auto& auth = qv::AuthManager::shared();
    ASSERT_TRUE(qvtest::waitUntil([&] { return auth.isLoaded(); }, 20000));
    auth.username.set(std::nullopt);
    auth.apiKey.set(std::nullopt);
    qv::UserInfoStore::shared().balance.set("before");
    qv::StatusBarController controller(
        {}, {api, QString::fromStdString(webBaseURL()), &qv::HttpClient::get});
    using C = qv::StatusBarController;
    const auto line = [&] { return controller.itemWithTag(C::tagBalance)->text(); };
    const QString unreadable = C::balanceTitle({C::BalanceAnswer::Kind::unreadable, {}, {}, {}});

    const char* head = R"({"balanceDisplay":")";
    const char* tail = R"(","todayUsedDisplay":"0"})";
    const struct {
        const char* name;
        qvservice::ScriptedReply reply;
    } cases[] = {
        {"200 MB without a length", streamed(head, tail)},
        {"8 MB with its length", streamed(head, tail, 8 * kMiB, true)},
        {"200 MB of compressible JSON", compressible(head, tail)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("/v1/user/balance", c.reply);
        expectCutOff([&] {
            if (auth.apiKey.get())
                controller.fetchBalance();
            else
                auth.apiKey.set(QString("sk-replies")); // signing in asks for the balance
            ASSERT_TRUE(qvtest::waitUntil([&] { return line() == unreadable; }, 20000)) << line();
        });
        controller.itemWithTag(C::tagBalance)->setText("waiting");
    }
    EXPECT_EQ(log.count(cutLine("/v1/user/balance")), 3);
    EXPECT_EQ(qv::UserInfoStore::shared().balance.get(), "before");

    // A balance that reads asks for the invite code, whose answer is cut off in its turn.
    script("/v1/user/balance", json(R"({"balanceDisplay":"12","todayUsedDisplay":"3"})"));
    script("/v1/user/me", streamed(R"({"inviteCode":")", R"("})"));
    expectCutOff([&] {
        controller.fetchBalance();
        ASSERT_TRUE(log.waitFor(cutLine("/v1/user/me")));
    });
    EXPECT_EQ(qv::UserInfoStore::shared().balance.get(), "12");
    EXPECT_TRUE(controller.inviteUrl().isEmpty());
    auth.apiKey.set(std::nullopt);
}

TEST_F(ServiceReplies, InboxPages) {
    const std::string message =
        R"({"id":1,"title":"t","content":"c","type":"notice","isRead":false,)"
        R"("createdAt":"2026-01-01T00:00:00Z"})";
    const auto page = [&](int messages, int unread) {
        std::string list;
        for (int i = 0; i < messages; ++i)
            list += (i ? "," : "") + message;
        return R"({"total":)" + std::to_string(messages) + R"(,"unreadCount":)" +
               std::to_string(unread) + R"(,"page":1,"pageSize":20,"list":[)" + list + "]}";
    };
    script("/message/list", json(page(1, 3)));
    qv::Observable<std::optional<QString>> apiKey{QString("sk-replies")};
    qv::MessageService inbox(apiKey, api);
    int updateChecks = 0;
    inbox.setUpdateCheck([&] { ++updateChecks; });
    ASSERT_TRUE(qvtest::waitUntil([&] { return inbox.unreadCount.get() == 3; }, 20000));
    script("/message/list", json(page(1, 3)));
    bool loaded = false;
    inbox.fetchMessages(1, 20, [&] { loaded = true; });
    ASSERT_TRUE(qvtest::waitUntil([&] { return loaded; }, 20000));
    ASSERT_EQ(inbox.messages.get().size(), 1u);
    const auto shown = inbox.messages.get();

    // An update announcement at the end of a page that is cut off starts no check.
    const std::string updateTail = R"(","content":"","type":"update","isRead":false,)"
                                   R"("createdAt":"2026-01-01T00:00:00Z"}]})";
    const std::string pageHead =
        R"({"total":1,"unreadCount":9,"page":1,"pageSize":20,"list":[{"id":2,"title":")";
    script("/message/list", streamed(pageHead, updateTail));
    expectCutOff([&] {
        inbox.fetchUnreadCount();
        ASSERT_TRUE(log.waitFor(cutLine("/message/list")));
    });
    EXPECT_EQ(inbox.unreadCount.get(), 3);

    const struct {
        const char* name;
        qvservice::ScriptedReply reply;
    } lists[] = {
        {"200 MB page", streamed(pageHead, updateTail)},
        {"150 messages", json(page(150, 150))},
    };
    for (const auto& c : lists) {
        SCOPED_TRACE(c.name);
        script("/message/list", c.reply);
        loaded = false;
        expectCutOff([&] {
            inbox.fetchMessages(1, 20, [&] { loaded = true; });
            ASSERT_TRUE(qvtest::waitUntil([&] { return loaded; }, 20000));
        });
        EXPECT_FALSE(inbox.isLoading.get());
        EXPECT_EQ(inbox.messages.get(), shown);
        EXPECT_EQ(inbox.unreadCount.get(), 3);
    }
    EXPECT_EQ(log.count(cutLine("/message/list")), 2);
    EXPECT_EQ(log.count("unusable reply from /message/list"), 1);
    EXPECT_EQ(updateChecks, 0);

    // The answer to marking read is not used, and not held either.
    script("/message/read", streamed("{\"", "\":0}"));
    bool marked = false;
    expectCutOff([&] {
        inbox.markRead({1}, [&] { marked = true; });
        ASSERT_TRUE(qvtest::waitUntil([&] { return marked; }, 20000));
    });
    EXPECT_TRUE(inbox.messages.get().front().isRead);
    EXPECT_EQ(inbox.unreadCount.get(), 2);
    apiKey.set(std::nullopt);
}

TEST_F(ServiceReplies, AReplyWaitsWhileTheMainThreadIsBusy) {
    // The main thread is late to look at the reply: the network thread must not read on
    // meanwhile. Read on, the 64 MB/s stream would be about 100 MB in by the time it looks.
    script("/v1/model-ids", streamed("[\"", "\"]"));
    bool done = false;
    qv::HttpReply reply;
    const std::uint64_t before = service().streamedBytes();
    qv::HttpClient::get(QUrl(api + "/v1/model-ids"), {}, 30, [&](const qv::HttpReply& r) {
        reply = r;
        done = true;
    });
    ASSERT_TRUE(qvtest::waitUntil([&] { return service().streamedBytes() > before; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    watch.restart();
    ASSERT_TRUE(qvtest::waitUntil([&] { return done; }, 20000));
    EXPECT_EQ(reply.errorText, "the reply is larger than 65536 bytes");
    EXPECT_LT(service().streamedBytes() - before, kMostWrittenBeforeTheCut);
}

// The same on a worker thread, for requests that start only once the thread's event loop
// runs: those that may carry a body, as the blocking client makes all of its own. The thread
// is late to look after the first bytes: the network thread must not read on.
TEST_F(ServiceReplies, AReplyWaitsWhileAWorkerThreadIsBusy) {
    const char* path = "/feishu-open/open-apis/bot/v3/info";
    using Make = std::function<QNetworkReply*(QNetworkAccessManager&, const QNetworkRequest&)>;
    const struct {
        const char* name;
        Make make;
    } requests[] = {
        {"GET of the blocking client",
         [](QNetworkAccessManager& m, const QNetworkRequest& r) {
             return m.sendCustomRequest(r, "GET", QByteArray());
         }},
        {"POST of the blocking client",
         [](QNetworkAccessManager& m, const QNetworkRequest& r) {
             return m.sendCustomRequest(r, "POST", "action=poll&device_code=d");
         }},
        {"POST", [](QNetworkAccessManager& m,
                    const QNetworkRequest& r) { return m.post(r, QByteArray("{\"ids\":[1]}")); }},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        script(path, streamed(R"({"code":0,"bot":{"app_name":")", R"("}})"));
        const std::uint64_t before = service().streamedBytes();
        std::atomic<bool> cut{false};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            QNetworkAccessManager manager;
            QNetworkRequest request(QUrl(api + path));
            qv::ReplyLimit::prepare(request);
            const std::unique_ptr<QNetworkReply> reply(r.make(manager, request));
            qv::ReplyLimit::apply(reply.get(), 1024 * 1024, QStringLiteral("test"));
            bool late = false;
            QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [&] {
                if (!std::exchange(late, true))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            });
            QEventLoop loop;
            QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
            if (!reply->isFinished())
                loop.exec();
            cut = qv::ReplyLimit::exceeded(reply.get());
            done = true;
        });
        EXPECT_TRUE(qvtest::waitUntil([&] { return done.load(); }, 120000))
            << "the request did not end";
        worker.join();
        EXPECT_TRUE(cut);
        EXPECT_TRUE(qvtest::waitUntil([&] { return service().openStreams() == 0; }, 120000))
            << "the service was still writing its reply after two minutes";
        // Read on meanwhile, the 64 MB/s stream would be about 100 MB in.
        EXPECT_LT(service().streamedBytes() - before, kMostWrittenBeforeTheCut);
    }
}

TEST_F(ServiceReplies, VersionManifest) {
    service().script("/versions/latest.json",
                     streamed(R"({"app":{"version":"9.9.9","releaseNotes":")", R"("}})"));
    expectCutOff([&] {
        std::atomic<int> outcome{-1};
        std::thread worker([&] {
            outcome = qv::VersionChecker::fetchLatest(QString::fromStdString(versionURL())) ? 1 : 0;
        });
        ASSERT_TRUE(qvtest::waitUntil([&] { return outcome >= 0; }, 20000));
        worker.join();
        EXPECT_EQ(outcome, 0);
    });
    EXPECT_EQ(log.count(cutLine("/versions/latest.json")), 1);
}

TEST_F(ServiceReplies, ChannelPeers) {
    // The Feishu/Lark and Weixin bindings ask their peers through the blocking client.
    const char* path = "/feishu-open/open-apis/bot/v3/info";
    const char* head = R"({"code":0,"bot":{"app_name":")";
    for (const auto& reply : {streamed(head, R"("}})"), compressible(head, R"("}})")}) {
        script(path, reply);
        expectCutOff([&] {
            std::optional<qv::HttpResponse> response;
            std::atomic<bool> done{false};
            std::thread worker([&] {
                qv::HttpRequest request;
                request.url = QUrl(api + path);
                response = qv::HttpClient::send(request);
                done = true;
            });
            EXPECT_TRUE(qvtest::waitUntil([&] { return done.load(); }, 20000));
            worker.join();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 200);
            EXPECT_TRUE(response->body.isEmpty());
            EXPECT_EQ(response->error, "the reply is larger than 1048576 bytes");
        });
    }
    EXPECT_EQ(log.count(cutLine(path)), 2);
}
