/*
 * These tests write a gateway configuration into a private home, run one of the two writers on it,
 * and read the file back from disk. The plugin switch writer is checked for what it sets, what it
 * keeps, the order of members and the file mode; the ordered writer for keeping the file's own
 * order. Content is compared through `json`, which ignores member order, while order is checked
 * through `ordered_json`, which keeps it. Inputs that don't parse to an object must leave the file
 * as it was.
 */
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "runtime/VantorixConfig.h"
#include "support/temp_home.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using nlohmann::json;
using nlohmann::ordered_json;
using qv::CLIInstaller;
using qv::VantorixConfig;

namespace {

// True when the members of every object, at every level, appear in name order.
bool sortedEverywhere(const ordered_json& value) {
    if (value.is_object()) {
        // `items()` of an `ordered_json` walks the members as they stood in the text; with plain
        // `json` they would come out sorted and the check would pass for any file. For "zeta"
        // followed by "plugins", `key < previous` holds at the second member and the result is
        // false.
        std::string previous;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first && key < previous)
                return false;
            previous = key;
            first = false;
            if (!sortedEverywhere(member))
                return false;
        }
    }
    if (value.is_array()) {
        for (const auto& element : value)
            if (!sortedEverywhere(element))
                return false;
    }
    return true;
}

// Permission bits without the file type, so the result compares directly with 0600 or 0644. `info`
// starts zeroed, so a path that can't be read gives 0 and matches neither.
mode_t modeOf(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// `home` has to stay declared before `layout`, whose initializer uses it. Each call of `text()`
// reads the disk again, so a test sees what the writer left and not what it passed in.
struct ConfigFile {
    qvtest::InstallHome home;
    qv::RuntimeLayout layout = home.layout({});
    // The file starts as 0644, so a later 0600 proves that the writer set the mode, and a later
    // 0644 that it left the file alone.
    explicit ConfigFile(const QByteArray& text) {
        qvtest::writeFile(layout.gatewayConfigPath, text);
        ::chmod(QFile::encodeName(layout.gatewayConfigPath).constData(), 0644);
    }
    QByteArray text() const { return qvtest::readFile(layout.gatewayConfigPath); }
    json parsed() const { return json::parse(text().toStdString()); }
};

} // namespace

TEST(PluginSwitches, KeepEverythingElseSortMembersAndWriteOwnerOnly) {
    // Members are out of name order at several levels, also inside an array, so a sort of the top
    // level alone would fail. "feishu" starts enabled with a member of its own; the other three
    // entries are absent.
    ConfigFile file(R"({
  "zeta": {"b": 1, "a": [3, {"y": 1, "x": 2}]},
  "plugins": {"extra": true, "entries": {"feishu": {"enabled": true, "note": "keep"}}},
  "gateway": {"port": 8789, "auth": {"token": "t", "mode": "token"}},
  "big": 12345678901234567890,
  "ratio": 0.1,
  "url": "http://a/b"
})");
    qvtest::StdoutCapture out;
    CLIInstaller::configureAllExtensions(file.layout);
    // Reading the capture also gives standard output back, so it comes before the checks, whose
    // failure messages then reach the real output.
    const QString log = out.text();

    const json document = file.parsed();
    // "feishu" is switched off but keeps its note, and the three absent entries are created.
    EXPECT_EQ(document["plugins"]["entries"], json::parse(R"({
        "feishu": {"enabled": false, "note": "keep"},
        "vantorix-lark": {"enabled": true},
        "weixin": {"enabled": false},
        "vantorix-weixin": {"enabled": true}})"));
    EXPECT_EQ(document["plugins"]["extra"], true);
    EXPECT_EQ(document["zeta"], json::parse(R"({"b": 1, "a": [3, {"y": 1, "x": 2}]})"));
    EXPECT_EQ(document["gateway"],
              json::parse(R"({"port": 8789, "auth": {"token": "t", "mode": "token"}})"));
    // The number is above the largest signed 64-bit value, 9223372036854775807, but fits an
    // unsigned one. A writer that passed it through a double would round it.
    EXPECT_EQ(document["big"].get<std::uint64_t>(), 12345678901234567890ull);
    EXPECT_EQ(document["ratio"].get<double>(), 0.1);
    EXPECT_EQ(document["url"], "http://a/b");
    EXPECT_TRUE(sortedEverywhere(ordered_json::parse(file.text().toStdString())));
    EXPECT_EQ(modeOf(file.layout.gatewayConfigPath), 0600u);

    EXPECT_TRUE(log.contains(
        QString::fromUtf8("[CLIInstaller] ✅ 插件配置: vantorix-lark 已启用，内置 feishu 已禁用\n"
                          "[CLIInstaller] ✅ 插件配置: vantorix-weixin 已启用，内置 weixin 已禁用\n"
                          "[CLIInstaller] ✅ 所有插件配置完成（共 2 个）\n")))
        << log.toStdString();
}

