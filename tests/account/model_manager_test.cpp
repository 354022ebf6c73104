/*
 * Drives a ModelManager through an environment of lambdas, so HTTP, the gateway and the
 * configuration path are replaced by a fixture that counts and records. The first two tests follow
 * the model list from cache or reply into the manager and back into the stored defaults; the
 * others follow a selection into the configuration file's text and through its progress
 * notifications. Defaults, clock and notification centre are shared by the whole process, so each
 * fixture clears the manager's keys and sets the clock scale before a manager is built.
 */
#include "account/ModelManager.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>

using qv::ModelManager;

namespace {

bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// Has to outlive the manager built from env(), because the lambdas hold `this`. The tests declare
// the fixture first, so it is destroyed last.
struct Fixture {
    QTemporaryDir dir;
    int fetches = 0;
    QList<QByteArray> authorizations;
    // While empty, httpGet drops the completion without calling it: the fetch is counted but never
    // answered, and the list can come only from the cache.
    std::optional<qv::HttpReply> reply; // answered at once when set
    std::atomic<int> restarts{0};
    std::atomic<bool> gatewayAnswers{true};
    std::optional<QString> apiKey;

    Fixture() {
        auto& d = qv::UserDefaults::standard();
        for (const char* key :
             {ModelManager::cacheKey, ModelManager::selectedKey, ModelManager::cacheTimeKey})
            d.remove(key);
        // Delays on this clock shrink to a hundredth, so a 20 s wait for the gateway lasts 200 ms.
        // The destructor sets 1 again for tests that measure real pauses.
        qv::Clock::shared().setScale(0.01);
    }
    ~Fixture() { qv::Clock::shared().setScale(1); }

    QString configPath() const { return dir.filePath("vantorix.json"); }

