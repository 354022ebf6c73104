/*
 * Puts fake account data, model lists and restart notifications behind a real dashboard window and
 * checks what its top bar, progress panels and restart overlay show in return. A test sets a value
 * in the fake services, posts a notification or clicks a button, and then reads the widgets or the
 * calls the fakes recorded. Many checks follow the change with no wait, so they also require the
 * update to arrive within that same call. Page loads, layouts and countdowns do need the event
 * loop and are waited for. The window comes from `make()`, which has to run before a helper that
 * reaches through the controller.
 */
#include "app/L10n.h"
#include "dashboard/BellButton.h"
#include "dashboard/GatewayRestartOverlay.h"
#include "dashboard/InfoBarButton.h"
#include "dashboard_fixture.h"
#include "platform/Alerts.h"
#include "platform/NotificationCenter.h"
#include "support/temp_home.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QUrlQuery>
#include <QWebEngineView>

using qv::DashboardWindowController;
using qv::L10n;
using qvtest::spin;
using qvtest::titledPage;
using qvtest::waitUntil;

namespace {

// Adds to the shared fixture an answer for alerts and short ways to reach the bar's widgets.
class DashboardBar : public qvtest::DashboardFeatures {
protected:
    void SetUp() override {
        DashboardFeatures::SetUp();
        // Answers each alert at once with 0, so that none holds up a test, and keeps its spec for
        // the checks. The lambda holds `this`; the base class's TearDown takes the responder away
        // while the fixture still exists.
        qv::Alerts::setResponder([this](const qv::AlertSpec& spec) {
            alerts.push_back(spec);
            return 0;
        });
    }
    // Looks through the whole window for a descendant that has both this type and this object
    // name, and returns null if there is none.
    template <typename T> T* find(const char* name) {
        return controller->window()->findChild<T*>(name);
    }
    // Goes through the shared centre instead of calling the controller, so the controller's
    // subscription is tested along with its reaction.
    void post(const QString& name, const QVariantMap& userInfo) {
        qv::NotificationCenter::shared().post(name, {}, userInfo);
    }
    // Gives an empty string when the overlay or its label is missing, so a comparison with a
    // countdown text fails cleanly instead of following a null pointer.
    QString countdownText() {
        auto* overlay = controller->gatewayRestartOverlay();
        auto* label = overlay ? overlay->findChild<QLabel*>("restartCountdown") : nullptr;
        return label ? label->text() : QString();
    }

