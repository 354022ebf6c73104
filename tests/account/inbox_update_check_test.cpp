// The inbox's update trigger through the application's own pieces: the shared inbox client
// as the dashboard makes it, the bell's message box, the shared update checker and the
// stand-in service on loopback, with the event loop running. Its own binary: the service's
// addresses must be in place before anything computes them.
#include "account/AuthManager.h"
#include "account/MessageService.h"
#include "dashboard/MessageBoxPopover.h"
#include "qvservice/ServiceFixture.h"

#include <QEventLoop>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

class InboxUpdateTrigger : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        qputenv("QUORVANE_API_BASE_URL", apiBaseURL().c_str());
        qputenv("QUORVANE_WEB_BASE_URL", webBaseURL().c_str());
        qputenv("QUORVANE_VERSION_URL", versionURL().c_str());
        // Nothing newer on offer: the check runs and asks nothing of the user.
        service().publishManifest(nlohmann::json::object());
    }

    // Runs the event loop until `done` holds or `ms` pass.
    static bool runUntil(const std::function<bool()>& done, int ms) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        poll.start(20);
        loop.exec();
        return done();
    }

    std::size_t manifestRequests() const { return requests("/versions/latest.json").size(); }
};

} // namespace

TEST_F(InboxUpdateTrigger, AnUnreadUpdateInTheOpenedBoxAsksForTheManifest) {
    const std::string key = seedAccount();
    service().updateAccount(key, [](qvservice::Account& account) {
        account.messages = {{1, "欢迎", "hello", "notice", false, "2026-01-01T00:00:00Z"},
                            {2, "新版本", "1.2.3", "update", false, "2026-01-02T00:00:00Z"}};
    });
    auto& auth = qv::AuthManager::shared();
    ASSERT_TRUE(runUntil([&] { return auth.isLoaded(); }, 20000));
    auth.apiKey.set(QString::fromStdString(key));

    // The dashboard makes the inbox client, which asks for the unread count only.
    qv::MessageService& inbox = qv::MessageService::shared();
    ASSERT_TRUE(runUntil([&] { return inbox.unreadCount.get() == 2; }, 20000));
    EXPECT_FALSE(runUntil([&] { return manifestRequests() > 0; }, 500));

    // The bell opens the box, whose page holds the unread announcement.
    QWidget anchor;
    qv::MessageBoxPopover::shared().toggle(&anchor);
    ASSERT_TRUE(runUntil([&] { return manifestRequests() > 0; }, 20000))
        << "the update check never asked for the manifest";
    EXPECT_EQ(requests("/message/list").back().queryValue("pageSize"), "20");
    EXPECT_EQ(manifestRequests(), 1u);
    qv::MessageBoxPopover::shared().close();
    auth.apiKey.set(std::nullopt);
}
