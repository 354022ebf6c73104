/*
 * Runs the credential writers against temporary folders and checks what ends up on disk: contents,
 * permissions, and the handling of symbolic links. Two tests cover ordinary agent folders and
 * links in place of folders, where the writer must refuse and log. A third covers a link in place
 * of a file, which must be replaced. The configuration test feeds updateVantorixConfig various
 * starting files and compares the outcome as parsed JSON, or byte for byte where nothing may
 * change. The last test checks how model references are built and which model ids are allowed.
 */
#include "account/AuthManager.h"
#include "platform/Log.h"
#include "support/temp_home.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using nlohmann::json;
using qv::AuthManager;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

// The expected JSON in ProviderWriterRules repeats this address as text, so the two must change
// together.
constexpr const char* kBase = "http://127.0.0.1:18080/v1";

// Uses lstat so that a link reports its own mode, not its target's. The mask drops the file type
// and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the zeroed struct
// gives 0, which matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

json readJson(const QString& path) {
    return json::parse(readFile(path).toStdString());
}

TEST(CredentialFiles, EveryAgentGetsBothFilesOwnerOnly) {
    QTemporaryDir dir;
    const QString agents = dir.filePath("agents");
    // An existing agent folder, one named like a built-in agent, and a plain file.
    QDir().mkpath(agents + "/custom-agent");
    QDir().mkpath(agents + "/main/agent");
    // Starts this folder at 0705, readable by others. The later check for 0700 then shows that the
    // writer tightens a folder that already exists, not just those it creates.
    QFile::setPermissions(agents + "/main/agent",
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadOther | QFileDevice::ExeOther);
    writeFile(agents + "/notes.txt", "x");

    AuthManager::writeAuthProfiles("sk-key", kBase, qv::kProviderId, agents);

    QStringList ids = AuthManager::defaultAgentIds();
    ASSERT_EQ(ids.size(), 19);
    // The custom agent is not in the built-in list, so its files prove that the writer also picks
    // up folders it finds on disk.
    ids << "custom-agent";
    for (const QString& id : ids) {
        SCOPED_TRACE(id.toStdString());
        const QString folder = agents + "/" + id + "/agent";
        EXPECT_EQ(modeOf(folder), 0700u);
        for (const char* name : {"auth-profiles.json", "models.json"})
            EXPECT_EQ(modeOf(folder + "/" + name), 0600u);
        const json profiles = readJson(folder + "/auth-profiles.json");
        EXPECT_EQ(profiles["version"], 1);
        EXPECT_EQ(
            profiles["profiles"]["custom-api-quorvane-ai:default"],
            (json{{"type", "api_key"}, {"provider", "custom-api-quorvane-ai"}, {"key", "sk-key"}}));
        EXPECT_EQ(profiles["lastGood"]["custom-api-quorvane-ai"], "custom-api-quorvane-ai:default");
        const json models = readJson(folder + "/models.json");
        const json& provider = models["providers"]["custom-api-quorvane-ai"];
        EXPECT_EQ(provider["baseUrl"], kBase);
        EXPECT_EQ(provider["apiKey"], "sk-key");
        EXPECT_EQ(provider["api"], "openai-completions");
        // Asserted, not just expected, because the lines below index the first element.
        ASSERT_EQ(provider["models"].size(), 1u);
        EXPECT_EQ(provider["models"][0]["id"], "default");
        EXPECT_EQ(provider["models"][0]["api"], "openai-completions");
        EXPECT_EQ(provider["models"][0]["contextWindow"], 128000);
        EXPECT_EQ(provider["models"][0]["cost"]["cacheWrite"], 0);
    }
    // The plain file stays a file; its writes fail quietly.
    EXPECT_TRUE(QFileInfo(agents + "/notes.txt").isFile());
}