    // In the order raised and not emptied within a test, so the expected sizes are running totals.
    std::vector<qv::AlertSpec> alerts;
};

TEST_F(DashboardBar, AccountTextsFollowTheStoreAsPlainText) {
    auto& dashboard = make();
    // Until a balance arrives, the label shows a waiting text inside the usual phrase, while
    // today's use shows nothing at all.
    EXPECT_EQ(dashboard.balanceLabel()->text(),
              L10n::format("dashboard.balance_display", QString("获取中...")));
    EXPECT_TRUE(dashboard.todayLabel()->text().isEmpty());

    // The tags are there to show up as characters. A QLabel left to its default format would
    // render them as bold, yet `text()` would return the same string, which is why the format is
    // checked separately.
    services.balance.set("<b>¥12.50</b>");
    services.todayUsed.set("¥0.30");
    EXPECT_EQ(dashboard.balanceLabel()->text(),
              L10n::format("dashboard.balance_display", QString("<b>¥12.50</b>")));
    EXPECT_EQ(dashboard.balanceLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dashboard.todayLabel()->text(),
              L10n::format("dashboard.today_used", QString("¥0.30")));
    EXPECT_EQ(dashboard.todayLabel()->textFormat(), Qt::PlainText);
    // An empty amount clears the label; the phrase is not shown around a blank.
    services.todayUsed.set("");
    EXPECT_TRUE(dashboard.todayLabel()->text().isEmpty());

    // The limits of the badge: 99 is the last count written out, 100 becomes "99+", and zero or a
    // negative count hides it, marked here by a null text.
    const std::pair<qint64, const char*> badges[] = {
        {5, "5"}, {99, "99"}, {100, "99+"}, {0, nullptr}, {-3, nullptr}};
    for (const auto& [count, text] : badges) {
        services.unreadCount.set(count);
        QLabel* badge = dashboard.bellButton()->badgeLabel();
        // This test does not show the window, so `isVisible()` would be false throughout.
        // `isVisibleTo` asks whether the badge would appear if the window did.
        EXPECT_EQ(badge->isVisibleTo(dashboard.window()), text != nullptr) << count;
        if (text != nullptr) {
            EXPECT_EQ(badge->text(), text);
            // One or two characters fit the 16-pixel badge; "99+" has three and takes 24.
            EXPECT_EQ(badge->width(), QString(text).size() < 3 ? 16 : 24);
        }
    }

    // The bar dies with the controller: a later delivery touches nothing.
    controller.reset();
    // No widget is left to read, so the check is that both calls return normally.
    services.balance.set("after");
    services.unreadCount.set(3);
}

TEST_F(DashboardBar, ButtonsTrackTheirEventsAndOpenWhatTheySay) {
    site.page("/skills.html", titledPage("Skills"));
    auto& dashboard = make();

    find<qv::InfoBarButton>("rechargeButton")->click();
    EXPECT_TRUE(services.secretPages.empty()) << "no key, nothing opens";
    // An empty key has to count as no key, or the plan page would open with a blank one.
    services.apiKey = "";
    find<qv::InfoBarButton>("rechargeButton")->click();
    EXPECT_TRUE(services.secretPages.empty());
    // The key holds characters that mean something in a query. With a bare `&`, the value read
    // back would end at "sk-a+b" and `c` would become a parameter of its own.
    services.apiKey = "sk-a+b&c=d/e";
    find<qv::InfoBarButton>("rechargeButton")->click();
    // The address carries the key: it goes only the way that keeps it off command lines.
    EXPECT_TRUE(services.opened.empty());
    ASSERT_EQ(services.secretPages.size(), 1u);
    const QUrl plan = services.secretPages.front();
    EXPECT_EQ(plan.adjusted(QUrl::RemoveQuery), QUrl(site.origin() + "/plan.html"));
    EXPECT_EQ(QUrlQuery(plan).queryItemValue("apiKey", QUrl::FullyDecoded), "sk-a+b&c=d/e");

    find<qv::InfoBarButton>("inviteButton")->click();
    ASSERT_EQ(alerts.size(), 1u);
    // With no invite address the shared text falls back to the site's origin. The clipboard and
    // the alert must carry the same text.
    const QString shareText = DashboardWindowController::inviteText({}, site.origin());
    EXPECT_TRUE(shareText.endsWith("👉 " + site.origin()));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shareText);
    EXPECT_EQ(alerts.back().informativeText, shareText);
    EXPECT_EQ(alerts.back().messageText, L10n::tr("invite.title"));
    // Once the store has an invite address, it takes the place of the origin at the end of the
    // text.
    services.inviteUrl.set("http://127.0.0.1:1/invite?code=7");
    find<qv::InfoBarButton>("inviteButton")->click();
    EXPECT_TRUE(
        QGuiApplication::clipboard()->text().endsWith("👉 http://127.0.0.1:1/invite?code=7"));

    dashboard.channelButton()->click();
    ASSERT_EQ(services.channelAnchors.size(), 1u);
    EXPECT_EQ(services.channelAnchors.front().data(),
              static_cast<QWidget*>(dashboard.channelButton()));
    // The message box is anchored to the icon button inside the bell, not to the bell widget as a
    // whole.
    dashboard.bellButton()->iconButton()->click();
    ASSERT_EQ(services.messageBoxAnchors.size(), 1u);
    EXPECT_EQ(services.messageBoxAnchors.front().data(),
              static_cast<QWidget*>(dashboard.bellButton()->iconButton()));
    find<qv::InfoBarButton>("repairButton")->click();
    EXPECT_EQ(services.repairs, 1);

    find<qv::InfoBarButton>("skillsButton")->click();
    // The skills page opens in the dashboard's own view, and the window takes over the page's
    // title, so the title tells when it has arrived.
    ASSERT_TRUE(waitUntil([&] { return dashboard.windowTitle() == "Skills"; }));
    EXPECT_EQ(dashboard.webView()->url(), QUrl(site.origin() + "/skills.html"));

