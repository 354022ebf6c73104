/*
 * Drives a StatusBarController through its menu, posted notifications and direct calls, then
 * checks the menu, the shared stores, the clipboard and the alerts. The network is a scripted
 * FakeService handed to the constructor, and the app's reactions are lambdas in Actions that count
 * or record. Language, gateway status, models, sign-in and the alert responder live in
 * process-wide singletons, so they carry over from one test to the next; tests set what they need
 * at the start, and several put it back at the end. Some changes reach the menu through queued
 * work, so settle() stands between such a change and the look at it, unless the moment before is
 * what is tested.
 */
#include "account/AuthManager.h"
#include "account/ModelManager.h"
#include "account/UserInfoStore.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "menu/StatusBarController.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/temp_home.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QUrlQuery>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The shipped string tables, from the staged bundle of this build.
class ShippedBundle : public ::testing::Environment {
public:
    // As a global environment this runs once, before the first test, so the bundle path is set
    // before a test asks L10n for a string.
    void SetUp() override {
        // QV_BUNDLE_DIR has to come from whoever starts the binary; when it is unset, the path set
        // here is a null string.
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        // Keep the status poll slow: these tests drive the status themselves.
        qv::Clock::shared().setScale(100);
    }
};
// The initializer registers the environment during static initialization, ahead of the test run.
// googletest takes ownership of the pointer, so it must not be deleted here.
const auto* const env = ::testing::AddGlobalTestEnvironment(new ShippedBundle);

// Runs what was queued, then the deletions it deferred, as the event loop would between two
// looks at the menu.
void settle() {
    // Queued handlers go first because they may call deleteLater(); the next line then carries out
    // those deletions in the same pass.
    QCoreApplication::processEvents();
    // A null receiver means the deferred deletions of every object. processEvents() alone does not
    // deliver them here, so without this line replaced actions would live on and a QPointer to one
    // would not turn null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The tag must be in the menu: itemWithTag() can return null, as it does for the update item once
// that is hidden, and the result is dereferenced unchecked.
QString text(const qv::StatusBarController& c, int tag) {
    return c.itemWithTag(tag)->text();
}

// The address a private page sends the browser to.
QStringList titles(const QMenu* menu) {
    // Separators are listed as "---" and hidden actions are listed too, so the size of the result
    // is the number of actions in the menu and not of the lines a user sees.
    QStringList out;
    for (const QAction* a : menu->actions())
        out << (a->isSeparator() ? QString("---") : a->text());
    return out;
}

} // namespace

// Builds a fresh controller per language, so this covers the menu as first built; the rebuild on a
// language change has its own test.
TEST(StatusBarController, MenuInEachLanguageWithStatusLine) {
    for (const QString language : {"en", "zh-Hans", "zh-Hant"}) {
        qv::L10n::setLanguage(language);
        qv::StatusBarController controller({});
        // Until this first pass the status line reads "checking" whatever the status is. After it,
        // a status change shows at once, which is why the inner loop has no settle().
        settle();
        const QStringList items = titles(controller.menu());
        // The 18 include separators and the items hidden while signed out. An item added to or
        // taken from the menu changes this number.
        EXPECT_EQ(items.size(), 18) << items.join("|").toStdString();
        EXPECT_TRUE(items.contains(qv::L10n::tr("menu.quit", language)));
        EXPECT_TRUE(items.contains(qv::L10n::tr("menu.restart_gateway", language)));
        EXPECT_TRUE(items.contains(qv::L10n::format("menu.version", QString(QV_APP_VERSION))));
        // Each row is status, glyph and string key. unknown shares both with stopped, and of the
        // four only running enables the dashboard item.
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

// Whatever the probe found (another user's process answers it too), the status line names
// the gateways' port that process holds; the dashboard stays closed while it is the main one.
TEST(StatusBarController, PortHeldByAnotherUsersProcessIsTheStatusLine) {
    qv::L10n::setLanguage("en");
    qv::StatusBarController controller({});
    settle();
    auto& manager = qv::GatewayManager::shared();
    // The status stays running for the whole loop, so the warning text and the disabled dashboard
    // item come from heldPort alone.
    manager.status.set(qv::GatewayStatus::running);
    // Port 8789 held by another user closes the dashboard; with 8799 held the warning shows but
    // the dashboard stays open.
    for (const auto& [port, dashboard] : {std::pair{8789, false}, std::pair{8799, true}}) {
        manager.heldPort.set(port);
        EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
                  "⚠ Gateway：port " + QString::number(port) +
                      " is held by another user's process");
        EXPECT_EQ(controller.itemWithTag(qv::StatusBarController::tagDashboard)->isEnabled(),
                  dashboard)
            << port;
    }
    // 0 means no port is held. The line falls back to the status beneath it, and the later tests
    // start without a held port.
    manager.heldPort.set(0);
    EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
              "● Gateway：" + qv::L10n::tr("gateway.status.running", "en"));
}

// The status is set before the controller exists, which shows that the constructor does not put an
// already known status on the line; that happens on the first pass of the event loop.
TEST(StatusBarController, StatusLineReadsCheckingUntilTheFirstStatusArrives) {
    qv::L10n::setLanguage("en");
    qv::GatewayManager::shared().status.set(qv::GatewayStatus::running);
    qv::StatusBarController controller({});
    // A settle() before this check would let the first status in and replace the text being
    // tested.
    EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
              qv::L10n::tr("menu.status_checking", "en"));
    settle();
    // The manager's own first probe may have answered meanwhile.
    const bool running = qv::GatewayManager::shared().status.get() == qv::GatewayStatus::running;
    EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
              running ? "● Gateway：" + qv::L10n::tr("gateway.status.running", "en")
                      : "○ Gateway：" + qv::L10n::tr("gateway.status.stopped", "en"));
}