    ModelManager::Environment env() {
        ModelManager::Environment e;
        e.apiBaseURL = [] { return QStringLiteral("http://127.0.0.1:9"); };
        e.apiKey = [this] { return apiKey; };
        e.configPath = [this] { return configPath(); };
        e.restartGatewaySilently = [this] { ++restarts; };
        e.probeGateway = [this] { return gatewayAnswers.load(); };
        e.httpGet = [this](const QUrl& url, const qv::HttpClient::Headers& headers, double timeout,
                           qv::HttpClient::Completion done) {
            EXPECT_EQ(url.toString(), "http://127.0.0.1:9/v1/model-ids");
            EXPECT_EQ(timeout, 10);
            ++fetches;
            // Stays empty when no Authorization header was sent, and is appended all the same, so
            // the list has one entry per fetch.
            QByteArray auth;
            for (const auto& [name, value] : headers)
                if (name == "Authorization")
                    auth = value;
            authorizations << auth;
            if (reply)
                done(*reply);
        };
        return e;
    }
};

qv::HttpReply body(const QByteArray& text) {
    return {true, 200, text, {}};
}

TEST(ModelManager, CacheAndRefreshTable) {
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    struct Case {
        const char* name;
        QStringList cached;
        std::optional<double> ageSeconds;
        bool fetches;
    };
    const QStringList five{"AUTO", "a", "b", "c", "d"};
    // The last two cases share an age of 600 s and differ only in the list: a fresh time stamp
    // does not save a fetch if AUTO is all there is. No reply is set, so the models compared are
    // the cached ones or the AUTO fallback.
    const Case cases[] = {
        {"first launch", {}, std::nullopt, true},
        {"two hours old", five, 7200, true},
        {"ten minutes old", five, 600, false},
        {"ten minutes old, only AUTO", {"AUTO"}, 600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto& d = qv::UserDefaults::standard();
        if (!c.cached.isEmpty())
            d.set(ModelManager::cacheKey, c.cached);
        if (c.ageSeconds)
            d.set(ModelManager::cacheTimeKey, now - *c.ageSeconds);
        ModelManager manager(f.env());
        // Checked with no turn of the event loop in between, so the decision to fetch has to be
        // made within the constructor.
        EXPECT_EQ(f.fetches, c.fetches ? 1 : 0);
        EXPECT_EQ(manager.models.get(), c.cached.isEmpty() ? QStringList{"AUTO"} : c.cached);
        EXPECT_EQ(manager.selectedModel.get(), "AUTO");
    }
}

TEST(ModelManager, ListRepliesAndTheBearerCredential) {
    Fixture f;
    f.apiKey = "sk-abc";
    // Seven entries go in and two new ids come out: the second glm-5 is a duplicate, AUTO is
    // already at the head, and the ids with a slash or a quote are refused.
    f.reply = body(R"(["glm-5","kimi2.5","glm-5","AUTO","bad/id","x\"y"])");
    ModelManager manager(f.env());
    ASSERT_TRUE(spinUntil([&] { return manager.models.get().size() > 1; }));
    EXPECT_EQ(manager.models.get(), (QStringList{"AUTO", "glm-5", "kimi2.5"}));
    EXPECT_EQ(qv::UserDefaults::standard().value(ModelManager::cacheKey).toStringList(),
              (QStringList{"AUTO", "glm-5", "kimi2.5"}));
    EXPECT_GT(qv::UserDefaults::standard().doubleValue(ModelManager::cacheTimeKey), 0);
    EXPECT_EQ(f.authorizations.last(), "Bearer sk-abc");

    // Unusable answers keep the list.
    for (const qv::HttpReply& bad : {body("[]"), body(R"({"models":["x"]})"), body("[1,2]"),
                                     body("not json"), qv::HttpReply{true, 500, std::nullopt, {}},
                                     qv::HttpReply{false, 0, std::nullopt, "refused"}}) {
        f.reply = bad;
        manager.fetchModelList();
        // Gives an update that was queued rather than applied at once its chance to show before
        // the list is compared.
        QCoreApplication::processEvents();
        EXPECT_EQ(manager.models.get(), (QStringList{"AUTO", "glm-5", "kimi2.5"}));
    }
    // The environment reads the key at every call, so the same manager must drop the credential
    // once the key is gone.
    f.apiKey.reset();
    manager.fetchModelList();
    EXPECT_TRUE(f.authorizations.last().isEmpty());
}

TEST(ModelManager, ReferenceRewrite) {
    const QString auto_ = "custom-api-quorvane-ai/default";
    struct Case {
        const char* name;
        QString before;
        QString reference;
        QString after;
    };
    // The rewrite works on text, not on parsed JSON. In `a/b` the id ends at the second slash, so
    // only `a` is replaced and `z/b` results, while a colon belongs to the id and `m:7b` goes
    // whole. The `$1\\1` replacement is an ordinary literal, hence `$1\1` in the raw string
    // expected.
    const Case cases[] = {
        {"plain", R"({"primary": "custom-api-quorvane-ai/default"})",
         "custom-api-quorvane-ai/glm-5", R"({"primary": "custom-api-quorvane-ai/glm-5"})"},
        {"escaped slash", R"({"primary": "custom-api-quorvane-ai\/glm-5"})", auto_,
         R"({"primary": "custom-api-quorvane-ai/default"})"},
        {"every occurrence, other providers untouched",
         R"(["custom-api-quorvane-ai/a.b_c-d", "other/custom", "custom-api-quorvane-ai\/x"])",
         "custom-api-quorvane-ai/k2",
         R"(["custom-api-quorvane-ai/k2", "other/custom", "custom-api-quorvane-ai/k2"])"},
        {"stops at a character outside the run", R"("custom-api-quorvane-ai/a/b")",
         "custom-api-quorvane-ai/z", R"("custom-api-quorvane-ai/z/b")"},
        {"ids with a colon are replaced whole", R"("custom-api-quorvane-ai/m:7b")",
         "custom-api-quorvane-ai/z", R"("custom-api-quorvane-ai/z")"},
        {"replacement inserted literally", R"("custom-api-quorvane-ai/a")",
         "custom-api-quorvane-ai/$1\\1", R"("custom-api-quorvane-ai/$1\1")"},
        {"no reference", R"({"x": 1})", auto_, R"({"x": 1})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModelManager::rewriteModelReferences(c.before, c.reference), c.after) << c.name;
}

QStringList phasesOf(Fixture& f, ModelManager& manager, const QString& id, int expected) {
    QStringList phases;
    // Declared after `phases`, so it is destroyed before the list its handler writes to.
    QObject context;
    qv::NotificationCenter::shared().observe(
        ModelManager::modelSwitchProgress, &context, [&](const qv::Notification& n) {
            EXPECT_EQ(n.userInfo.value("model").toString(), id);
            phases << n.userInfo.value("phase").toString();
        });
    // Comes after observe(), or a "writing" phase posted during this call would be missed.
    manager.selectModel(id);
    spinUntil([&] { return phases.size() >= expected; }, 10000);
    // One more turn after the expected count lets a surplus phase arrive, so the comparison
    // catches too many phases as well as too few.
    QCoreApplication::processEvents();
    return phases;
}

TEST(ModelManager, SwitchPhases) {
    Fixture f;
    ModelManager manager(f.env());
    // The escaped slash, uneven spacing and trailing newline are deliberate: the later comparison
    // is byte for byte, so parsing and writing the JSON anew would fail it.
    const QByteArray config = "{\n  \"agents\": {\"defaults\": {\"model\": {\"primary\": "
                              "\"custom-api-quorvane-ai\\/default\"}}},\n"
                              "  \"z\": [3, 1]\n}\n";

    // Missing file: error, and the selection stays.
    EXPECT_EQ(phasesOf(f, manager, "glm-5", 2), (QStringList{"writing", "error"}));
    EXPECT_EQ(manager.selectedModel.get(), "glm-5");
    EXPECT_EQ(qv::UserDefaults::standard().string(ModelManager::selectedKey), QString("glm-5"));
    EXPECT_EQ(f.restarts, 0);

    qvtest::writeFile(f.configPath(), config);
    EXPECT_EQ(phasesOf(f, manager, "kimi2.5", 3), (QStringList{"writing", "restarting", "done"}));
    EXPECT_EQ(qvtest::readFile(f.configPath()),
              QByteArray(config).replace("custom-api-quorvane-ai\\/default",
                                         "custom-api-quorvane-ai/kimi2.5"));
    EXPECT_EQ(f.restarts, 1);

    f.gatewayAnswers = false;
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(phasesOf(f, manager, "AUTO", 3), (QStringList{"writing", "restarting", "timeout"}));
    // The gateway gets 20000 ms on the scaled clock, which is at least 200 ms of real time.
    EXPECT_GE(timer.elapsed(), 20000 * 0.01);
    EXPECT_TRUE(qvtest::readFile(f.configPath()).contains("\"custom-api-quorvane-ai/default\""));

    // An id that may not go into the file's text.
    EXPECT_EQ(phasesOf(f, manager, "a\"b", 2), (QStringList{"writing", "error"}));
    // The quote would end the JSON string early, so the switch fails before writing and no restart
    // phase follows.
    EXPECT_FALSE(qvtest::readFile(f.configPath()).contains("a\"b"));
}

TEST(ModelManager, OverlappingSwitchesLeaveTheLastSelectionInTheFile) {
    Fixture f;
    qvtest::writeFile(f.configPath(), R"({"m": "custom-api-quorvane-ai/default"})");
    ModelManager manager(f.env());
    int done = 0;
    QObject context;
    qv::NotificationCenter::shared().observe(ModelManager::modelSwitchProgress, &context,
                                             [&](const qv::Notification& n) {
                                                 if (n.userInfo.value("phase") == "done")
                                                     ++done;
                                             });
    for (const char* id : {"a", "b", "c", "d"})
        manager.selectModel(id);
    // Four "done" phases mean that overtaken switches finish too instead of being dropped. The
    // file must still end with `d`, the last one selected.
    ASSERT_TRUE(spinUntil([&] { return done == 4; }, 10000));
    EXPECT_EQ(qvtest::readFile(f.configPath()), QByteArray(R"({"m": "custom-api-quorvane-ai/d"})"));
}

} // namespace