    // A recharge click is recorded even when the missing key stops the page from opening, hence
    // three entries for one opened page. The bell and repair clicks leave no event.
    EXPECT_EQ(services.eventNames(),
              QStringList({"open_recharge", "open_recharge", "open_recharge", "copy_invite",
                           "copy_invite", "open_channel_panel", "open_skills_market"}));
    for (const auto& [name, params] : services.events)
        EXPECT_TRUE(params.isEmpty()) << name;
}

// The lookup is static, so this test needs neither the fixture nor its port. Table ids match by
// exact case: "AUTO" has a tag and "auto" has none. "claude" and "sonnet" count in either case and
// anywhere in the id.
TEST(DashboardModelTags, FixedTableThenClaudeOrSonnet) {
    const std::pair<const char*, const char*> cases[] = {
        {"AUTO", "推荐 · 2.3x 时长"},
        {"glm-5", "5x 时长"},
        {"qwen3.5-flash", "105x 时长"},
        {"claude-sonnet-4.6", "基准"},
        {"My-CLAUDE-Opus", "基准"},
        {"big-Sonnet-x", "基准"},
        {"auto", ""},
        {"gpt-5", ""},
    };
    for (const auto& [id, tag] : cases)
        EXPECT_EQ(DashboardWindowController::modelTag(id), QString::fromUtf8(tag)) << id;
}

TEST_F(DashboardBar, ModelMenuMarksTheSelectionAndSwitches) {
    services.models.set({"AUTO", "My-CLAUDE-Opus", "big-sonnet", "r&d<b>"});
    services.selectedModel.set("big-sonnet");
    auto& dashboard = make();
    EXPECT_EQ(dashboard.modelButton()->text(), L10n::tr("dashboard.model_prefix") + "big-sonnet");
    // Qt reads a single `&` in a button's text as a shortcut mark and drops it. Doubling it makes
    // the button draw "r&d<b>".
    services.selectedModel.set("r&d<b>");
    EXPECT_EQ(dashboard.modelButton()->text(), L10n::tr("dashboard.model_prefix") + "r&&d<b>")
        << "an id is never a shortcut or markup";

    services.selectedModel.set("big-sonnet");
    // The caller owns the menu. It reflects the models and selection at the time of the call, so
    // later steps ask for a new one after changing them.
    std::unique_ptr<QMenu> menu = dashboard.makeModelMenu();
    QStringList titles;
    QStringList checked;
    for (QAction* item : menu->actions()) {
        titles << item->text();
        if (item->isChecked())
            checked << item->data().toString();
    }
    // Qt draws the text after a tab in the menu's right-hand column, where the tag goes. The last
    // id has no tag and therefore no tab.
    EXPECT_EQ(titles, QStringList({"AUTO\t推荐 · 2.3x 时长", "My-CLAUDE-Opus\t基准",
                                   "big-sonnet\t基准", "r&&d<b>"}));
    EXPECT_EQ(checked, QStringList({"big-sonnet"}));

    // A selected model that is not in the list marks no item; there is no fallback to the first.
    services.selectedModel.set("gone");
    menu = dashboard.makeModelMenu();
    for (QAction* item : menu->actions())
        EXPECT_FALSE(item->isChecked()) << item->text();

    // The item at index 3 shows "r&&d<b>", but the switch and the event must carry the raw id.
    menu->actions().at(3)->trigger();
    EXPECT_EQ(services.selected, QStringList({"r&d<b>"}));
    ASSERT_EQ(services.events.size(), 1u);
    EXPECT_EQ(services.events[0].first, "switch_model");
    EXPECT_EQ(services.events[0].second,
              QVariantMap({{"model", "r&d<b>"}, {"source", "dashboard"}}));
    // QVariant would convert 42 to the text "42", so the stored type decides, not whether a
    // conversion succeeds.
    dashboard.selectModel(QVariant(42));
    EXPECT_EQ(services.selected.size(), 1) << "an item without a text id is ignored";

    services.models.set({});
    EXPECT_TRUE(dashboard.makeModelMenu()->actions().isEmpty());
}

