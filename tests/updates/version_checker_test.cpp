/*
 * Runs VersionChecker against a local manifest service and records what it does to the outside:
 * alerts, notifications, opened panels and silent skills updates. The fixture answers alerts from
 * a preset button index and replaces the checker's surroundings with fixed versions and recording
 * callbacks. A test publishes a manifest, sets the answer and the dashboard's visibility, builds a
 * checker and then runs a manual or an automatic check. Replies arrive through the Qt event loop,
 * so the helpers turn that loop until the check reports back. The records add up over a test, so
 * later counts include earlier steps.
 */
#include "archive_fixture.h"
#include "platform/Alerts.h"
#include "platform/NotificationCenter.h"
#include "support/main_thread_watch.h"
#include "support/temp_home.h"
#include "updates/VersionChecker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>

namespace qv {
namespace {

using Json = nlohmann::json;

// Holds the recorded effects and the switches that steer them. The lambdas it hands out capture
// this, so a checker built from environment() must not act after the fixture is gone.
class VersionCheckerTest : public qvtest::ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        // Stands in for the user: it stores the alert, runs duringAlert as if the alert were still
        // open, and only then returns the button. The answer is read last, so duringAlert could
        // still change it.
        Alerts::setResponder([this](const AlertSpec& spec) {
            alerts.push_back(spec);
            if (duringAlert)
                duringAlert();
            return answer;
        });
        for (const QString& name : {VersionChecker::updateAvailableNotification,
                                    VersionChecker::updateBadgeHideNotification}) {
            NotificationCenter::shared().observe(
                name, &context, [this](const Notification& n) { notifications.push_back(n); });
        }
    }
    // The responder captures this and is kept outside the fixture, so it is taken away before the
    // fixture is destroyed.
    void TearDown() override { Alerts::setResponder({}); }

    // Describes an Intel machine with application 1.0.0, runtime 2.0.0 and no skills version.
    // Tests get a copy by value and may replace single entries before they build the checker.
    VersionChecker::Environment environment() {
        VersionChecker::Environment e;
        e.versionURL = QString::fromStdString(versionURL());
        e.runningAppVersion = [] { return QStringLiteral("1.0.0"); };
        e.installedRuntimeVersion = [] { return std::optional<QString>("2.0.0"); };
        e.installedSkillsVersion = [] { return std::optional<QString>(); };
        // Makes the checker read the "-intel" entries of the manifest, which is why the tests
        // publish "app-intel" and "vantorix-intel".
        e.isAppleSilicon = [] { return false; };
        e.isDashboardVisible = [this] { return dashboardVisible; };
        e.showBundleUpdateProgress = [this](const QString&, const VersionInfo& offer) {
            panels.push_back({UpdateKind::bundle, offer});
        };
        e.showAppUpdateProgress = [this](const QString&, const VersionInfo& offer) {
            panels.push_back({UpdateKind::app, offer});
        };
        e.startSilentSkillsUpdate = [this](const VersionInfo& offer) {
            skillsStarted.push_back(offer);
        };
        return e;
    }

    Json entryFor(const char* version, bool withForce = false) {
        // The checksum only has the form of a SHA-256, 64 hex digits. Nothing is downloaded here
        // because the callbacks that would start an update merely record the offer.
        Json entry = {{"version", version},
                      {"downloadUrl", service().objectURL("downloads/x")},
                      {"sha256", std::string(64, 'c')}};
        if (withForce)
            entry["force"] = true;
        return entry;
    }

    bool manualCheck(VersionChecker& checker) {
        // Empty until the callback runs, which keeps "no answer yet" apart from "nothing found".
        std::optional<bool> found;
        checker.checkForUpdatesManually([&](bool f, const QString& failure) {
            found = f;
            lastFailure = failure;
        });
        waitFor([&] { return found.has_value(); });
        // A failed ASSERT in waitFor leaves only waitFor, so this line is reached after a timeout
        // too; value_or then gives false instead of throwing.
        return found.value_or(false);
    }

    // Returns once the checker has acted on the result. Conditions are looked at between rounds of
    // event processing, so whatever the checker does directly after publishing the skills offer is
    // finished as well.
    void automaticCheck(VersionChecker& checker) {
        int deliveries = 0;
        // Subscribed before the check starts so that no delivery is missed. A single delivery,
        // such as a current value handed over on subscribing, does not end the wait.
        const auto token =
            checker.skillsUpdateAvailable.subscribe([&](const auto&) { ++deliveries; });
        checker.checkForUpdates();
        // The skills offer is published last, right before the checker acts.
        waitFor([&] { return deliveries >= 2; });
        // The subscriber refers to the local counter, so it must not outlive this call.
        checker.skillsUpdateAvailable.unsubscribe(token);
    }