// The language changes before the first settle(), so the rebuild happens while the status line
// still waits for its first status.
TEST(StatusBarController, LanguageChangeRebuildsAndChecksTheChoice) {
    qv::L10n::setLanguage("zh-Hans");
    qv::StatusBarController controller({});
    qv::L10n::setLanguage("en");
    // Read without settle(): the rebuild is done when setLanguage() returns, and the new menu
    // starts from "checking" in the new language.
    EXPECT_EQ(text(controller, qv::StatusBarController::tagStatus),
              qv::L10n::tr("menu.status_checking", "en"));
    settle();
    // The loop below does not stop at the first match, so the last item with a submenu wins. The
    // language submenu therefore has to stay behind the model item, which can have a submenu too.
    QMenu* languages = nullptr;
    for (QAction* a : controller.menu()->actions())
        if (a->menu())
            languages = a->menu();
    ASSERT_NE(languages, nullptr);
    QStringList checked;
    for (QAction* a : languages->actions())
        if (a->isChecked())
            checked << a->text();
    // Comparing the whole list proves that one entry is checked, and that the check mark left the
    // former language.
    EXPECT_EQ(checked, QStringList{qv::L10n::tr("lang.en", "en")});
}

TEST(StatusBarController, ActionsReachTheirHandlers) {
    int dashboard = 0;
    int quit = 0;
    // The members of Actions are filled by position: the first takes the dashboard click, the
    // fourth the quit click, and the two between stay empty. Reordering Actions would send these
    // lambdas to other items.
    qv::StatusBarController controller({[&] { ++dashboard; }, {}, {}, [&] { ++quit; }});
    // QAction::trigger() does nothing on a disabled action, and the dashboard item is enabled only
    // while the gateway runs.
    qv::GatewayManager::shared().status.set(qv::GatewayStatus::running);
    controller.itemWithTag(qv::StatusBarController::tagDashboard)->trigger();
    // The quit item is found by position, so it has to remain the last action of the menu.
    controller.menu()->actions().last()->trigger();
    EXPECT_EQ(dashboard, 1);
    EXPECT_EQ(quit, 1);
}

// Masking works on the digits alone and starts at eight of them: three are kept in front, four at
// the end, with four stars between. "+86-138-1234-5678" has the digits 8613812345678 and gives
// 861****5678. "a12345678" has eight, so the stars stand for the single digit 4. With seven digits
// or fewer the name comes back unchanged, letters included.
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

namespace {

// A service answering the account requests from a script, recording what was asked.
struct FakeService {
    // Grows together with authorizations by one entry per request, so equal indexes belong to the
    // same request.
    QList<QUrl> urls;
    // A request without an Authorization header adds an empty entry, which keeps the two lists in
    // step.
    QList<QByteArray> authorizations;
    std::map<QString, qv::HttpReply> replies; // by path
    // While set, requests wait in `held` (with the key they carry) until the test answers.
    bool holdReplies = false;
    std::vector<std::pair<QByteArray, qv::HttpClient::Completion>> held;
    // The returned callback captures this, so the FakeService has to outlive the controller using
    // it and must not be moved. The tests declare it before the controller, which makes it the
    // later one to be destroyed.
    qv::StatusBarController::Service service() {
        return {"http://api.test", "http://web.test",
                [this](const QUrl& url, const qv::HttpClient::Headers& headers, double,
                       qv::HttpClient::Completion done) {
                    // Recorded before anything is decided about the answer, so held requests and
                    // those without a scripted reply are counted as well.
                    urls << url;
                    QByteArray authorization;
                    for (const auto& [name, value] : headers)
                        if (name == "Authorization")
                            authorization = value;
                    authorizations << authorization;
                    // The completion is kept instead of called, which lets a test answer requests
                    // late, in another order, or after the sign-in has changed.
                    if (holdReplies) {
                        held.emplace_back(authorization, std::move(done));
                        return;
                    }
                    // A scripted reply is delivered inside the request call itself, so its effect
                    // is there when refreshBalance() returns. A path without a script gets no
                    // answer at all and its request stays pending.
                    const auto it = replies.find(url.path());
                    if (it != replies.end())
                        done(it->second);
                }};
    }
    // Compares the path alone; host and query are ignored.
    int count(const QString& path) const {
        return static_cast<int>(std::count_if(urls.begin(), urls.end(),
                                              [&](const QUrl& u) { return u.path() == path; }));
    }
};

// A reply that arrived with status 200 and no transport error. The text is passed on unparsed, so
// malformed bodies can be sent through it too.
qv::HttpReply json(const QByteArray& text) {
    return {true, 200, text, {}};
}

// Sets the name first and then the key, as two separate changes that observers see one after the
// other. Passing nullopt for both signs out.
void signIn(const std::optional<QString>& name, const std::optional<QString>& key) {
    auto& auth = qv::AuthManager::shared();
    auth.username.set(name);
    auth.apiKey.set(key);
}

} // namespace