TEST_F(DashboardBar, ModelButtonShowsItsWholeTitleAndElidesOnlyLongIdsAtTheEnd) {
    services.balance.set("1,000,000");
    services.todayUsed.set("0");
    auto& dashboard = make();
    dashboard.window()->show();
    QPushButton* button = dashboard.modelButton();
    const QString prefix = L10n::tr("dashboard.model_prefix");
    // Compares the width with what the current text needs, plus 4 pixels, so it works for full and
    // shortened titles alike.
    const auto fitsItsText = [&] {
        spin(100); // the bar lays itself out on a posted event
        return button->width() >= button->fontMetrics().horizontalAdvance(button->text()) + 4;
    };

    for (const QString id : {"quorvane-fast", "claude-sonnet-4.6", "qwen3.5-flash", "AUTO"}) {
        services.selectedModel.set(id);
        EXPECT_EQ(button->text(), prefix + id);
        EXPECT_TRUE(fitsItsText()) << id.toStdString() << " is clipped at " << button->width();
        EXPECT_EQ(button->toolTip(), L10n::tr("menu.model_select"));
        EXPECT_LE(dashboard.infoBar()->sizeHint().width(), dashboard.window()->width())
            << "nothing needs to give way at the window's first size";
    }

    // The marked tail comes last, so shortening at the end removes it while the prefix and the
    // start of the id stay readable.
    const QString longId = "quorvane-" + QString("x").repeated(80) + "-<b>tail</b>";
    services.selectedModel.set(longId);
    EXPECT_TRUE(button->text().startsWith(prefix + "quorvane-x")) << button->text().toStdString();
    EXPECT_TRUE(button->text().endsWith(QString(QChar(0x2026))));
    EXPECT_FALSE(button->text().contains("tail"));
    EXPECT_TRUE(fitsItsText());
    EXPECT_LT(button->width(), 400);
    // Tooltips render markup, so the id must be escaped for its tags to be seen as typed.
    EXPECT_TRUE(button->toolTip().contains(longId.toHtmlEscaped())) << "the full id, as text";
    EXPECT_FALSE(button->toolTip().contains("<b>"));

    // The full-id tooltip belongs to shortened titles only; a short id brings the ordinary one
    // back.
    services.selectedModel.set("quorvane-fast");
    EXPECT_EQ(button->toolTip(), L10n::tr("menu.model_select"));
}

