#include "app/L10n.h"
#include "menu/StatusBarController.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace {

// The shipped string tables, from the staged bundle of this build.
class ShippedBundle : public ::testing::Environment {
public:
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        // Keep the status poll slow: these tests drive the status themselves.
        qv::Clock::shared().setScale(100);
    }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

QString text(const qv::StatusBarController& c, int tag) {
    return c.itemWithTag(tag)->text();
}

QStringList titles(const QMenu* menu) {
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QString("---") : a->text());
    return out;
}

} // namespace

TEST(StatusBarController, MenuInEachLanguageWithStatusLine) {
    for (const QString language : {"en", "zh-Hans", "zh-Hant"}) {
        qv::L10n::setLanguage(language);
        qv::StatusBarController controller({});
        QCoreApplication::processEvents();
        const QStringList items = titles(controller.menu());
        EXPECT_EQ(items.size(), 13) << items.join("|").toStdString();
        EXPECT_TRUE(items.contains(qv::L10n::tr("menu.quit", language)));
        EXPECT_TRUE(items.contains(qv::L10n::tr("menu.restart_gateway", language)));
        EXPECT_TRUE(items.contains(qv::L10n::format("menu.version", QString(QV_APP_VERSION))));
        for (const auto& [status, glyph, key] :
             {std::tuple{qv::GatewayStatus::running, "●", "gateway.status.running"},
              std::tuple{qv::GatewayStatus::starting, "◐", "gateway.status.starting"},
              std::tuple{qv::GatewayStatus::stopped, "○", "gateway.status.stopped"},
              std::tuple{qv::GatewayStatus::unknown, "○", "gateway.status.stopped"}}) {
            qv::GatewayManager::shared().status.set(status);
            EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
                      QString(glyph) + " Gateway：" + qv::L10n::tr(key, language));
            EXPECT_EQ(controller.itemWithTag(qv::StatusBarController::tagDashboard)->isEnabled(),
                      status == qv::GatewayStatus::running);
        }
    }
}

TEST(StatusBarController, LanguageChangeRebuildsAndChecksTheChoice) {
    qv::L10n::setLanguage("zh-Hans");
    qv::StatusBarController controller({});
    qv::L10n::setLanguage("en");
    EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
              qv::L10n::tr("menu.status_checking", "en"));
    QMenu* languages = nullptr;
    for (QAction* a : controller.menu()->actions())
        if (a->menu())
            languages = a->menu();
    ASSERT_NE(languages, nullptr);
    QStringList checked;
    for (QAction* a : languages->actions())
        if (a->isChecked())
            checked << a->text();
    EXPECT_EQ(checked, QStringList{qv::L10n::tr("lang.en", "en")});
}

TEST(StatusBarController, ActionsReachTheirHandlers) {
    int dashboard = 0;
    int quit = 0;
    qv::StatusBarController controller({[&] { ++dashboard; }, {}, {}, [&] { ++quit; }});
    qv::GatewayManager::shared().status.set(qv::GatewayStatus::running);
    controller.itemWithTag(qv::StatusBarController::tagDashboard)->trigger();
    controller.menu()->actions().last()->trigger();
    EXPECT_EQ(dashboard, 1);
    EXPECT_EQ(quit, 1);
}

TEST(StatusBarController, MaskedUsername) {
    const std::pair<const char*, const char*> cases[] = {
        {"13812345678", "138****5678"},
        {"+86-138-1234-5678", "861****5678"},
        {"1234567", "1234567"},
        {"a12345678", "123****5678"},
        {"alice", "alice"},
        {"a1b2", "a1b2"},
    };
    for (const auto& [name, masked] : cases)
        EXPECT_EQ(qv::StatusBarController::maskedUsername(name), masked) << name;
}
