/*
 * Checks the usage events, first as requests and then from end to end. The earlier tests use a
 * tracker whose key, user name, status and clock come from a fixture and whose requests are
 * collected in a list, so they need no network. The last test works with the application's shared
 * objects and the test service: it triggers menu items and direct calls one by one and waits for
 * the matching event after each. It therefore needs a loaded account with a key and a fetched
 * model list before it starts.
 */
#include "account/AuthManager.h"
#include "account/ModelManager.h"
#include "app/L10n.h"
#include "menu/StatusBarController.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "runtime/CLIInstaller.h"
#include "telemetry/EventTracker.h"
#include "telemetry_support.h"

#include <QDateTime>
#include <QRegularExpression>
#include <gtest/gtest.h>

using qv::EventTracker;
using Event = EventTracker::Event;

namespace {

// The tracker's sources are lambdas that hold `this`, so a fixture must stay where it was built.
// `tracker` is declared last because members are initialised in that order: the values its sources
// read exist before it does.
struct TrackerFixture {
    std::optional<QString> storedKey;
    std::optional<QString> username;
    QString status = "running";
    qint64 now = 1'700'000'000'123;
    std::vector<qv::HttpRequest> sent;
    EventTracker tracker;

    explicit TrackerFixture(QString endpoint = "http://127.0.0.1:1/v1/client-event-report")
        : tracker(sources(std::move(endpoint))) {}

    EventTracker::Sources sources(QString endpoint) {
        EventTracker::Sources s;
        s.endpoint = std::move(endpoint);
        s.storedApiKey = [this] { return storedKey; };
        s.username = [this] { return username; };
        s.gatewayStatus = [this] { return status; };
        s.language = [] { return QString("zh-Hant"); };
        s.nowMilliseconds = [this] { return now; };
        // Keeps the request instead of sending it; tests read `sent` right after track().
        s.send = [this](qv::HttpRequest r) { sent.push_back(std::move(r)); };
        return s;
    }
};

// The body is an array of one string holding the event object's JSON text.
nlohmann::json eventObject(const QByteArray& body) {
    // Parsed twice: the outer text gives the array, and its one string is JSON text again.
    const auto outer = nlohmann::json::parse(body.toStdString());
    if (!outer.is_array() || outer.size() != 1 || !outer[0].is_string()) {
        ADD_FAILURE() << "not an array of one string: " << body.toStdString();
        return {};
    }
    return nlohmann::json::parse(outer[0].get<std::string>());
}

// Compares names exactly, case included; a header that isn't there reads as empty.
QByteArray header(const qv::HttpRequest& r, const QByteArray& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name)
            return v;
    return {};
}

} // namespace

TEST(EventTracker, KeyRules) {
    TrackerFixture f;
    f.tracker.track(Event::quit);
    EXPECT_TRUE(f.sent.empty()) << "no key stored, none passed";
    f.storedKey = "  sk-stored \n";
    // A key passed explicitly is used in place of the stored one even when it is blank, so there
    // is no falling back although a good key is stored by now.
    f.tracker.track(Event::quit, {}, QString(" \t"));
    EXPECT_TRUE(f.sent.empty()) << "a blank key passed stops the event";
    f.tracker.track(Event::quit);
    ASSERT_EQ(f.sent.size(), 1u);
    // The stored key was set with blanks and a line break around it; they must not reach the
    // header.
    EXPECT_EQ(header(f.sent[0], "Authorization"), "Bearer sk-stored");
    f.tracker.track(Event::login_success, {{"username", "bob"}}, QString("sk-new"));
    EXPECT_EQ(header(f.sent[1], "Authorization"), "Bearer sk-new");
    EXPECT_EQ(header(f.sent[1], "Content-Type"), "application/json");
    EXPECT_EQ(f.sent[1].method, "POST");
    EXPECT_EQ(f.sent[1].timeoutSeconds, 8);

    TrackerFixture invalid("not a url");
    // With a key present, the unusable endpoint is the only reason left for sending nothing.
    invalid.storedKey = "sk";
    invalid.tracker.track(Event::quit);
    EXPECT_TRUE(invalid.sent.empty());
}