TEST_F(DashboardBar, ModelSwitchShowsItsProgressAndClosesEveryPanelItReplaces) {
    auto& dashboard = make();
    dashboard.window()->show();
    const QString progress = "ModelManager.modelSwitchProgress";

    post(progress, {{"phase", "writing"}, {"model", "glm-5"}});
    // A QPointer turns null when its widget is deleted, which tells a closed panel from one that
    // is merely hidden.
    QPointer<QWidget> writing = dashboard.modelProgressPanel();
    ASSERT_TRUE(writing);
    EXPECT_TRUE(writing->isVisible());
    EXPECT_EQ(writing->windowTitle(), "切换模型");
    EXPECT_NE(writing->findChild<QWidget*>("modelProgressSpinner"), nullptr);

    // This phase changes the label of the existing panel and hides the page; it does not open a
    // second panel.
    post(progress, {{"phase", "restarting"}, {"model", "glm-5"}});
    EXPECT_EQ(writing->findChild<QLabel*>("modelProgressLabel")->text(),
              "正在重启服务，预计 10-15 秒...");
    EXPECT_TRUE(dashboard.webView()->isHidden());

    // Unknown phases, a missing user info and non-text values change nothing.
    post(progress, {{"phase", "later"}});
    post(progress, {});
    post(progress, {{"phase", 3}});
    EXPECT_EQ(dashboard.modelProgressPanel(), writing.data());
    EXPECT_TRUE(dashboard.webView()->isHidden());

    post(progress, {{"phase", "done"}, {"model", "<i>glm-5</i>"}});
    // No event loop runs after the post, so the old panel must be deleted during the delivery. A
    // `deleteLater` would leave this pointer set.
    EXPECT_TRUE(writing.isNull()) << "the replaced panel stays open";
    QPointer<QWidget> done = dashboard.modelProgressPanel();
    ASSERT_TRUE(done);
    auto* label = done->findChild<QLabel*>("modelProgressLabel");
    EXPECT_EQ(label->text(), "✅ 模型切换完成（<i>glm-5</i>）");
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(done->findChild<QWidget*>("modelProgressSpinner"), nullptr);
    EXPECT_TRUE(dashboard.webView()->isVisibleTo(dashboard.window()));
    // 1.8 s at the test's clock scale.
    ASSERT_TRUE(waitUntil([&] { return done.isNull(); }, 3000));
    // The controller must drop its own reference too, not just let the panel close.
    EXPECT_EQ(dashboard.modelProgressPanel(), nullptr);

    // A second switch while the first panel shows: one panel at a time.
    post(progress, {{"phase", "writing"}, {"model", "a"}});
    QPointer<QWidget> first = dashboard.modelProgressPanel();
    post(progress, {{"phase", "writing"}, {"model", "b"}});
    EXPECT_TRUE(first.isNull());
    ASSERT_NE(dashboard.modelProgressPanel(), nullptr);

    // The restart phase comes first so that the page is hidden and the error has something to
    // bring back.
    post(progress, {{"phase", "restarting"}, {"model", "b"}});
    post(progress, {{"phase", "error"}, {"model", "b"}});
    EXPECT_EQ(dashboard.modelProgressPanel(), nullptr);
    EXPECT_TRUE(dashboard.webView()->isVisibleTo(dashboard.window()));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "写入模型配置失败");
    EXPECT_EQ(alerts[0].informativeText, "无法更新配置文件，请重试");
    EXPECT_EQ(alerts[0].style, qv::AlertStyle::Critical);

    post(progress, {{"phase", "writing"}, {"model", "c"}});
    post(progress, {{"phase", "restarting"}, {"model", "c"}});
    post(progress, {{"phase", "timeout"}, {"model", "c"}});
    EXPECT_EQ(dashboard.modelProgressPanel(), nullptr);
    EXPECT_TRUE(dashboard.webView()->isVisibleTo(dashboard.window()));
    // Still the one alert from the error above.
    EXPECT_EQ(alerts.size(), 1u) << "a time-out shows no message";
}

TEST_F(DashboardBar, BarStaysAtTheTopUnderThePlaceholderThePageAndTheRestart) {
    // Keeps the first load from completing, so that the placeholder is still up after `barAtTop`
    // has spun for 100 ms.
    gateway.setMode(qvtest::StandInSite::Mode::Drop);
    auto& dashboard = make();
    QWidget* window = dashboard.window();
    QWidget* bar = dashboard.infoBar();
    // Maps the bar's corner into window coordinates, so the check holds however deeply the bar is
    // nested. Being covered by another widget does not make `isVisibleTo` false.
    const auto barAtTop = [&] {
        spin(100); // the layouts settle on posted events
        return bar->isVisibleTo(window) && bar->mapTo(window, QPoint(0, 0)) == QPoint(0, 0) &&
               bar->width() == window->width() && bar->height() == 44;
    };
    const QString progress = "ModelManager.modelSwitchProgress";

    dashboard.showDashboard();
    ASSERT_NE(dashboard.startingPlaceholder(), nullptr);
    EXPECT_TRUE(barAtTop()) << "behind the starting placeholder";
    EXPECT_EQ(dashboard.startingPlaceholder()->geometry(), window->rect());
    gateway.setMode(qvtest::StandInSite::Mode::Serve);
    ASSERT_TRUE(waitUntil([&] { return !finishes.empty(); }));
    ASSERT_EQ(dashboard.startingPlaceholder(), nullptr);
    EXPECT_TRUE(barAtTop()) << "over the page";

    post(progress, {{"phase", "writing"}, {"model", "quorvane-fast"}});
    post(progress, {{"phase", "restarting"}, {"model", "quorvane-fast"}});
    ASSERT_TRUE(dashboard.webView()->isHidden());
    EXPECT_TRUE(barAtTop()) << "while the page is hidden for the restart";
    // With the page hidden, a layout could hand its space to the bar, so the bar must follow the
    // new width and still be 44 high.
    window->resize(900, 640);
    EXPECT_TRUE(barAtTop()) << "a resize while the page is hidden";

    post("GatewayManager.willRestart", {{"estimatedSeconds", 6}});
    EXPECT_TRUE(barAtTop()) << "behind the restart overlay";
    post("GatewayManager.didRestart", {});
    post(progress, {{"phase", "done"}, {"model", "quorvane-fast"}});
    EXPECT_TRUE(barAtTop()) << "after the switch";
    // The page starts 2 pixels below the 44-pixel bar and fills the rest: in a window 640 high it
    // is 594 high.
    EXPECT_EQ(dashboard.webView()->mapTo(window, QPoint(0, 0)), QPoint(0, 46));
    EXPECT_EQ(dashboard.webView()->height(), window->height() - 46);
}