// Follows one controller from signed out to signed in, through a change of name, and out again.
TEST(StatusBarController, AccountItemsFollowTheSignIn) {
    qv::L10n::setLanguage("en");
    // The sign-in is shared by the whole process, so a state left by an earlier test is cleared
    // before the controller is built.
    signIn(std::nullopt, std::nullopt);
    qv::ModelManager::shared().models.set({"AUTO", "glm-5", "R&D"});
    qv::ModelManager::shared().selectedModel.set("glm-5");
    FakeService service;
    service.replies["/v1/user/balance"] =
        json(R"({"balanceDisplay":"1,000 & more","todayUsedDisplay":"3"})");
    QString selected;
    qv::StatusBarController::Actions actions;
    actions.selectModel = [&](const QString& id) { selected = id; };
    qv::StatusBarController controller(actions, service.service());
    settle();
    using C = qv::StatusBarController;
    // Signed out, the model item is hidden but present. The loop below dereferences each tag, so a
    // missing item has to stop the test here.
    ASSERT_NE(controller.itemWithTag(C::tagModel), nullptr);
    for (const int tag : {C::tagUsername, C::tagBalance, C::tagRecharge, C::tagInvite, C::tagModel})
        EXPECT_FALSE(controller.itemWithTag(tag)->isVisible()) << tag;
    EXPECT_TRUE(controller.itemWithTag(C::tagLogin)->isVisible());
    EXPECT_FALSE(controller.balanceTimerRunning());
    // Without a key no request goes out, not even for the balance.
    EXPECT_EQ(service.urls.size(), 0);

    signIn(QString("13812345678"), QString("sk-1"));
    settle();
    ASSERT_NE(controller.itemWithTag(C::tagModel), nullptr);
    EXPECT_FALSE(controller.itemWithTag(C::tagLogin)->isVisible());
    for (const int tag : {C::tagUsername, C::tagBalance, C::tagRecharge, C::tagInvite, C::tagModel})
        EXPECT_TRUE(controller.itemWithTag(tag)->isVisible()) << tag;
    EXPECT_EQ(text(controller, C::tagUsername), "👤 138****5678");
    // "&" is doubled so the menu shows it instead of taking it for a mnemonic.
    EXPECT_EQ(text(controller, C::tagBalance),
              qv::L10n::format("menu.balance", QString("1,000 && more Token  （今日已用 3）")));
    EXPECT_EQ(text(controller, C::tagModel), qv::L10n::format("menu.model", QString("glm-5")));
    EXPECT_TRUE(controller.balanceTimerRunning());
    // One sign-in leads to one balance request, which carries the key as a bearer token.
    EXPECT_EQ(service.count("/v1/user/balance"), 1);
    EXPECT_EQ(service.authorizations.first(), "Bearer sk-1");

    QMenu* models = controller.itemWithTag(C::tagModel)->menu();
    ASSERT_NE(models, nullptr);
    QStringList titles;
    QString checked;
    for (QAction* a : models->actions()) {
        titles << a->text();
        if (a->isChecked())
            checked = a->text();
    }
    // Entry texts double the "&" just as the balance line does, while an id without one is shown
    // unchanged.
    EXPECT_EQ(titles, (QStringList{"AUTO", "glm-5", "R&&D"}));
    EXPECT_EQ(checked, "glm-5");
    // The entry reads "R&&D" but the handler receives "R&D": the id must not be taken from the
    // displayed text.
    models->actions().at(2)->trigger();
    EXPECT_EQ(selected, "R&D");

    // A name with a markup-looking text and an ampersand stays text. Each change while
    // signed in asks for the balance again and leaves one timer.
    signIn(QString("<b>Tom & Jerry</b>"), QString("sk-1"));
    settle();
    // From 1 to 3: signIn() sets two properties, and two more requests went out, though the key is
    // the same as before.
    EXPECT_EQ(service.count("/v1/user/balance"), 3);
    EXPECT_TRUE(controller.balanceTimerRunning());
    EXPECT_EQ(text(controller, C::tagUsername), "👤 <b>Tom && Jerry</b>");

    signIn(std::nullopt, std::nullopt);
    settle();
    EXPECT_FALSE(controller.balanceTimerRunning());
    EXPECT_TRUE(controller.itemWithTag(C::tagLogin)->isVisible());
    EXPECT_FALSE(controller.itemWithTag(C::tagModel)->isVisible());
}

namespace {

// The model submenu's entries, the checked one marked with "* ".
QStringList modelEntries(const QAction& item) {
    // Lets a whole submenu, texts and check marks together, be compared with one list.
    QStringList out;
    // Keeps an item without a submenu apart from one whose submenu is empty; the latter gives an
    // empty list.
    if (item.menu() == nullptr)
        return {"(no submenu)"};
    for (const QAction* a : item.menu()->actions())
        out << (a->isChecked() ? "* " : "  ") + a->text();
    return out;
}

} // namespace

