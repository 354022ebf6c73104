/*
 * Checks how AuthManager loads, takes over, refuses, saves and clears an API key, with an
 * in-memory store in place of the real one. FakeStore supplies the read, write and remove
 * callbacks, and a manager is waited on until isLoaded before anything is asserted about it. The
 * user name and the legacy key sit in the shared UserDefaults, so SetUp clears both entries before
 * each test. The effects of signing in are observed through hooks, notifications and the store's
 * contents and write count.
 */
#include "account/AuthManager.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/log_lines.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <mutex>

using qv::AuthManager;
using qv::CredentialResult;

namespace {

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// A secure store in memory whose reads and writes can be made to fail.
struct FakeStore {
    std::optional<QString> held;
    bool readFails = false;
    bool writeFails = false;
    int writes = 0;

    // The callbacks capture this, so the FakeStore must outlive a manager built on them; the tests
    // declare it first. The fail flags are read at call time, so a test can change them between
    // managers. Each callback calls done before it returns.
    AuthManager::KeyStore keyStore() {
        AuthManager::KeyStore store;
        store.read = [this](qv::CredentialStore::Completion done) {
            CredentialResult r;
            // An empty store is a successful read without a value, which is not the same as a
            // failed read: the take-over test expects the legacy key to move in the first case and
            // to stay put in the second.
            r.ok = !readFails;
            if (readFails)
                r.errorText = "no Secret Service";
            else
                r.value = held;
            done(r);
        };
        store.write = [this](const QString& key, qv::CredentialStore::Completion done) {
            // Refused attempts count too, so a test can wait for a write that leaves held
            // unchanged.
            ++writes;
            CredentialResult r;
            r.ok = !writeFails;
            if (writeFails)
                r.errorText = "refused";
            else
                held = key;
            done(r);
        };
        store.remove = [this](qv::CredentialStore::Completion done) {
            held.reset();
            done({true, {}, {}});
        };
        return store;
    }
};

class AuthManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& d = qv::UserDefaults::standard();
        d.remove(AuthManager::usernameKey);
        d.remove(AuthManager::apiKeyKey);
    }
};