TEST_F(DashboardBar, RestartOverlayCountsDownAndStaysUntilTheRestartEnds) {
    auto& dashboard = make();
    dashboard.window()->show();
    const auto seconds = [](int n) { return L10n::format("gateway.restarting.countdown", n); };

    QStringList shown;
    post("GatewayManager.willRestart", {{"estimatedSeconds", 6}});
    ASSERT_NE(dashboard.gatewayRestartOverlay(), nullptr);
    // The first value is read by hand because the signal is connected only after the overlay has
    // appeared.
    shown << countdownText();
    QObject::connect(qobject_cast<qv::GatewayRestartOverlay*>(dashboard.gatewayRestartOverlay()),
                     &qv::GatewayRestartOverlay::secondsShown, [&](int) {
                         // Records a text only when it differs from the last, so a repeated signal
                         // for the same second adds nothing.
                         if (shown.back() != countdownText())
                             shown << countdownText();
                     });
    ASSERT_TRUE(waitUntil([&] { return !dashboard.restartCountdownRunning(); }));
    // Leaves time for a stray late tick, which would add a seventh entry to the list.
    spin(200);
    EXPECT_EQ(shown, QStringList(
                         {seconds(6), seconds(5), seconds(4), seconds(3), seconds(2), seconds(1)}));
    EXPECT_EQ(countdownText(), seconds(1)) << "the label rests at 1";
    // The countdown is only an estimate: its end stops the timer but leaves the overlay up until
    // the restart is reported as finished.
    ASSERT_NE(dashboard.gatewayRestartOverlay(), nullptr);

    EXPECT_TRUE(waitUntil([&] {
        return dashboard.gatewayRestartOverlay()->geometry() == dashboard.window()->rect();
    })) << "the overlay covers the bar and the page";

    // Another announcement while it shows: the same overlay counts again from the new value.
    QWidget* overlay = dashboard.gatewayRestartOverlay();
    post("GatewayManager.willRestart", {{"estimatedSeconds", 3}});
    EXPECT_EQ(dashboard.gatewayRestartOverlay(), overlay);
    EXPECT_EQ(dashboard.window()->findChildren<QWidget*>("gatewayRestartOverlay").size(), 1);
    // Reaching 2 proves that the stopped timer runs again, not just that the label was reset to 3.
    ASSERT_TRUE(waitUntil([&] { return countdownText() == seconds(2); }));

    post("GatewayManager.didRestart", {});
    EXPECT_EQ(dashboard.gatewayRestartOverlay(), nullptr);
    EXPECT_FALSE(dashboard.restartCountdownRunning());
    // A second report finds no overlay and must pass without effect.
    post("GatewayManager.didRestart", {});

    // A missing or non-integer estimate counts as 6; 1 stops at the first tick.
    for (const QVariantMap& info : {QVariantMap{}, QVariantMap{{"estimatedSeconds", "4"}}}) {
        // The text "4" could be converted to a number but still gives 6, since only a real integer
        // is accepted.
        post("GatewayManager.willRestart", info);
        EXPECT_EQ(countdownText(), seconds(6));
        post("GatewayManager.didRestart", {});
    }
    // Starts at the lowest value shown, so the first tick ends the count without changing the
    // text, and the overlay stays.
    post("GatewayManager.willRestart", {{"estimatedSeconds", 1}});
    EXPECT_EQ(countdownText(), seconds(1));
    ASSERT_TRUE(waitUntil([&] { return !dashboard.restartCountdownRunning(); }, 2000));
    EXPECT_EQ(countdownText(), seconds(1));
    EXPECT_NE(dashboard.gatewayRestartOverlay(), nullptr);
}

} // namespace