// The model item must survive changes of its list and selection as the same QAction, with just the
// submenu's content changing. A language change is the one step here that brings a new item.
TEST(StatusBarController, ModelItemStaysWhileItsListAndSelectionChange) {
    using C = qv::StatusBarController;
    qv::L10n::setLanguage("en");
    auto& models = qv::ModelManager::shared();
    models.models.set({"AUTO", "glm-5"});
    models.selectedModel.set("AUTO");
    // Signed in before the controller exists, so the account items have to be filled from the
    // present state and not from a change.
    signIn(QString("alice"), QString("sk-m"));
    FakeService service;
    qv::StatusBarController::Actions actions;
    // As the model manager does: the selection changes while the click is still handled.
    actions.selectModel = [&](const QString& id) { models.selectedModel.set(id); };
    qv::StatusBarController controller(actions, service.service());
    settle();

    // QPointer turns null when the action is destroyed, so the later isNull() checks show whether
    // the item lived through the deletions that settle() carries out.
    const QPointer<QAction> item = controller.itemWithTag(C::tagModel);
    ASSERT_FALSE(item.isNull());
    EXPECT_TRUE(controller.menu()->actions().contains(item.data()));
    EXPECT_TRUE(item->isVisible());
    EXPECT_EQ(modelEntries(*item), (QStringList{"* AUTO", "  glm-5"}));

    models.models.set({"AUTO", "glm-5", "kimi-k2"});
    settle();
    ASSERT_FALSE(item.isNull()) << "the model item went with its old submenu";
    // Surviving is not enough: the tag must still lead to this same action and not to a second
    // one.
    EXPECT_EQ(controller.itemWithTag(C::tagModel), item.data());
    EXPECT_EQ(modelEntries(*item), (QStringList{"* AUTO", "  glm-5", "  kimi-k2"}));

    // The submenu is fetched anew because the list change may have replaced the former one. The
    // handler changes the selection while the clicked action is still emitting, so destroying that
    // action's submenu right then would pull the action from under its own signal.
    item->menu()->actions().at(2)->trigger();
    settle();
    ASSERT_FALSE(item.isNull());
    EXPECT_TRUE(item->isVisible());
    EXPECT_EQ(item->text(), qv::L10n::format("menu.model", QString("kimi-k2")));
    EXPECT_EQ(modelEntries(*item), (QStringList{"  AUTO", "  glm-5", "* kimi-k2"}));

    // The menu a language change builds has a model item of its own, filled and shown.
    qv::L10n::setLanguage("zh-Hant");
    settle();
    // Looked up again after the rebuild; the item followed so far belongs to the earlier menu and
    // is not used from here on.
    QAction* rebuilt = controller.itemWithTag(C::tagModel);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(rebuilt->isVisible());
    EXPECT_EQ(rebuilt->text(), qv::L10n::format("menu.model", QString("kimi-k2")));
    EXPECT_EQ(modelEntries(*rebuilt), (QStringList{"  AUTO", "  glm-5", "* kimi-k2"}));

    // An empty list leaves the item with an empty submenu.
    models.models.set({});
    settle();
    ASSERT_EQ(controller.itemWithTag(C::tagModel), rebuilt);
    // An empty list here means a submenu without entries; a missing submenu would give "(no
    // submenu)".
    EXPECT_EQ(modelEntries(*rebuilt), QStringList{});
    signIn(std::nullopt, std::nullopt);
    qv::L10n::setLanguage("en");
}

