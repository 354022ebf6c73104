/*
 * The configuration step runs a script and takes a login address from its output. The tests cover
 * the parser alone, then the arguments and environment the script receives, and then what failures
 * do in each mode. The second argument of `initConfig` is true for a first run and false for an
 * update, and the result holds a `loginUrl` and an optional `error`. A last test uses the bundled
 * script to see that a configuration set aside is named in the log.
 */
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <string_view>

using qv::CLIInstaller;
using qvtest::FakeResources;

namespace {

// The gateway root, expected whenever the step counts as done but gave no usable address.
const QUrl kFallback("http://127.0.0.1:8789");

} // namespace

TEST(InitConfig, OutputTable) {
    struct Case {
        const char* name;
        int exitCode;
        QByteArray output;
        // Empty when the output must be refused; the parser gives no reason, and the caller falls
        // back.
        std::optional<QUrl> url;
    };
    // The output has to be one JSON object whose members are all text, with a non-empty "loginUrl"
    // and an exit status of 0. White space around it is fine. A single number member refuses the
    // whole object although its address is good, and so does a progress line before it.
    const Case cases[] = {
        {"object and one more text member", 0,
         R"({"loginUrl":"http://127.0.0.1:8789/login","mode":"first-run"})"
         "\n",
         QUrl("http://127.0.0.1:8789/login")},
        {"white space around", 0, "  \n{\"loginUrl\":\"https://example.test/x\"}\n\n",
         QUrl("https://example.test/x")},
        {"a member that is a number", 0, R"({"loginUrl":"http://a.test/","n":1})", std::nullopt},
        {"progress line before", 0, "working...\n{\"loginUrl\":\"http://a.test/\"}", std::nullopt},
        {"exit status 1", 1, R"({"loginUrl":"http://a.test/"})", std::nullopt},
        {"empty loginUrl", 0, R"({"loginUrl":""})", std::nullopt},
        {"no loginUrl", 0, R"({"url":"http://a.test/"})", std::nullopt},
        {"array", 0, R"(["http://a.test/"])", std::nullopt},
        {"not UTF-8", 0, "{\"loginUrl\":\"http://a.test/\xff\"}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CLIInstaller::parseInitConfigOutput(c.exitCode, c.output), c.url) << c.name;
}

TEST(InitConfig, ModesDifferOnlyInTheLastArgumentAndSeeTwoVariables) {
    FakeResources resources;
    // Each run appends one line, so both calls can be compared after the second has ended.
    resources.withNode().withScript("init-config.js", R"(
const fs = require('fs');
fs.appendFileSync(process.env.HOME + '/calls.jsonl',
                  JSON.stringify({args: process.argv.slice(1), env: process.env}) + '\n');
console.log(JSON.stringify({loginUrl: 'http://127.0.0.1:8789/#welcome'}));
)");
    qvtest::InstallHome home;
    const auto layout = home.layout(resources.path());
    const auto first = CLIInstaller::initConfig(layout, true, 60);
    const auto update = CLIInstaller::initConfig(layout, false, 60);
    EXPECT_EQ(first.loginUrl, QUrl("http://127.0.0.1:8789/#welcome"));
    EXPECT_FALSE(first.error);
    EXPECT_EQ(update.loginUrl, first.loginUrl);

    // The last line ends with a newline too; without `trimmed` the split would give a third, empty
    // element.
    const auto lines = qvtest::readFile(home.dir.path() + "/calls.jsonl").trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const auto a = QJsonDocument::fromJson(lines[0]).object();
    const auto b = QJsonDocument::fromJson(lines[1]).object();
    // The order is the script's interface, as it reads its arguments by position. The port goes as
    // text, and the mode comes last, so that the update list differs in one element.
    const QStringList expected{resources.path() + "/init-config.js",
                               layout.stateDir,
                               "8789",
                               "quorvane",
                               layout.cliPath,
                               resources.path(),
                               "--mode",
                               "first-run"};
    EXPECT_EQ(a["args"].toVariant().toStringList(), expected);
    QStringList updateArgs = expected;
    updateArgs.last() = "update";
    EXPECT_EQ(b["args"].toVariant().toStringList(), updateArgs);
    // `keys()` is sorted and complete, so a third variable would fail here.
    EXPECT_EQ(a["env"].toObject().keys(), (QStringList{"HOME", "PATH"}));
    EXPECT_EQ(a["env"].toObject()["PATH"].toString(), "/usr/bin:/bin:/usr/sbin:/sbin");
}

// A first run without a working configuration cannot succeed, so it fails with the script's
// own words; an update keeps what exists and falls back to the gateway root.
TEST(InitConfig, FailuresFailAFirstRunAndFallBackOnUpdate) {
    struct Case {
        const char* name;
        QByteArray script; // empty: no script at all
        QString errorContains;
    };
    // The script exits with an error, exceeds its limit, or isn't there. The first text joins the
    // exit status with what the script wrote to standard error.
    const Case cases[] = {
        {"exit status 1", "process.stderr.write('init-config: disk full\\n'); process.exit(1);",
         "init-config.js exited with status 1: init-config: disk full"},
        {"hung", "setInterval(() => {}, 1000);", "did not finish within 1 s"},
        {"missing script", {}, "init-config.js is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResources resources;
        resources.withNode();
        if (!c.script.isEmpty())
            resources.withScript("init-config.js", c.script);
        qvtest::InstallHome home;
        const auto layout = home.layout(resources.path());
        // Only the hung script meets the 1-s limit; the others get room for a slow Node.js start.
        const double limit = std::string_view(c.name) == "hung" ? 1 : 60;
        // The same layout serves both modes, so the mode alone decides between an error and the
        // fallback. The hung script is started twice and uses up its limit each time.
        const auto first = CLIInstaller::initConfig(layout, true, limit);
        ASSERT_TRUE(first.error);
        EXPECT_TRUE(first.error->contains(c.errorContains)) << first.error->toStdString();
        const auto update = CLIInstaller::initConfig(layout, false, limit);
        EXPECT_FALSE(update.error);
        EXPECT_EQ(update.loginUrl, kFallback);
    }

    // Unusable output after success is no failure: the configuration was written.
    FakeResources resources;
    // The script exits with 0 but prints a plain word, so the parser refuses the output. Even a
    // first run then reports no error.
    resources.withNode().withScript("init-config.js", "console.log('done');");
    qvtest::InstallHome home;
    const auto result = CLIInstaller::initConfig(home.layout(resources.path()), true, 60);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.loginUrl, kFallback);
}

// The script keeps a corrupt configuration aside and writes defaults; the user's old settings
// then live only in that copy, so the log names it.
TEST(InitConfig, ACorruptConfigurationKeptAsideIsLogged) {
    FakeResources resources;
    resources.withNode().withBundled("init-config.js");
    qvtest::InstallHome home;
    const auto layout = home.layout(resources.path());
    // Cut off after a comma, so it can't be parsed. The same bytes have to turn up in the copy.
    qvtest::writeFile(layout.gatewayConfigPath, "{\"gateway\": {\"port\": 8789,");

    qvtest::StdoutCapture out;
    const auto result = CLIInstaller::initConfig(layout, false, 60);
    const QString log = out.text();

    EXPECT_FALSE(result.error);
    // The end of the copy's name isn't fixed, so it is found by pattern; there must be exactly
    // one.
    const QStringList kept =
        QDir(layout.stateDir).entryList({"vantorix.json.corrupt-*"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(qvtest::readFile(layout.stateDir + "/" + kept[0]), "{\"gateway\": {\"port\": 8789,");
    // The path is escaped because its dots would match any character. The multiline option lets
    // `^` and `$` match at each line, so the path has to end a line that begins with the
    // installer's tag.
    EXPECT_TRUE(log.contains(
        QRegularExpression("^\\[CLIInstaller\\] .*" +
                               QRegularExpression::escape(layout.stateDir + "/" + kept[0]) + "$",
                           QRegularExpression::MultilineOption)))
        << log.toStdString();
}