TEST(EventTracker, EventObject) {
    TrackerFixture f;
    f.storedKey = "sk-x";
    f.tracker.track(Event::open_dashboard);
    // Changed between two events of one tracker, to show that user name and status are read for
    // each event and not once at the start.
    f.username = "13800001111";
    f.status = "starting";
    f.tracker.track(Event::switch_model, {{"model", "quorvane-pro"}, {"source", "dashboard"}});
    ASSERT_EQ(f.sent.size(), 2u);

    const nlohmann::json plain = eventObject(f.sent[0].body);
    // Without a user name the ids are the text "0", not a number or an empty string.
    EXPECT_EQ(plain["user_id"], "0");
    EXPECT_EQ(plain["user_tag"], "0");
    EXPECT_EQ(plain["ext"]["username"], "0");
    EXPECT_FALSE(plain["ext"].contains("params"));
    // The exact sizes make a field that is added or dropped fail the test even where no line below
    // names it.
    EXPECT_EQ(plain.size(), 9u);
    EXPECT_EQ(plain["ext"].size(), 14u);
    EXPECT_EQ(plain["lib"].size(), 5u);
    EXPECT_EQ(plain["event_scope"], "quorvane_desktop");
    EXPECT_EQ(plain["biz"], "quorvane");
    EXPECT_EQ(plain["type"], "track");
    EXPECT_EQ(plain["user_tag_type"], "userid");
    EXPECT_EQ(plain["lib"]["sdk_method"], "track");
    EXPECT_EQ(plain["lib"]["app_version"], plain["lib"]["sdk_version"]);

    const nlohmann::json ext = plain["ext"];
    EXPECT_EQ(ext["action"], "open_dashboard");
    // True although no user name is known here: the stored key is enough.
    EXPECT_EQ(ext["is_logged_in"], true);
    EXPECT_EQ(ext["ui_language"], "zh-Hant");
    EXPECT_EQ(ext["gateway_status"], "running");
    EXPECT_EQ(ext["timestamp"], 1'700'000'000'123);
    EXPECT_EQ(ext["session_id"], f.tracker.sessionId.toStdString());
    EXPECT_EQ(ext["device_id"], f.tracker.deviceId().toStdString());
    EXPECT_TRUE(ext["memory_gb_rounded"].is_number_integer());
    EXPECT_TRUE(QString::fromStdString(ext["os_version"]).startsWith("Linux "));
    EXPECT_TRUE(ext["arch_hint"] == "x86-64" || ext["arch_hint"] == "ARM64");

    // "time" is the same instant in the machine's zone.
    const QString time = QString::fromStdString(plain["time"]);
    // The last three digits of the fixture's clock, 1700000000123 ms.
    EXPECT_TRUE(time.endsWith(".123"));
    EXPECT_EQ(time, QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::LocalTime)
                        .toString("yyyy-MM-dd HH:mm:ss.zzz"));

    const nlohmann::json second = eventObject(f.sent[1].body);
    EXPECT_EQ(second["user_id"], "13800001111");
    EXPECT_EQ(second["ext"]["gateway_status"], "starting");
    EXPECT_EQ(second["ext"]["params"],
              nlohmann::json({{"model", "quorvane-pro"}, {"source", "dashboard"}}));
}

TEST(EventTracker, ParametersNeverCarryAKeyOrAQueryString) {
    TrackerFixture f;
    f.storedKey = "sk-" + QString("1f").repeated(24);
    f.tracker.track(
        Event::update_failed,
        {{"version", "2.0.0"},
         {"type", "bundle"},
         {"reason", "GET https://cdn.example/b.tar.gz?token=abc failed for key " + *f.storedKey}});
    // Searches the parameters as one text, so a leak under any name is found. The version must
    // remain, which shows that masking spares harmless values.
    const std::string params = eventObject(f.sent.at(0).body)["ext"]["params"].dump();
    EXPECT_EQ(params.find("token=abc"), std::string::npos) << params;
    EXPECT_EQ(params.find(f.storedKey->toStdString()), std::string::npos) << params;
    EXPECT_NE(params.find("2.0.0"), std::string::npos);
}

TEST(EventTracker, FormatTime) {
    // Ends in 7 ms, which must be padded to ".007". Reading the text back as local time has to
    // give the same instant.
    const qint64 ms = 1'234'567'890'007;
    const QString text = EventTracker::formatTime(ms);
    EXPECT_TRUE(
        QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.007$)").match(text).hasMatch());
    EXPECT_EQ(QDateTime::fromString(text, "yyyy-MM-dd HH:mm:ss.zzz").toMSecsSinceEpoch(), ms);
}