// The sign-in item has two uses: signed out it opens the login page, and with a refused key it
// opens the setup window. The test also settles which answers count when several requests overlap.
TEST(StatusBarController, ARefusedKeyBringsBackTheSignInItemWhichAsksAgain) {
    using C = qv::StatusBarController;
    qv::L10n::setLanguage("en");
    signIn(std::nullopt, std::nullopt);
    const QString refusal = "API Key 无效，请重新登录";
    // The request succeeded as transport (the first field is true) and the service said 401. That
    // pairing is what counts as a refused key.
    const qv::HttpReply refused{true, 401, (R"({"error":")" + refusal + R"("})").toUtf8(), {}};
    const qv::HttpReply answered = json(R"({"balanceDisplay":"12","todayUsedDisplay":"3"})");
    FakeService service;
    service.replies["/v1/user/balance"] = refused;
    int loginPages = 0;
    int setupWindows = 0;
    qv::StatusBarController::Actions actions;
    actions.openLogin = [&] { ++loginPages; };
    actions.showSetupWindow = [&] { ++setupWindows; };
    qv::StatusBarController controller(actions, service.service());
    settle();
    // Looks the item up at each call, because a language change rebuilds the menu and a stored
    // pointer would be left dangling.
    const auto loginShown = [&] { return controller.itemWithTag(C::tagLogin)->isVisible(); };

    // Signed out, the item opens the login page itself.
    controller.itemWithTag(C::tagLogin)->trigger();
    EXPECT_EQ(loginPages, 1);

    signIn(QString("alice"), QString("sk-stale"));
    settle();
    // With a refused key the sign-in item and the user name show side by side; in the accepted
    // state they exclude each other.
    EXPECT_TRUE(loginShown());
    EXPECT_TRUE(controller.itemWithTag(C::tagUsername)->isVisible());
    // The reason shown is the service's own error text, put behind the balance prefix without
    // translation.
    EXPECT_EQ(text(controller, C::tagBalance), qv::L10n::format("menu.balance", refusal));
    controller.itemWithTag(C::tagLogin)->trigger();
    // The click went to the setup window, and the count of login pages below stays at the 1 from
    // before.
    EXPECT_EQ(setupWindows, 1);
    EXPECT_EQ(loginPages, 1);

    qv::L10n::setLanguage("zh-Hans");
    settle();
    EXPECT_TRUE(loginShown()) << "the rebuilt menu lost the refusal";
    qv::L10n::setLanguage("en");
    settle();

    // A transport failure says nothing about the key; an answer the service gives does.
    service.replies["/v1/user/balance"] = {false, 0, std::nullopt, "timeout"};
    // The fake answers within this call, so the menu can be checked without settle().
    controller.refreshBalance();
    EXPECT_TRUE(loginShown());
    service.replies["/v1/user/balance"] = answered;
    controller.refreshBalance();
    EXPECT_FALSE(loginShown());

    // The refusal of a key replaced meanwhile is not held against the new one.
    service.holdReplies = true;
    // Two sign-ins with no settle() between them, so the key is replaced before an answer for the
    // first can arrive.
    signIn(QString("alice"), QString("sk-old"));
    signIn(QString("alice"), QString("sk-new"));
    settle();
    // Held requests are picked by the key they carry and not by index, so the number of requests a
    // sign-in makes does not matter.
    for (auto& [authorization, done] : service.held)
        if (authorization == "Bearer sk-old")
            done(refused);
    EXPECT_FALSE(loginShown());
    // The same refusal for the key now in use does count, which shows that the key and not the
    // answer made the difference above.
    for (auto& [authorization, done] : service.held)
        if (authorization == "Bearer sk-new")
            done(refused);
    EXPECT_TRUE(loginShown());

    // Only the latest request's answer counts: an earlier one arriving last changes nothing,
    // and after signing out no answer still on its way brings a balance back.
    service.held.clear();
    signIn(QString("alice"), QString("sk-a"));
    settle();
    controller.refreshBalance();
    // One request from the sign-in and one from refreshBalance(). With fewer, front() and back()
    // would be the same request and the order would prove nothing.
    ASSERT_GE(service.held.size(), 2u);
    // The newest request is answered first and the oldest refused last. Were the last arrival to
    // win, the sign-in item would come back and the balance text would go.
    service.held.back().second(answered);
    service.held.front().second(refused);
    EXPECT_FALSE(loginShown());
    EXPECT_EQ(text(controller, C::tagBalance),
              qv::L10n::format("menu.balance", QString("12 Token  （今日已用 3）")));
    // Drops the completions already used, so the answers sent after signing out belong to the
    // request made next.
    service.held.clear();
    controller.refreshBalance();
    signIn(std::nullopt, std::nullopt);
    settle();
    // Without a held request the loop below would run zero times and the check after it would pass
    // for nothing.
    ASSERT_FALSE(service.held.empty());
    auto& store = qv::UserInfoStore::shared();
    // A marker put in after signing out. A late answer that was still accepted would overwrite it
    // with "12".
    store.balance.set("none");
    for (auto& [authorization, done] : service.held)
        done(answered);
    EXPECT_EQ(store.balance.get(), "none");
    service.holdReplies = false;
    controller.itemWithTag(C::tagLogin)->trigger();
    // Signed out again, the item is back to opening the login page, and the earlier refusal no
    // longer sends it to the setup window.
    EXPECT_EQ(loginPages, 2);
    EXPECT_EQ(setupWindows, 1);
}

// Messages come both as complete titles from the string table and as text put behind the prefix,
// so a prefix could be lost or doubled. Each kind of reply is tried in each language.
TEST(StatusBarController, BalanceLineCarriesItsPrefixOnceInEveryLanguage) {
    const qv::HttpReply replies[] = {
        {false, 0, std::nullopt, "timeout"},
        {true, 200, std::nullopt, {}},
        json("not json"),
        json("{}"),
        json(R"({"balanceDisplay":5,"todayUsedDisplay":"1"})"),
        json(R"({"error":"维护中"})"),
        {true, 401, QByteArray(R"({"error":"API Key 无效，请重新登录"})"), {}},
        json(R"({"balanceDisplay":"12","todayUsedDisplay":"3"})"),
    };
    for (const QString language : {"en", "zh-Hans", "zh-Hant"}) {
        qv::L10n::setLanguage(language);
        // Formatting an empty value leaves just the fixed part of the balance line.
        const QString prefix = qv::L10n::format("menu.balance", QString());
        // Every string starts with an empty one, so an empty prefix would make the next checks
        // meaningless.
        ASSERT_FALSE(prefix.isEmpty());
        for (const qv::HttpReply& reply : replies) {
            const QString title = qv::StatusBarController::balanceTitle(
                qv::StatusBarController::parseBalanceReply(reply));
            EXPECT_TRUE(title.startsWith(prefix)) << language << " " << title;
            EXPECT_EQ(title.count(prefix), 1) << language << " " << title;
        }
    }
    qv::L10n::setLanguage("en");
}

