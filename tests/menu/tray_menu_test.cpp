// The tray menu as a desktop's tray host sees it: exported over D-Bus once a watcher runs on
// the session bus (a private one, see CMakeLists.txt), read whole and clicked row by row.
#include "app/L10n.h"
#include "app/Paths.h"
#include "menu/StatusBarController.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "runtime/GatewayManager.h"
#include "stand_in_site.h"
#include "support/log_lines.h"
#include "support/tray_host.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace {

TEST(TrayMenu, AHostReadsTheWholeMenuAndItsClicksReachTheActions) {
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    // The status poll stays slow; a page on the gateway's port (free in the test's own network
    // namespace) keeps the status "running" through every probe.
    qv::Clock::shared().setScale(100);
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(static_cast<quint16>(qv::Paths::mainPort)))
        << "port " << qv::Paths::mainPort << " is taken";
    gateway.page("/", qvtest::titledPage("Dashboard"));
    qv::L10n::setLanguage("en");
    qvtest::TrayHost host;
    ASSERT_TRUE(host.start()) << host.lastError().toStdString();

    int dashboards = 0;
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [&] { ++dashboards; };
    qv::StatusBarController controller(std::move(actions));
    ASSERT_TRUE(host.waitForItem(10000)) << "the tray icon never registered";

    // As a host does, the menu is read again when the application changes it. The dashboard's
    // row is enabled once the probe finds the gateway running.
    std::optional<qvtest::TrayMenuItem> menu;
    const qvtest::TrayMenuItem* open = nullptr;
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            menu = host.menu();
            open = menu ? menu->find(qv::L10n::tr("menu.open_dashboard")) : nullptr;
            return open != nullptr && open->enabled && open->visible;
        },
        10000))
        << (menu ? menu->dump().toStdString() : host.lastError().toStdString());
    // The gateway's status line, whatever it says, cannot be clicked.
    EXPECT_FALSE(menu->children.front().enabled) << menu->dump().toStdString();
    // Signed out: the account's rows are there, hidden.
    const qvtest::TrayMenuItem* recharge = menu->find(qv::L10n::tr("menu.recharge"));
    ASSERT_NE(recharge, nullptr) << menu->dump().toStdString();
    EXPECT_FALSE(recharge->visible);
    // A submenu comes with its rows and their toggles.
    const qvtest::TrayMenuItem* languages = menu->find(qv::L10n::tr("menu.language"));
    ASSERT_NE(languages, nullptr) << menu->dump().toStdString();
    EXPECT_TRUE(languages->isSubmenu);
    ASSERT_EQ(languages->children.size(), 3u) << menu->dump().toStdString();
    const qvtest::TrayMenuItem* english = languages->find(qv::L10n::tr("lang.en"));
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->toggleType, "checkmark");
    EXPECT_EQ(english->toggleState, 1);
    const qvtest::TrayMenuItem* simplified = languages->find(qv::L10n::tr("lang.zh_hans"));
    ASSERT_NE(simplified, nullptr);
    EXPECT_EQ(simplified->toggleState, 0);

    ASSERT_TRUE(host.click(open->id)) << host.lastError().toStdString();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboards == 1; }, 5000));

    // A row of a submenu, by its text; the menu read again shows what it changed.
    ASSERT_TRUE(host.click(qv::L10n::tr("lang.zh_hans"))) << host.lastError().toStdString();
    ASSERT_TRUE(qvtest::waitUntil(
        [] { return qv::L10n::currentLanguage() == qv::L10n::simplifiedChinese; }, 5000));
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            menu = host.menu();
            return menu &&
                   menu->find(qv::L10n::tr("menu.open_dashboard", qv::L10n::simplifiedChinese));
        },
        5000))
        << (menu ? menu->dump().toStdString() : host.lastError().toStdString());
    const qvtest::TrayMenuItem* chinese = menu->find(qv::L10n::tr("lang.zh_hans"));
    ASSERT_NE(chinese, nullptr) << menu->dump().toStdString();
    EXPECT_EQ(chinese->toggleState, 1);
    qv::L10n::setLanguage("en");
}

// At a desktop's login the panel often starts after the applications, and a panel restarts:
// the item registers with a watcher that comes later, also one whose host registers after
// it, and again with a watcher that replaces it. Runs in a process of its own: Qt settles once
// per process whether tray icons go over D-Bus.
TEST(TrayMenu, TheItemComesWithAWatcherThatStartsLaterAndAgainAfterItRestarts) {
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    qv::L10n::setLanguage("en");
    qvtest::LogLines log;
    qv::StatusBarController controller({});
    // The application has looked for a host (or made its icon regardless).
    const auto decided = [&](const QString& line) {
        return qvtest::waitUntil(
            [&] { return log.count(line) > 0 || controller.statusItem() != nullptr; }, 10000);
    };
    ASSERT_TRUE(decided("no tray host yet")) << log.all().toStdString();
    EXPECT_EQ(controller.statusItem(), nullptr);
    EXPECT_FALSE(controller.hasTrayHost());

    const auto menuWithQuit = [](qvtest::TrayHost& host) {
        std::optional<qvtest::TrayMenuItem> menu;
        const bool read = qvtest::waitUntil(
            [&] {
                menu = host.menu();
                return menu && menu->find(qv::L10n::tr("menu.quit")) != nullptr;
            },
            10000);
        return read ? QString() : menu ? menu->dump() : host.lastError();
    };

    // The watcher starts before its host: the item waits for the host's registration.
    auto host = std::make_unique<qvtest::TrayHost>();
    ASSERT_TRUE(host->start(false)) << host->lastError().toStdString();
    ASSERT_TRUE(decided("without its host yet")) << log.all().toStdString();
    host->registerHost();
    ASSERT_TRUE(host->waitForItem(10000)) << "no item registered with the later watcher\n"
                                          << log.all().toStdString();
    EXPECT_EQ(menuWithQuit(*host), QString());
    EXPECT_TRUE(qvtest::waitUntil([&] { return controller.hasTrayHost(); }, 5000));

    // The panel restarts: a new watcher, and the item registers with it as well.
    host.reset();
    ASSERT_TRUE(qvtest::waitUntil([&] { return !controller.hasTrayHost(); }, 10000));
    host = std::make_unique<qvtest::TrayHost>();
    ASSERT_TRUE(host->start()) << host->lastError().toStdString();
    ASSERT_TRUE(host->waitForItem(10000)) << "no item registered after the restart";
    EXPECT_EQ(menuWithQuit(*host), QString());
    EXPECT_TRUE(qvtest::waitUntil([&] { return controller.hasTrayHost(); }, 5000));
}

} // namespace