    // Returns void because ASSERT_TRUE needs that. It processes events in slices of up to 20 ms
    // and gives up after 30 s, recording a failure.
    static void waitFor(const std::function<bool()>& condition) {
        QElapsedTimer clock;
        clock.start();
        while (!condition() && clock.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(condition());
    }

    QObject context;
    std::vector<AlertSpec> alerts;
    std::vector<Notification> notifications;
    std::vector<std::pair<UpdateKind, VersionInfo>> panels;
    std::vector<VersionInfo> skillsStarted;
    std::function<void()> duringAlert;
    // Index of the pressed button: 0 is the first, which accepts the update, and 1 is the second,
    // which puts it off.
    int answer = 0;
    bool dashboardVisible = false;
    QString lastFailure;
};

TEST_F(VersionCheckerTest, AutomaticRuntimeOfferWithoutDashboardOnlyNotifiesTheMenu) {
    service().publishManifest(
        {{"vantorix-intel", entryFor("2.1.0")}, {"vantorix", entryFor("9.0")}});
    VersionChecker checker(environment());
    automaticCheck(checker);
    ASSERT_TRUE(checker.bundleUpdateAvailable.get());
    // On this Intel setup the plain "vantorix" entry is ignored, although its 9.0 is higher.
    EXPECT_EQ(checker.bundleUpdateAvailable.get()->version, "2.1.0");
    EXPECT_TRUE(alerts.empty());
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].name, VersionChecker::updateAvailableNotification);
    EXPECT_EQ(notifications[0].userInfo.value("kind").toInt(), int(UpdateKind::bundle));
    EXPECT_EQ(notifications[0].userInfo.value("version").toString(), "2.1.0");
}

TEST_F(VersionCheckerTest, AutomaticRuntimeOfferWithDashboardAsksAndOpensThePanel) {
    service().publishManifest({{"vantorix-intel", entryFor("2.1.0")}});
    dashboardVisible = true;
    VersionChecker checker(environment());
    automaticCheck(checker);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "发现新版本 v2.1.0");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"立即更新", "稍后"}));
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].first, UpdateKind::bundle);
    // Accepting adds a second notification, the one that hides the badge, after the first one for
    // the offer.
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[1].name, VersionChecker::updateBadgeHideNotification);
}

TEST_F(VersionCheckerTest, ForcedApplicationOfferAlwaysAsksAndCannotBeDeclined) {
    Json app = entryFor("1.1.0", true);
    app["releaseNotes"] = "notes";
    service().publishManifest({{"app-intel", app}, {"vantorix-intel", entryFor("2.1.0")}});
    // Would mean "later" on an alert with two buttons. A forced offer has one button, and the
    // panel must open in spite of this answer.
    answer = 1;
    VersionChecker checker(environment());
    automaticCheck(checker);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].buttons, QStringList{"立即更新"});
    EXPECT_EQ(alerts[0].informativeText, "notes");
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].first, UpdateKind::app);
    EXPECT_TRUE(panels[0].second.force);
    // Only the badge hide: a forced offer is not announced to the menu.
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].name, VersionChecker::updateBadgeHideNotification);
    // Runtime 2.1.0 is newer than the installed 2.0.0, yet it is not published while an
    // application offer exists.
    EXPECT_FALSE(checker.bundleUpdateAvailable.get());
}

// One checker goes through all the steps, so its stored offers and the fixture's counts carry over
// from one to the next.
TEST_F(VersionCheckerTest, ManualCheckPaths) {
    VersionChecker checker(environment());
    // Nothing newer: the check was made.
    service().publishManifest({{"vantorix-intel", entryFor("2.0.0")}});
    // 2.0.0 equals the installed runtime, and an equal version is no update. The empty failure
    // text tells this false from a check that could not be made.
    EXPECT_FALSE(manualCheck(checker));
    EXPECT_EQ(lastFailure, "");

    // Only skills: started silently, no alert, found.
    service().publishManifest({{"skills", entryFor("0.2")}});
    EXPECT_TRUE(manualCheck(checker));
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(notifications.empty());
    ASSERT_EQ(skillsStarted.size(), 1u);

    // Declined: found, the menu's item stays (no badge hide), the offer stays published.
    service().publishManifest({{"vantorix-intel", entryFor("2.1.0")}});
    answer = 1;
    EXPECT_TRUE(manualCheck(checker));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(panels.empty());
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].name, VersionChecker::updateAvailableNotification);

    // A manifest with a value of the wrong type fails like an unreachable one and keeps the offers.
    service().publishManifest({{"app-intel", {{"version", "3.0"}, {"force", "yes"}}},
                               {"vantorix-intel", entryFor("2.2.0")}});
    // The string "yes" for force spoils the whole manifest, so the valid runtime entry 2.2.0
    // beside it is not taken over and 2.1.0 remains.
    EXPECT_FALSE(manualCheck(checker));
    EXPECT_EQ(lastFailure, "the reply is not a version manifest");
    EXPECT_EQ(checker.bundleUpdateAvailable.get()->version, "2.1.0");

    // The menu's update item shows the stored offer again; accepted this time.
    answer = 0;
    // Works from the stored offer without a new check: the second alert is there as soon as the
    // call returns.
    checker.showAvailableUpdate();
    EXPECT_EQ(alerts.size(), 2u);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].second.version, "2.1.0");
}