TEST(StatusBarController, BalanceRepliesAndTheInviteLink) {
    qv::L10n::setLanguage("en");
    using A = qv::StatusBarController::BalanceAnswer;
    // Both steps are static and need no controller: the reply is first sorted into a
    // BalanceAnswer, and that is then worded in the current language.
    const auto title = [](const qv::HttpReply& reply) {
        return qv::StatusBarController::balanceTitle(
            qv::StatusBarController::parseBalanceReply(reply));
    };
    const QString error = qv::L10n::tr("menu.balance_error");
    // The string table's text is the whole title here, so it already contains the prefix and must
    // not be formatted into the balance line again.
    EXPECT_EQ(title({false, 0, std::nullopt, "timeout"}), qv::L10n::tr("menu.balance_network"));
    EXPECT_EQ(title({true, 200, std::nullopt, {}}), error);
    EXPECT_EQ(title(json("not json")), error);
    // Valid JSON that is not an object is handled like a body that does not parse.
    EXPECT_EQ(title(json("[1]")), error);
    // The figures have to be strings; the number 5 is not converted and the whole reply counts as
    // an error.
    EXPECT_EQ(title(json(R"({"balanceDisplay":5,"todayUsedDisplay":"1"})")), error);
    EXPECT_EQ(title(json("{}")), error);
    EXPECT_EQ(title(json(R"({"error":"维护中"})")),
              qv::L10n::format("menu.balance", QString("维护中")));
    EXPECT_EQ(qv::StatusBarController::parseBalanceReply(
                  json(R"({"balanceDisplay":"1","todayUsedDisplay":"2"})"))
                  .kind,
              A::Kind::success);

    // Starts with a name and no key, so the key arrives while the controller is already running.
    signIn(QString("alice"), std::nullopt);
    FakeService service;
    service.replies["/v1/user/balance"] = json(R"({"balanceDisplay":"12","todayUsedDisplay":"3"})");
    service.replies["/v1/user/me"] = json(R"({"inviteCode":"A B&c"})");
    qv::StatusBarController controller({}, service.service());
    settle();
    signIn(QString("alice"), QString("sk-2"));
    settle();
    controller.refreshBalance();
    settle();
    // Exactly one profile request, however many balance answers follow.
    EXPECT_EQ(service.count("/v1/user/me"), 1);
    EXPECT_EQ(controller.inviteUrl(), "http://web.test/login.html?inviteCode=A B&c");
    auto& store = qv::UserInfoStore::shared();
    // The store gets the plain figures, without the wording that surrounds them in the menu.
    EXPECT_EQ(store.balance.get(), "12");
    EXPECT_EQ(store.todayUsed.get(), "3");
    EXPECT_TRUE(store.isLoggedIn.get());
    EXPECT_EQ(store.inviteUrl.get(), controller.inviteUrl());

    // A failed answer keeps the store's figures.
    service.replies["/v1/user/balance"] = json(R"({"error":"x"})");
    controller.refreshBalance();
    // Checked straight after the call: the fake has already delivered the failure by then.
    EXPECT_EQ(store.balance.get(), "12");

    QString alertText;
    // Stands in for the modal dialog, which would otherwise wait for a click. The return value is
    // the index of the button taken as pressed.
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alertText = spec.informativeText;
        return 0;
    });
    controller.copyInviteText();
    EXPECT_TRUE(alertText.endsWith("👉 http://web.test/login.html?inviteCode=A B&c"));
    // The alert shows exactly what went to the clipboard, so the user sees the text that will be
    // pasted.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), alertText);
    // The responder holds a reference to a local variable and must be removed before the test
    // returns.
    qv::Alerts::setResponder({});
    signIn(std::nullopt, std::nullopt);
}

// Opens the page once with a key and once signed out, and tells apart the two actions the address
// can go to.
TEST(StatusBarController, RechargePageCarriesTheKeyAsOneQueryValue) {
    QList<QUrl> opened;
    QList<QUrl> secret;
    qv::StatusBarController::Actions actions;
    actions.openURL = [&](const QUrl& url) { opened << url; };
    actions.openSecretPage = [&](const QUrl& url) { secret << url; };
    FakeService service;
    qv::StatusBarController controller(actions, service.service());
    // "+", "&" and "=" each mean something in a query. Encoded, the key becomes sk-a%2Bb%26c%3Dd;
    // left raw, it would end at the "&" and "c=d" would become a parameter of its own.
    signIn(QString("a"), QString("sk-a+b&c=d"));
    controller.openRechargePage();
    signIn(std::nullopt, std::nullopt);
    controller.openRechargePage();
    // With the key, the address goes only the way that keeps it off command lines.
    ASSERT_EQ(secret.size(), 1);
    // toEncoded() shows the bytes as sent, and the next check decodes them again to prove that the
    // receiver gets the key unchanged.
    EXPECT_EQ(secret[0].toEncoded(), "http://web.test/plan.html?apiKey=sk-a%2Bb%26c%3Dd");
    EXPECT_EQ(QUrlQuery(secret[0]).queryItemValue("apiKey", QUrl::FullyDecoded), "sk-a+b&c=d");
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].toEncoded(), "http://web.test/plan.html");
}

namespace {

// settle() lets a delivery or menu change queued by the notification finish, so callers can look
// at the menu right after posting.
void post(const QString& name, const QVariantMap& info = {}) {
    qv::NotificationCenter::shared().post(name, {}, info);
    settle();
}

} // namespace