// Every call site of the built components reaches the service with its parameters.
TEST(EventTracker, CallSitesReachTheService) {
    auto& service = qvtest::telemetryService();
    const std::string key = service.addAccount({.username = "events"});
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    auto& auth = qv::AuthManager::shared();
    ASSERT_TRUE(qvtest::waitUntil([&] { return auth.isLoaded(); }));
    auth.apiKey.set(QString::fromStdString(key));
    auth.username.set(QString("events"));

    // The invitation answers with an alert.
    qv::Alerts::setResponder([](const qv::AlertSpec&) { return 0; });
    service.setModels({"AUTO", "quorvane-pro"});
    qv::StatusBarController::Actions actions;
    actions.trackEvent = &EventTracker::trackNamed; // as the application wires it
    qv::StatusBarController menu(actions);
    // The model list the manager fetches from the service.
    auto& models = qv::ModelManager::shared().models;
    // The item for "quorvane-pro" can't be triggered until the fetched list contains that model.
    ASSERT_TRUE(qvtest::waitUntil([&] { return models.get().contains("quorvane-pro"); }));
    const std::string signInKey = service.addAccount({.username = "newcomer"});
    using Bar = qv::StatusBarController;
    auto byTag = [&](int tag) { return menu.itemWithTag(tag); };
    // Finds the item by the model id in its data, not by the text shown. When there is none, it
    // notes the failure and returns an action connected to nothing, so that the caller's emit has
    // a valid object.
    auto modelItem = [&](const QString& id) -> QAction* {
        for (QAction* a : byTag(Bar::tagModel)->menu()->actions())
            if (a->data().toString() == id)
                return a;
        ADD_FAILURE() << "no model item " << id.toStdString();
        return new QAction(&menu);
    };
    // Looks through the menu and one level of submenus. The callers translate the text inside
    // their lambdas, at the moment of the step, because the steps before may have changed the
    // language. Gives null when no text matches.
    auto byText = [&](const QString& text) -> QAction* {
        for (QAction* a : menu.menu()->actions()) {
            if (a->text() == text)
                return a;
            if (a->menu()) {
                for (QAction* inner : a->menu()->actions())
                    if (inner->text() == text)
                        return inner;
            }
        }
        return nullptr;
    };
    // Emitted directly: an item the gateway's status has disabled still has its call site.
    struct Site {
        const char* name;
        std::function<void()> drive;
        // Null means that the event must not have a "params" field at all.
        nlohmann::json params;
        std::string key = {}; // the key the event is sent with, when not the stored one
    };
    const Site sites[] = {
        {"open_dashboard",
         [&] { emit menu.itemWithTag(qv::StatusBarController::tagDashboard)->triggered(); },
         nullptr},
        {"open_login",
         [&] { emit menu.itemWithTag(qv::StatusBarController::tagLogin)->triggered(); }, nullptr},
        {"restart_gateway", [&] { emit byText(qv::L10n::tr("menu.restart_gateway"))->triggered(); },
         nullptr},
        {"switch_language",
         [&] { emit byText(qv::L10n::tr("lang.zh_hant"))->triggered(); },
         {{"language", "zh-Hant"}}},
        {"switch_language",
         [&] { emit byText(qv::L10n::tr("lang.en"))->triggered(); },
         {{"language", "en"}}},
        {"switch_language",
         [&] { emit byText(qv::L10n::tr("lang.zh_hans"))->triggered(); },
         {{"language", "zh-Hans"}}},
        {"quit", [&] { emit byText(qv::L10n::tr("menu.quit"))->triggered(); }, nullptr},
        {"refresh_balance", [&] { emit byTag(Bar::tagBalance)->triggered(); }, nullptr},
        {"open_recharge", [&] { emit byTag(Bar::tagRecharge)->triggered(); }, nullptr},
        {"copy_invite", [&] { emit byTag(Bar::tagInvite)->triggered(); }, nullptr},
        {"switch_model",
         [&] { emit modelItem("quorvane-pro")->triggered(); },
         {{"model", "quorvane-pro"}}},
        {"login_success",
         [&] { EventTracker::trackLoginSuccess("newcomer", QString::fromStdString(signInKey)); },
         {{"username", "newcomer"}},
         signInKey},
        {"update_complete",
         [] {
             // Only the version is handed over; the type "app" expected below is added along the
             // way.
             qv::InstallHooks::system(qv::RuntimeLayout::current()).reportUpdateComplete("1.2.3");
         },
         {{"version", "1.2.3"}, {"type", "app"}}},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.name);
        // Read just before the step, so the wait below ends when exactly one event has been added,
        // and that event is the last in the list.
        const std::size_t before = service.clientEvents().size();
        site.drive();
        ASSERT_TRUE(qvtest::waitUntil([&] { return service.clientEvents().size() == before + 1; }));
        const nlohmann::json event = service.clientEvents().back();
        EXPECT_EQ(event["ext"]["action"], site.name);
        // Holds for the sign-in as well: its event goes out with the newcomer's key, while the
        // stored user name is still the old one.
        EXPECT_EQ(event["user_id"], "events");
        if (site.params.is_null())
            EXPECT_FALSE(event["ext"].contains("params"));
        else
            EXPECT_EQ(event["ext"]["params"], site.params);
        const auto request = service.requests("/v1/client-event-report").back();
        EXPECT_EQ(request.header("Authorization"), "Bearer " + (site.key.empty() ? key : site.key));
    }
    // The account and the alert responder outlive this test, so the key and the automatic answer
    // are taken back for whatever runs next.
    auth.apiKey.set(std::nullopt);
    qv::Alerts::setResponder({});
}