// A manifest that cannot be read is a check that was not made, and the caller is told why;
// the checker itself shows nothing.
TEST_F(VersionCheckerTest, AManualCheckThatCannotReadTheManifestSaysWhy) {
    const std::string path = "/versions/latest.json";
    qvservice::StreamedBody oversized;
    oversized.head = "{\"skills\": \"";
    oversized.piece = std::string(4096, 'x');
    // 100 pieces of 4096 bytes make 409,600 bytes, against a bound of 262,144.
    oversized.count = 100; // 400 KiB, past the manifest's bound
    oversized.tail = "\"}";
    // Offers far above the installed versions. Sent with status 502 they must still not be
    // published, so the status has to be judged before the body.
    const std::string newer =
        Json{{"app-intel", entryFor("9.0.0")}, {"vantorix-intel", entryFor("9.0.0")}}.dump();
    struct Case {
        const char* what;
        std::optional<qvservice::ScriptedReply> reply; // none: nothing listens
        QString failure;
    };
    const Case cases[] = {
        {"404", qvservice::ScriptedReply{.status = 404, .body = "not here"}, "HTTP 404"},
        {"500 with JSON junk", qvservice::ScriptedReply{.status = 500, .malformedBody = true},
         "HTTP 500"},
        // An error page that is a JSON object would decode as a manifest without entries.
        {"500 with a JSON error",
         qvservice::ScriptedReply{.status = 500, .body = R"({"error":"internal"})"}, "HTTP 500"},
        {"503 with {}", qvservice::ScriptedReply{.status = 503, .body = "{}"}, "HTTP 503"},
        {"404 with a JSON message",
         qvservice::ScriptedReply{.status = 404, .body = R"({"message":"Not Found"})"}, "HTTP 404"},
        {"502 with a whole manifest", qvservice::ScriptedReply{.status = 502, .body = newer},
         "HTTP 502"},
        {"200 with {}", qvservice::ScriptedReply{.status = 200, .body = "{}"},
         "the reply names no version"},
        {"200, entries without a version",
         qvservice::ScriptedReply{
             .status = 200,
             .body = R"({"app-intel": {"downloadUrl": "https://x"}, "skills": {"version": " "}})"},
         "the reply names no version"},
        {"over its bound", qvservice::ScriptedReply{.stream = oversized},
         "the reply was larger than 256 KiB"},
        {"empty", qvservice::ScriptedReply{.status = 200, .body = ""}, "the reply was empty"},
        {"nothing listening", std::nullopt, "Connection refused"},
    };
    for (const Case& c : cases) {
        VersionChecker::Environment e = environment();
        if (c.reply)
            service().script(path, *c.reply);
        else
            e.versionURL = "http://127.0.0.1:1/versions/latest.json";
        // A new checker for each case, so an offer published by mistake in one cannot show up in
        // the next.
        VersionChecker checker(e);
        EXPECT_FALSE(manualCheck(checker)) << c.what;
        EXPECT_EQ(lastFailure, c.failure) << c.what;
        EXPECT_FALSE(checker.appUpdateAvailable.get()) << c.what;
        // Removes the scripted reply so that it does not answer in the following case.
        service().clearScripts();
    }
    EXPECT_TRUE(alerts.empty());
}

// A manifest that arrives a byte a second never completes a check: the request has one
// deadline for the whole of it, which each byte does not push back.
TEST_F(VersionCheckerTest, ADrippingManifestEndsAtTheRequestsDeadline) {
    qvservice::StreamedBody drip;
    drip.head = "{";
    drip.piece = " ";
    // 400 pieces a second apart would take over six minutes, far beyond both the deadline and this
    // test's own limit of 60 s.
    drip.count = 400;
    drip.tail = "}";
    drip.pause = std::chrono::seconds(1);
    service().script("/versions/latest.json", {.status = 200, .stream = drip});
    VersionChecker checker(environment());
    std::optional<bool> found;
    QElapsedTimer clock;
    clock.start();
    checker.checkForUpdatesManually([&](bool f, const QString& failure) {
        found = f;
        lastFailure = failure;
    });
    // Waits in a loop of its own, since the 60 s limit and the message below differ from those of
    // waitFor.
    while (!found && clock.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_TRUE(found) << "the check still waited for the dripping manifest after 60 s";
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_FALSE(*found);
    EXPECT_EQ(lastFailure, "no whole answer within 15 s");
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(seconds, VersionChecker::fetchTimeoutSeconds * 0.95);
}

TEST_F(VersionCheckerTest, OneUpdateAlertAtATime) {
    service().publishManifest(
        {{"app-intel", entryFor("1.2.0")}, {"vantorix-intel", entryFor("2.1.0")}});
    VersionChecker::Environment e = environment();
    int broughtForward = 0;
    e.bringOpenAlertForward = [&] { ++broughtForward; };
    VersionChecker checker(e);
    EXPECT_FALSE(checker.bringOpenAlertForward()); // nothing open yet
    int nested = 0;
    bool secondFound = false;
    // Runs inside the responder, while the outer check is still waiting for its answer. The
    // counter lets the body run once: if a second alert did open, this returns at once instead of
    // recursing, and the alert count below fails.
    duringAlert = [&] {
        if (nested++ > 0)
            return;
        // The menu's update item, then a second check (menu or quorvane://update).
        checker.showAvailableUpdate();
        // Turns the event loop again from within the open alert. The second check still finds the
        // offer, but must not ask a second time.
        secondFound = manualCheck(checker);
        EXPECT_TRUE(checker.bringOpenAlertForward());
    };
    EXPECT_TRUE(manualCheck(checker));
    EXPECT_TRUE(secondFound);
    EXPECT_EQ(alerts.size(), 1u);
    // One each for showAvailableUpdate, the second check and the direct call. The call made before
    // any alert was open does not count.
    EXPECT_EQ(broughtForward, 3); // the open alert came forward each time instead
    EXPECT_FALSE(checker.bringOpenAlertForward());
    EXPECT_EQ(panels.size(), 1u);
    EXPECT_FALSE(checker.bundleUpdateAvailable.get()); // the application offer takes precedence
}

TEST_F(VersionCheckerTest, TheRuntimesVersionQueryNeverHoldsTheMainThread) {
    // A runtime that takes its time to answer and talks on its error output meanwhile.
    const QString cli = scratch("slow-runtime/bin") + "/vantorix";
    qvtest::writeFile(cli, "#!/bin/sh\n"
                           "echo 'vantorix 9.9.9 (noise)' >&2\n"
                           "sleep 1.5\n"
                           "echo 'vantorix 2.0.0'\n");
    QFile::setPermissions(cli, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    VersionChecker::Environment e = environment();
    // Puts the real query in place of the fixed answer, so the check has to start the script and
    // wait for it.
    e.installedRuntimeVersion = [cli] { return VersionChecker::installedRuntimeVersion(cli); };
    service().publishManifest({{"vantorix-intel", entryFor("2.1.0")}});
    answer = 1;
    VersionChecker checker(e);

    QElapsedTimer clock;
    clock.start();
    // Records the longest time the main thread stood still. Asking the script directly on that
    // thread would show up as about 1500 ms.
    qvtest::MainThreadWatch watch;
    EXPECT_TRUE(manualCheck(checker));
    watch.stop();
    EXPECT_GE(clock.elapsed(), 1500) << "the check waited for the runtime's answer";
    EXPECT_LT(watch.longestStillMs(), 500)
        << "the event loop kept turning while the runtime was asked";
    // Only standard output counts: the runtime's error output is no version.
    ASSERT_TRUE(checker.bundleUpdateAvailable.get());
    // Had the 9.9.9 from the error output been taken as the installed version, 2.1.0 would not be
    // newer and there would be no offer.
    EXPECT_EQ(checker.bundleUpdateAvailable.get()->version, "2.1.0");
    EXPECT_EQ(VersionChecker::installedRuntimeVersion(cli), "2.0.0");
    // A program that does not exist yields no version, not an empty one.
    EXPECT_EQ(VersionChecker::installedRuntimeVersion(cli + "-missing"), std::nullopt);
}

} // namespace
} // namespace qv