TEST(StatusBarController, UpdateItemComesAndGoesWithTheNotifications) {
    qv::L10n::setLanguage("en");
    int shown = 0;
    QStringList events;
    qv::StatusBarController::Actions actions;
    QWidget dashboard;
    dashboard.setWindowTitle("Vantorix Dashboard");
    actions.openDashboard = [&] { dashboard.show(); };
    actions.showAvailableUpdate = [&] { ++shown; };
    actions.trackEvent = [&](const QString& e, const QVariantMap&) { events << e; };
    qv::StatusBarController controller(actions);
    // The baseline for the item count: an offer adds two actions, the item and a separator of its
    // own, and hiding it has to take both away.
    const int before = controller.menu()->actions().size();

    post("ai.quorvane.updateAvailable", {{"version", "2.1.0"}, {"kind", 0}});
    QAction* item = controller.itemWithTag(qv::StatusBarController::tagUpdate);
    ASSERT_NE(item, nullptr);
    // kind selects the product name in the title: 0 and 1 give different ones, with the version
    // placed behind it.
    EXPECT_EQ(item->text(), QString::fromUtf8("\u2B06\uFE0E Vantorix 2.1.0 可更新"));
    // The item goes in at index 1 with its own separator at 2; the separator at 3 was in the menu
    // before.
    EXPECT_EQ(controller.menu()->actions().indexOf(item), 1);
    EXPECT_TRUE(controller.menu()->actions()[2]->isSeparator());
    EXPECT_TRUE(controller.menu()->actions()[3]->isSeparator());

    // A second offer retitles; a malformed one changes nothing.
    post("ai.quorvane.updateAvailable", {{"version", "1.4.0"}, {"kind", 1}});
    // Neither of these two may change the title: here the version is a number and not a string,
    // and the next one has no kind. The item still reads 1.4.0 afterwards.
    post("ai.quorvane.updateAvailable", {{"version", 7}, {"kind", 1}});
    post("ai.quorvane.updateAvailable", {{"version", "9.9"}});
    // Still two more than at the start, so the second offer reused the item and its separator.
    EXPECT_EQ(controller.menu()->actions().size(), before + 2);
    EXPECT_EQ(controller.itemWithTag(qv::StatusBarController::tagUpdate)->text(),
              QString::fromUtf8("\u2B06\uFE0E Quorvane 1.4.0 可更新"));

    controller.itemWithTag(qv::StatusBarController::tagUpdate)->trigger();
    EXPECT_EQ(shown, 1);
    // One click makes one event, and it is the only event recorded since the controller was built.
    EXPECT_EQ(events, QStringList{"update_badge_click"});

    post("ai.quorvane.updateBadgeHide");
    settle();
    EXPECT_EQ(controller.itemWithTag(qv::StatusBarController::tagUpdate), nullptr);
    EXPECT_EQ(controller.menu()->actions().size(), before);
}

TEST(StatusBarController, CheckForUpdatesShowsCheckingAndTellsWhenUpToDate) {
    qv::L10n::setLanguage("en");
    std::vector<qv::AlertSpec> alerts;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts.push_back(spec);
        return 0;
    });
    // Keeps the completion of the running check, so the test decides when the check ends and how.
    std::function<void(bool, const QString&)> pending;
    QWidget dashboard;
    dashboard.setWindowTitle("Dashboard");
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [&] { dashboard.show(); };
    actions.checkForUpdatesManually = [&](std::function<void(bool, const QString&)> completion) {
        pending = std::move(completion);
    };
    qv::StatusBarController controller(actions);
    QAction* check = controller.itemWithTag(qv::StatusBarController::tagCheckUpdate);
    ASSERT_NE(check, nullptr);
    check->trigger();
    // Disabled while a check runs, so a second click on the item cannot start another one.
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(check->text(), qv::L10n::tr("menu.check_update_checking"));
    // Calling an empty std::function throws, so the test stops here if no check was started.
    ASSERT_TRUE(pending);

    pending(true, {}); // the checker showed its own alert
    settle();
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->text(), qv::L10n::tr("menu.check_update"));
    EXPECT_TRUE(alerts.empty());

    controller.checkForUpdates(); // the URL route
    // The completion tells three outcomes apart: true means the checker has already informed the
    // user, false with an empty text means up to date, and false with a text means the check
    // failed for that reason.
    pending(false, {});
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, qv::L10n::tr("update.already_latest_title"));
    qv::Alerts::setResponder({});
}

// A manifest that could not be read is never reported as "up to date": the alert says the
// check failed and why, and its first button checks again.
TEST(StatusBarController, ACheckThatCouldNotBeMadeSaysWhyAndOffersARetry) {
    qv::L10n::setLanguage("en");
    std::vector<qv::AlertSpec> alerts;
    // The responder reads this through a reference, so the test can choose another button for the
    // next alert.
    int answer = 0; // "Try Again"
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts.push_back(spec);
        return answer;
    });
    std::function<void(bool, const QString&)> pending;
    int checks = 0;
    QWidget dashboard;
    dashboard.setWindowTitle("Dashboard");
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [&] { dashboard.show(); };
    actions.checkForUpdatesManually = [&](std::function<void(bool, const QString&)> completion) {
        ++checks;
        pending = std::move(completion);
    };
    qv::StatusBarController controller(actions);
    QAction* check = controller.itemWithTag(qv::StatusBarController::tagCheckUpdate);
    ASSERT_NE(check, nullptr);
    check->trigger();
    ASSERT_EQ(checks, 1);
    pending(false, "HTTP 404");
    settle();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, qv::L10n::tr("update.check_failed_title"));
    // Guards against both keys having the same text, which would make the check above pass with
    // the wrong alert.
    EXPECT_NE(alerts[0].messageText, qv::L10n::tr("update.already_latest_title"));
    EXPECT_TRUE(alerts[0].informativeText.contains("HTTP 404")) << alerts[0].informativeText;
    ASSERT_EQ(alerts[0].buttons.size(), 2);
    EXPECT_EQ(alerts[0].buttons[0], qv::L10n::tr("update.check_retry"));
    QElapsedTimer clock;
    clock.start();
    // The retry may need more than one pass of the event loop, so passes are repeated until the
    // second check starts, for five seconds at the longest.
    while (checks < 2 && clock.elapsed() < 5000)
        settle();
    EXPECT_EQ(checks, 2) << "the retry checks again";
    // The retry is a check like the first one, so the item is disabled again until it completes.
    EXPECT_FALSE(check->isEnabled());

    answer = 1; // OK: nothing more
    // pending now holds the retry's completion, because starting the second check replaced the
    // first one.
    pending(false, "Connection refused");
    settle();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_TRUE(alerts[1].informativeText.contains("Connection refused"));
    // One more pass, so that a retry queued in spite of the OK would have run and been counted.
    settle();
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(check->isEnabled());
    qv::Alerts::setResponder({});
}