// Everything below a folder, as relative names; links are listed, not followed.
QStringList treeOf(const QString& root) {
    // Hidden and system entries are included so that a leftover temporary file or a dangling link
    // would show up. The names are sorted because the iterator promises no order, and two listings
    // are compared later.
    QStringList names;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

TEST(CredentialFiles, ALinkAnywhereBelowTheStateFolderIsNotWrittenThrough) {
    struct Case {
        const char* name;
        const char* link;      // below the state folder, pointing at "elsewhere"
        const char* refusedId; // the agent whose files cannot be written, or none
    };
    // The rows put the link at each level of agents/<id>/agent. Only the last one blocks all
    // agents at once, so it names no single refused id.
    const Case cases[] = {
        {"an agent of its own", "agents/linked", "linked"},
        {"a built-in agent", "agents/main", "main"},
        {"an agent's own folder", "agents/coding/agent", "coding"},
        {"the agents folder", "agents", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString state = dir.filePath("state");
        const QString elsewhere = dir.filePath("elsewhere");
        // The target is a folder of the user's own: only the link makes writing there wrong.
        QDir().mkpath(elsewhere + "/agent");
        // Creates only the parent folder, since QFile::link fails if something already exists at
        // the link's own path.
        QDir().mkpath(QFileInfo(state + "/" + c.link).path());
        ASSERT_TRUE(QFile::link(elsewhere, state + "/" + c.link));
        const QStringList before = treeOf(elsewhere);

        QStringList log;
        // The observer holds a reference to the local log, so it must be cleared before log goes
        // out of scope at the end of this round.
        qv::setLogObserver([&log](const QString& line) { log << line; });
        AuthManager::writeAuthProfiles("sk-key", kBase, qv::kProviderId, state + "/agents");
        qv::setLogObserver({});

        // The target held nothing but an empty folder, so a single file written through the link
        // would change the listing.
        EXPECT_EQ(treeOf(elsewhere), before);
        EXPECT_TRUE(QFileInfo(state + "/" + c.link).isSymLink());
        const QStringList refusals = log.filter("symbolic link");
        EXPECT_FALSE(refusals.isEmpty()) << log;
        // The key must not leak into the log, not even in the messages about refused writes.
        EXPECT_TRUE(log.filter("sk-key").isEmpty()) << log;
        if (c.refusedId == nullptr)
            continue;
        // One refusal covers both files of the agent. The failure is recorded by hand and followed
        // by continue, because an ASSERT would return from the test and skip the remaining rows.
        if (refusals.size() != 1) {
            ADD_FAILURE() << "one refusal expected: " << log;
            continue;
        }
        EXPECT_TRUE(refusals.front().contains(c.refusedId)) << log;
        // The other agents still get their files.
        EXPECT_TRUE(QFile::exists(state + "/agents/research/agent/auth-profiles.json"));
        EXPECT_TRUE(QFile::exists(state + "/agents/research/agent/models.json"));
    }
}

// Unlike a linked folder, a linked file does not stop the write: a new regular file takes the
// link's place and the old target keeps its contents.
TEST(CredentialFiles, ALinkInAFilesPlaceIsReplacedNotFollowed) {
    QTemporaryDir dir;
    const QString agent = dir.filePath("state/agents/main/agent");
    const QString outside = dir.filePath("outside.json");
    QDir().mkpath(agent);
    writeFile(outside, "{}");
    ASSERT_TRUE(QFile::link(outside, agent + "/models.json"));
    AuthManager::writeAuthProfiles("sk-key", kBase, qv::kProviderId, dir.filePath("state/agents"));
    EXPECT_EQ(readFile(outside), QByteArray("{}"));
    EXPECT_FALSE(QFileInfo(agent + "/models.json").isSymLink());
    EXPECT_EQ(readJson(agent + "/models.json")["providers"]["custom-api-quorvane-ai"]["apiKey"],
              "sk-key");
    EXPECT_EQ(modeOf(agent + "/models.json"), 0600u);
}

TEST(CredentialFiles, ProviderWriterRules) {
    struct Case {
        const char* name;
        const char* before;
        const char* expectedAfter; // nullptr: the file stays byte for byte
    };
    // The member order and spacing of this text do not matter, because it is compared after
    // parsing.
    const std::string entry =
        R"({"api":"openai-completions","apiKey":"sk-new","baseUrl":"http://127.0.0.1:18080/v1",)"
        R"("models":[{"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},)"
        R"("id":"default","input":["text"],"maxTokens":8192,"name":"Quorvane AI","reasoning":false}]})";
    // Serves two rows: one without a models member, and one whose providers is an array, which is
    // replaced by an object while the gateway settings stay.
    const std::string noModels =
        R"({"gateway":{"port":8789},"models":{"mode":"merge","providers":{"custom-api-quorvane-ai":)" +
        entry + "}}}";
    // The primary model and the fallbacks are both overwritten, two old fallbacks becoming one new
    // entry, while the unknown member x is kept.
    const std::string defaults =
        R"({"agents":{"defaults":{"model":{"fallbacks":["custom-api-quorvane-ai/default"],"primary":"custom-api-quorvane-ai/default","x":1}}},)"
        R"("models":{"mode":"merge","providers":{"custom-api-quorvane-ai":)" +
        entry + "}}}";
    // Each agent gets the new model whether or not it had one. The old entry for this provider is
    // replaced whole, so its "extra" member disappears, and the other provider is untouched.
    const std::string list =
        R"({"agents":{"list":[{"id":"a","model":"custom-api-quorvane-ai/default"},{"id":"b","model":"custom-api-quorvane-ai/default"}]},)"
        R"("models":{"mode":"merge","providers":{"custom-api-quorvane-ai":)" +
        entry + R"(,"other":{"k":1}}}})";
    // A default model given as a plain string is left alone. The number 7 in the list keeps the
    // entire list unchanged, so even agent "a" gets no model.
    const std::string mixed = R"({"agents":{"defaults":{"model":"other/x"},"list":[{"id":"a"},7]},)"
                              R"("models":{"mode":"merge","providers":{"custom-api-quorvane-ai":)" +
                              entry + "}}}";
    // The rows keep raw pointers into the strings above, which must therefore outlive this array
    // and stay unmodified.
    const Case cases[] = {
        {"no models member", R"({"gateway":{"port":8789}})", noModels.c_str()},
        {"defaults model object",
         R"({"agents":{"defaults":{"model":{"primary":"o/p","fallbacks":["a/b","c/d"],"x":1}}}})",
         defaults.c_str()},
        {"agent list and another provider kept",
         R"({"agents":{"list":[{"id":"a"},{"id":"b","model":"z/y"}]},"models":{"providers":{"custom-api-quorvane-ai":{"extra":true},"other":{"k":1}}}})",
         list.c_str()},
        {"string model and a list with a non-object stay",
         R"({"agents":{"defaults":{"model":"other/x"},"list":[{"id":"a"},7]}})", mixed.c_str()},
        {"not JSON", "{oops", nullptr},
        {"an array at the top", "[1,2]", nullptr},
        {"providers of the wrong type", R"({"models":{"providers":[1]},"gateway":{"port":8789}})",
         noModels.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("vantorix.json");
        writeFile(path, c.before);
        AuthManager::updateVantorixConfig("sk-new", path, kBase);
        if (c.expectedAfter == nullptr) {
            // Text that does not parse, or parses to something other than an object, is left
            // exactly as it was.
            EXPECT_EQ(readFile(path), QByteArray(c.before));
            continue;
        }
        EXPECT_EQ(readJson(path), json::parse(c.expectedAfter));
        EXPECT_EQ(modeOf(path), 0600u);
        // Sorted members: "agents" before "models".
        const QByteArray text = readFile(path);
        // Parsed comparison cannot see member order, so the raw text is searched. The closing
        // quote in the pattern keeps "model" inside the agents section from matching.
        if (text.contains("\"agents\""))
            EXPECT_LT(text.indexOf("\"agents\""), text.indexOf("\"models\""));
    }
    QTemporaryDir dir;
    // The writer updates an existing file only, so a missing one must not be created.
    AuthManager::updateVantorixConfig("sk-new", dir.filePath("missing.json"), kBase);
    EXPECT_FALSE(QFile::exists(dir.filePath("missing.json")));
}

TEST(CredentialFiles, ModelReferences) {
    // Only the exact upper-case "AUTO" maps to the default model; "auto" passes through like any
    // other id.
    EXPECT_EQ(qv::modelReference("AUTO"), "custom-api-quorvane-ai/default");
    EXPECT_EQ(qv::modelReference("glm-5"), "custom-api-quorvane-ai/glm-5");
    EXPECT_EQ(qv::modelReference("auto"), "custom-api-quorvane-ai/auto");
    for (const char* ok : {"glm-5", "kimi2.5", "a_b:c-d.e", "AUTO"})
        EXPECT_TRUE(qv::isSafeModelId(ok)) << ok;
    // The slash is refused because it separates provider and model in a reference. The other rows
    // cover quotes, blanks, control characters, commas, non-ASCII text and the empty id.
    for (const char* bad : {"", "a/b", "a\"b", "a b", "a\\b", "x\n", "模型", "a,b"})
        EXPECT_FALSE(qv::isSafeModelId(bad)) << bad;
}

} // namespace