// The legacy entry may go only once the secure store has a key. When the write is refused, the run
// still uses "sk-legacy" but the entry stays, or the next start would have no key. When the read
// fails, the store is expected to stay empty although a write would have succeeded. A key already
// in the store wins over the legacy one.
TEST_F(AuthManagerTest, LegacyKeyTakeOverKeepsTheKeyUntilTheStoreHoldsIt) {
    struct Case {
        const char* name;
        std::optional<QString> inStore;
        bool readFails, writeFails;
        QString expectedKey;
        bool legacyEntryRemains;
        std::optional<QString> storeAfter;
    };
    const Case cases[] = {
        {"store works and is empty", std::nullopt, false, false, "sk-legacy", false, "sk-legacy"},
        {"store already holds a key", QString("sk-stored"), false, false, "sk-stored", false,
         "sk-stored"},
        {"store refuses the write", std::nullopt, false, true, "sk-legacy", true, std::nullopt},
        {"no Secret Service", std::nullopt, true, false, "sk-legacy", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::UserDefaults::standard().set(AuthManager::apiKeyKey, "sk-legacy");
        // The values fill held, readFails and writeFails in that order; writes keeps its default
        // of 0.
        FakeStore store{c.inStore, c.readFails, c.writeFails};
        AuthManager auth(store.keyStore(), {});
        ASSERT_TRUE(spinUntil([&] { return auth.isLoaded(); }));
        EXPECT_EQ(auth.apiKey.get(), c.expectedKey);
        EXPECT_TRUE(auth.isLoggedIn());
        EXPECT_EQ(qv::UserDefaults::standard().contains(AuthManager::apiKeyKey),
                  c.legacyEntryRemains);
        EXPECT_EQ(store.held, c.storeAfter);
        // The two failing cases leave the entry in place, and it must not leak out of this test.
        qv::UserDefaults::standard().remove(AuthManager::apiKeyKey);
    }
}

TEST_F(AuthManagerTest, SecondStartAfterARefusedTakeOverStillHasTheKey) {
    qv::UserDefaults::standard().set(AuthManager::apiKeyKey, "sk-legacy");
    FakeStore store{std::nullopt, false, true};
    {
        // The inner scope destroys the first manager before the second is built on the same store,
        // as a restart of the application would.
        AuthManager first(store.keyStore(), {});
        ASSERT_TRUE(spinUntil([&] { return first.isLoaded(); }));
    }
    store.writeFails = false;
    AuthManager second(store.keyStore(), {});
    ASSERT_TRUE(spinUntil([&] { return second.isLoaded(); }));
    EXPECT_EQ(second.apiKey.get(), QString("sk-legacy"));
    // The second start completes the take-over: the key has moved to the store, and only now is
    // the legacy entry gone.
    EXPECT_EQ(store.held, QString("sk-legacy"));
    EXPECT_FALSE(qv::UserDefaults::standard().contains(AuthManager::apiKeyKey));
}

// A line break in a key could add a header of its own to a request, so such a key must not be
// loaded from either place. Clean-up differs between the two: a bad legacy entry is deleted, while
// a bad key in the secure store stays there unless a good legacy key overwrites it.
TEST_F(AuthManagerTest, KeysThatCannotBeAHeaderNeverEnterAtStart) {
    const QString injected = "sk-inj\r\nX-Injected: yes";
    struct Case {
        const char* name;
        std::optional<QString> legacy;
        std::optional<QString> inStore;
        std::optional<QString> expectedKey;
        std::optional<QString> storeAfter;
    };
    const Case cases[] = {
        {"legacy take-over of an injected key", injected, std::nullopt, std::nullopt, std::nullopt},
        {"legacy take-over of a blank key", QString(" \t "), std::nullopt, std::nullopt,
         std::nullopt},
        {"injected key in the secure store", std::nullopt, injected, std::nullopt, injected},
        {"a good legacy key replaces a bad stored one", QString("sk-legacy"), injected,
         QString("sk-legacy"), QString("sk-legacy")},
        {"a bad legacy key beside a good stored one", injected, QString("sk-stored"),
         QString("sk-stored"), QString("sk-stored")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases need no clean-up between them, since each expects the legacy entry to be gone at
        // its end.
        if (c.legacy)
            qv::UserDefaults::standard().set(AuthManager::apiKeyKey, *c.legacy);
        FakeStore store{c.inStore};
        // Created before the manager so that what is logged while loading can be examined.
        qvtest::LogLines log;
        AuthManager auth(store.keyStore(), {});
        ASSERT_TRUE(spinUntil([&] { return auth.isLoaded(); }));
        EXPECT_EQ(auth.apiKey.get(), c.expectedKey);
        EXPECT_EQ(store.held, c.storeAfter);
        // A refused legacy key is not kept for another try either.
        EXPECT_FALSE(qv::UserDefaults::standard().contains(AuthManager::apiKeyKey));
        // The text before and after the line break is searched for separately, so a key split over
        // two log lines would still be noticed.
        EXPECT_FALSE(log.all().contains("sk-inj")) << log.all();
        EXPECT_FALSE(log.all().contains("X-Injected")) << log.all();
        // Ending up without a key must leave a trace in the log; the cases that end with a good
        // key do not demand one.
        if (!c.expectedKey)
            EXPECT_FALSE(log.all().isEmpty());
    }
}

// A key the store refuses still serves for the current run. The notification carries the store's
// error text, here "refused", and a second failed save must not repeat it.
TEST_F(AuthManagerTest, AStoreThatWillNotKeepTheKeyIsToldOnceAndTheRunStaysSignedIn) {
    FakeStore store;
    store.writeFails = true;
    AuthManager auth(store.keyStore(), {});
    ASSERT_TRUE(spinUntil([&] { return auth.isLoaded(); }));
    QStringList reasons;
    QObject context;
    qv::NotificationCenter::shared().observe(
        AuthManager::keyNotRemembered, &context,
        [&](const qv::Notification& n) { reasons << n.object.toString(); });

    ASSERT_TRUE(auth.saveCredentials("alice", "sk-abc"));
    ASSERT_TRUE(spinUntil([&] { return store.writes == 1; }));
    EXPECT_EQ(reasons, QStringList{"refused"});
    EXPECT_EQ(auth.apiKey.get(), QString("sk-abc"));
    EXPECT_TRUE(auth.isLoggedIn());

    ASSERT_TRUE(auth.saveCredentials("alice", "sk-def"));
    ASSERT_TRUE(spinUntil([&] { return store.writes == 2; }));
    // Gives a late second notification the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(reasons.size(), 1);
    EXPECT_EQ(auth.apiKey.get(), QString("sk-def"));
}

TEST_F(AuthManagerTest, KeysThatCannotBeAHeaderAreRefused) {
    // Blanks around a key are tolerated, but a key of nothing else is not. Line breaks, control
    // characters and the line separator 0x2028 are refused inside a key, while letters beyond
    // ASCII pass. The NUL is appended as a QChar because a C string would end at it.
    const std::pair<QString, bool> cases[] = {
        {"sk-0123abcd", true},
        {" sk-padded ", true},
        {"", false},
        {"   ", false},
        {"\t\n", false},
        {"sk-a\r\nX-Evil: 1", false},
        {QString("sk-") + QChar(0x7f), false},
        {QString("sk-") + QChar(0x85), false},
        {QString("sk-") + QChar(0x2028), false},
        {QString("sk-") + QChar(0), false},
        {"sk-ключ", true},
    };
    for (const auto& [key, ok] : cases)
        EXPECT_EQ(AuthManager::isAcceptableKey(key), ok) << key.toStdString();

    FakeStore store;
    int fetches = 0;
    AuthManager::SignInHooks hooks;
    hooks.fetchModelList = [&] { ++fetches; };
    AuthManager auth(store.keyStore(), hooks);
    ASSERT_TRUE(spinUntil([&] { return auth.isLoaded(); }));
    EXPECT_FALSE(auth.saveCredentials("mallory", "sk-a\r\nX: y"));
    EXPECT_FALSE(auth.saveCredentials("mallory", "  "));
    // A fetch queued by mistake would get its chance to run here, which gives the zero counts
    // below their meaning.
    QCoreApplication::processEvents();
    EXPECT_EQ(auth.apiKey.get(), std::nullopt);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(fetches, 0);
}

// Follows a sign-in through its hooks. The file, token and guardian steps must run in that order
// before the restart, while fetching the model list may fall anywhere among them.
TEST_F(AuthManagerTest, SignInStoresPublishesAndPropagatesInOrder) {
    FakeStore store;
    std::mutex mutex;
    QStringList steps;
    // Hooks may run off the main thread, so the list is guarded here and in the wait below.
    auto record = [&](const QString& step) {
        const std::lock_guard lock(mutex);
        steps << step;
    };
    AuthManager::SignInHooks hooks;
    hooks.fetchModelList = [&] {
        EXPECT_TRUE(QThread::currentThread() == qApp->thread());
        record("fetchModelList");
    };
    hooks.writeFiles = [&](const QString& key) { record("files:" + key); };
    hooks.restoreGatewayToken = [&] { record("restoreToken"); };
    hooks.syncGuardianProvider = [&] { record("guardian"); };
    hooks.restartGateway = [&] {
        EXPECT_TRUE(QThread::currentThread() == qApp->thread());
        record("restart");
    };
    hooks.triggerOnboarding = [&] { record("onboarding"); };
    AuthManager auth(store.keyStore(), hooks);
    ASSERT_TRUE(spinUntil([&] { return auth.isLoaded(); }));

    QVariant verifiedObject;
    QObject context;
    qv::NotificationCenter::shared().observe(
        AuthManager::sessionVerified, &context,
        [&](const qv::Notification& n) { verifiedObject = n.object; });

    // Twice: signing in again with the same credentials runs every step again.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(auth.saveCredentials("alice", "sk-abc"));
        // Waits for three steps because any of them may come last, and a new sign-in before then
        // would mix the rounds. The restart hook must run on the main thread, so the wait has to
        // let that thread handle its events.
        ASSERT_TRUE(spinUntil([&] {
            const std::lock_guard lock(mutex);
            return steps.count("onboarding") == round && steps.count("restart") == round &&
                   steps.count("fetchModelList") == round;
        }));
    }
    EXPECT_EQ(auth.username.get(), QString("alice"));
    EXPECT_EQ(auth.apiKey.get(), QString("sk-abc"));
    EXPECT_EQ(qv::UserDefaults::standard().string(AuthManager::usernameKey), QString("alice"));
    EXPECT_EQ(store.held, QString("sk-abc"));
    EXPECT_EQ(verifiedObject.toString(), "alice");

    // The worker's steps keep their order; the main-queue part runs beside them.
    QStringList worker;
    // The closing steps of both rounds have been counted by now, so the list is read without the
    // mutex.
    for (const QString& s : steps)
        if (s != "fetchModelList")
            worker << s;
    // Looks at the start of the first round. indexOf finds first occurrences, so guardian, at
    // index 2, must precede the first restart; whether onboarding comes before or after the
    // restart is left open.
    EXPECT_EQ(worker.mid(0, 3), (QStringList{"files:sk-abc", "restoreToken", "guardian"}));
    EXPECT_LT(worker.indexOf("guardian"), worker.indexOf("restart"));

    // Logging out has to clear the saved user name and the stored key as well as the state in
    // memory, or the next start would find the key again.
    auth.logout();
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(qv::UserDefaults::standard().contains(AuthManager::usernameKey));
    EXPECT_EQ(store.held, std::nullopt);
}

} // namespace