// While a check's result alert is open, neither a second check that was under way nor a new
// one (the menu, quorvane://update) stacks another alert of the same kind on it; once it is
// answered, a check runs and tells its result again.
TEST(StatusBarController, ACheckResultAlertIsNeverStackedOnAnOpenOneOfItsKind) {
    qv::L10n::setLanguage("en");
    // A list and not a single slot, because two checks overlap here and each completion has to be
    // callable on its own.
    std::vector<std::function<void(bool, const QString&)>> pending;
    QWidget dashboard;
    dashboard.setWindowTitle("Dashboard");
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [&] { dashboard.show(); };
    actions.checkForUpdatesManually = [&](std::function<void(bool, const QString&)> completion) {
        pending.push_back(std::move(completion));
    };
    qv::StatusBarController controller(actions);
    QAction* check = controller.itemWithTag(qv::StatusBarController::tagCheckUpdate);
    ASSERT_NE(check, nullptr);

    struct Case {
        const char* what;
        bool found;
        QString failure;
        QString title;
    };
    const Case cases[] = {
        {"could not check", false, "HTTP 503", qv::L10n::tr("update.check_failed_title")},
        {"up to date", false, {}, qv::L10n::tr("update.already_latest_title")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pending.clear();
        std::vector<qv::AlertSpec> alerts;
        // Counts how deep the responder is nested. Only the outermost alert sets off the extra
        // checks; a stacked alert would just be recorded, where otherwise it would call itself
        // again. It is 0 again for the alert after the third check, so the block runs there too
        // and calls pending[1] once more.
        int depth = 0;
        qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
            alerts.push_back(spec);
            if (depth++ == 0) {
                // The alert is open: the second check that was under way ends the same way,
                // then a new check is asked for.
                pending[1](c.found, c.failure);
                settle();
                controller.checkForUpdates();
                settle();
            }
            --depth;
            // In the failed case button 0 would start a retry and add a completion, which would
            // upset the counts below.
            return 1; // OK
        });
        check->trigger();
        // Called directly because the first check has disabled the menu item, and triggering a
        // disabled action does nothing.
        controller.checkForUpdates(); // quorvane://update while the first is under way
        // The responder uses pending[1], so both completions have to exist before the first result
        // opens an alert.
        ASSERT_EQ(pending.size(), 2u);
        pending[0](c.found, c.failure);
        settle();
        // Just the first result is shown; the second check ended while that alert was open and
        // added none.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].messageText, c.title);
        EXPECT_EQ(pending.size(), 2u) << "no check was started while the alert was open";
        EXPECT_TRUE(check->isEnabled());

        // Answered: the next check runs and its result shows.
        check->trigger();
        ASSERT_EQ(pending.size(), 3u);
        pending[2](c.found, c.failure);
        settle();
        // One more alert than before: the block lasts only as long as the alert is open.
        EXPECT_EQ(alerts.size(), 2u);
    }
    // The responder refers to alerts and depth of a loop pass that is over, so it must not be
    // called any more.
    qv::Alerts::setResponder({});
}

// Both update entry points first ask bringOpenUpdateAlertForward; when it returns true they stop
// there.
TEST(StatusBarController, WithAnUpdateAlertOpenTheUpdateItemsBringItForward) {
    bool alertOpen = true;
    int broughtForward = 0;
    int dashboards = 0;
    int checks = 0;
    int shows = 0;
    qv::StatusBarController::Actions actions;
    actions.openDashboard = [&] { ++dashboards; };
    actions.checkForUpdatesManually = [&](std::function<void(bool, const QString&)>) { ++checks; };
    actions.showAvailableUpdate = [&] { ++shows; };
    // Returns whether an alert was open to bring forward, and counts just those cases, so the 2
    // below means one for each entry point.
    actions.bringOpenUpdateAlertForward = [&] {
        broughtForward += alertOpen ? 1 : 0;
        return alertOpen;
    };
    qv::StatusBarController controller(actions);
    QAction* check = controller.itemWithTag(qv::StatusBarController::tagCheckUpdate);
    ASSERT_NE(check, nullptr);

    controller.checkForUpdates(); // the menu item and quorvane://update
    controller.onUpdateMenuItemClicked();
    settle();
    EXPECT_EQ(broughtForward, 2);
    EXPECT_EQ(dashboards, 0); // never raised over the modal alert
    EXPECT_EQ(checks + shows, 0);
    // The request ended before a check began, so the item must not be left disabled with no
    // completion to enable it again.
    EXPECT_TRUE(check->isEnabled());

    alertOpen = false;
    controller.checkForUpdates();
    // With no alert open the same call goes on and opens the dashboard.
    EXPECT_EQ(dashboards, 1);
}