TEST(PluginSwitches, MissingOrWrongKindsBecomeObjects) {
    const json fourEntries = json::parse(R"({
        "feishu": {"enabled": false}, "vantorix-lark": {"enabled": true},
        "weixin": {"enabled": false}, "vantorix-weixin": {"enabled": true}})");
    // Four ways to lack a usable entry: no "plugins", a string in its place, an array for
    // "entries", and a boolean for one plugin. Each wrong value is replaced by an object, and all
    // four inputs end with the same entries.
    for (const char* text :
         {R"({"gateway": {}})", R"({"plugins": "off"})", R"({"plugins": {"entries": [1]}})",
          R"({"plugins": {"entries": {"weixin": true}}})"}) {
        ConfigFile file(text);
        CLIInstaller::configureAllExtensions(file.layout);
        EXPECT_EQ(file.parsed()["plugins"]["entries"], fourEntries) << text;
    }
}

TEST(PluginSwitches, UnreadableFilesAreLeftAsTheyAre) {
    // The first text is valid JSON but no object; the others fail to parse, for a comment, a
    // trailing comma, plain words and an empty file. All take the same path as an absent file,
    // down to the log line.
    for (const char* text : {"[1, 2, 3]", "{\"a\": 1, // note\n}", "{\"a\": 1,}", "not json", ""}) {
        ConfigFile file(text);
        const auto before = QFileInfo(file.layout.gatewayConfigPath).lastModified();
        qvtest::StdoutCapture out;
        CLIInstaller::configureAllExtensions(file.layout);
        EXPECT_TRUE(out.text().contains(
            QString::fromUtf8("[CLIInstaller] configureAllExtensions: vantorix.json 不存在，跳过")))
            << text;
        EXPECT_EQ(file.text(), QByteArray(text));
        // The content alone can't show that nothing was written, since a rewrite with the same
        // bytes would match; the time and the mode can.
        EXPECT_EQ(QFileInfo(file.layout.gatewayConfigPath).lastModified(), before);
        EXPECT_EQ(modeOf(file.layout.gatewayConfigPath), 0644u) << "not replaced";
    }
    qvtest::InstallHome home;
    const auto layout = home.layout({});
    CLIInstaller::configureAllExtensions(layout);
    EXPECT_FALSE(QFileInfo::exists(layout.gatewayConfigPath)) << "never created";
}

TEST(VantorixConfig, OrderedWriterKeepsFileOrderAndUnknownMembers) {
    ConfigFile file(
        R"({"z": 1, "gateway": {"x": [1], "auth": {"token": "old", "b": 2}}, "a": null})");
    const auto result =
        VantorixConfig::updateOrdered(file.layout.gatewayConfigPath, [](ordered_json& document) {
            // Both calls hand back references into the document, so the assignment below changes
            // the document itself. With `auto` in place of `auto&` it would change a copy, and the
            // old token would stay in the file.
            auto& auth =
                VantorixConfig::objectAt(VantorixConfig::objectAt(document, "gateway"), "auth");
            auth["token"] = "new";
        });
    EXPECT_EQ(result, VantorixConfig::UpdateResult::written);
    // Parsing and dumping removes the writer's white space but keeps its order: "z" still comes
    // before "a", and "token" before "b".
    EXPECT_EQ(ordered_json::parse(file.text().toStdString()).dump(),
              R"({"z":1,"gateway":{"x":[1],"auth":{"token":"new","b":2}},"a":null})");
    EXPECT_EQ(modeOf(file.layout.gatewayConfigPath), 0600u);
}
