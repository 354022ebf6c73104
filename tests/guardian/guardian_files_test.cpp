/*
 * Checks the files the guardian manager writes and the launchctl commands it gives when it is
 * installed, synced, started and stopped. The fixture tests prepare a main configuration or files
 * on disk, call the shared manager and read back the guardian's configuration, wrapper script and
 * launch agent. Commands and pauses are recorded and cleared just before a step, so an expected
 * list holds that step alone. Sync and start work on what an installation has left, and the tests
 * cover both with and without one. The last two tests need no fixture and cover reading a port
 * from a launch agent and ending the process that listens on a port.
 */
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "guardian_fixture.h"
#include "platform/Clock.h"
#include "platform/Settings.h"
#include "runtime/GatewayManager.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <sys/stat.h>

using nlohmann::json;
using qvtest::captureLog;
using qvtest::legacyPlistText;
using qv::GuardianManager;

namespace {

GuardianManager& guardian() {
    return GuardianManager::shared();
}

// Bad JSON gives a discarded value and no exception, so callers see it as something that is not an
// object.
json readJson(const QString& path) {
    return json::parse(qvtest::readFile(path).toStdString(), nullptr, false);
}

class GuardianFiles : public qvtest::GuardianTest {};

} // namespace

TEST_F(GuardianFiles, InstallBuildsTheConfigurationFromTheMainModelsAndAgents) {
    // Each part stands for one rule of the merge: the gateway token and the channels must stay
    // behind, the models are copied whole, and of the agents' settings the model is kept while
    // workspace and heartbeat are replaced.
    writeMainConfig(
        {{"gateway", {{"auth", {{"token", qv::Paths::mainToken().toStdString()}}}}},
         {"channels", {{"telegram", {{"botToken", "123:abc"}}}}},
         {"models", {{"providers", {{"p", {{"apiKey", "k1"}}}}}}},
         {"agents",
          {{"defaults", {{"model", "custom/a"}, {"workspace", "/elsewhere"}, {"heartbeat", 5}}},
           {"list",
            {{{"id", "main"}, {"workspace", "/main-ws"}},
             {{"id", "helper"}, {"workspace", "/helper-ws"}}}}}}});
    guardian().installGuardian();

    const json config = readJson(guardian().guardConfigPath);
    ASSERT_TRUE(config.is_object());
    const std::string workspace = guardian().guardWorkspaceDir.toStdString();
    EXPECT_EQ(config["gateway"],
              json({{"port", 8799},
                    {"mode", "local"},
                    {"bind", "loopback"},
                    {"auth",
                     {{"mode", "token"},
                      {"token", qv::InstallationTokens::guardToken().toStdString()}}}}));
    // The two gateways must not share a token, so the guardian's comes from its own entry and not
    // from the main configuration.
    EXPECT_NE(qv::InstallationTokens::guardToken(), qv::Paths::mainToken());
    EXPECT_EQ(config["models"], json({{"providers", {{"p", {{"apiKey", "k1"}}}}}}));
    // The main configuration has a Telegram bot, yet the guardian gets no channels, so the bot
    // token is not copied.
    EXPECT_EQ(config["channels"], json::object());
    EXPECT_EQ(config["plugins"], json({{"entries", json::object()}}));
    EXPECT_EQ(config["agents"]["defaults"]["model"], "custom/a");
    // The main defaults said "/elsewhere" and a heartbeat of 5; both give way to the guardian's
    // own values, while the model "custom/a" next to them is kept.
    EXPECT_EQ(config["agents"]["defaults"]["workspace"], workspace);
    EXPECT_EQ(config["agents"]["defaults"]["heartbeat"]["every"], "1m");
    EXPECT_EQ(config["agents"]["defaults"]["heartbeat"]["lightContext"], true);
    // Only the agent with the id "main" moves into the guardian's workspace; "helper" keeps the
    // folder it had.
    EXPECT_EQ(config["agents"]["list"], json({{{"id", "main"}, {"workspace", workspace}},
                                              {{"id", "helper"}, {"workspace", "/helper-ws"}}}));
    EXPECT_EQ(config["tools"],
              json({{"profile", "full"},
                    {"exec", {{"host", "gateway"}, {"security", "full"}, {"ask", "off"}}}}));
    // It holds the provider key: owner-only file in an owner-only folder, pretty and sorted.
    EXPECT_EQ(modeOf(guardian().guardConfigPath), 0600);
    EXPECT_EQ(modeOf(guardian().guardStateDir), 0700);
    // The parsed value is written out again and compared byte for byte. The JSON library keeps
    // object keys sorted, so this fixes the key order, the indent of two and the final line break.
    EXPECT_EQ(qvtest::readFile(guardian().guardConfigPath).toStdString(), config.dump(2) + "\n");

    // A second install keeps the file byte for byte, even after the main one changed.
    const QByteArray before = qvtest::readFile(guardian().guardConfigPath);
    // Installing again does not merge anew; later changes of the main configuration reach the
    // guardian through syncProviderConfig().
    writeMainConfig({{"models", {{"other", true}}}});
    const QString log = captureLog([] { guardian().installGuardian(); });
    EXPECT_TRUE(log.contains("[Guardian] 守护配置已存在，跳过写入")) << log.toStdString();
    EXPECT_EQ(qvtest::readFile(guardian().guardConfigPath), before);
    // The log of an installation must not show the guardian's token.
    EXPECT_FALSE(log.contains(qv::InstallationTokens::guardToken()));
}

TEST_F(GuardianFiles, FirstInstallWithoutMainConfigurationHasOnlyTheGuardiansDefaults) {
    guardian().installGuardian();
    const json config = readJson(guardian().guardConfigPath);
    EXPECT_EQ(config["models"], json::object());
    // One key under "agents" means that no agent list is made up when the main configuration has
    // none. The count of two for the defaults likewise fails if a model were invented.
    EXPECT_EQ(config["agents"].size(), 1u);
    EXPECT_EQ(config["agents"]["defaults"].size(), 2u);
    EXPECT_TRUE(config["agents"]["defaults"].contains("heartbeat"));
}

TEST_F(GuardianFiles, WrapperWorkspaceAndLaunchAgent) {
    QDir().mkpath(guardian().guardWorkspaceDir);
    // Two files stand in the workspace before the installation: one that is not part of the
    // template and must survive, and an old HEARTBEAT.md that must be replaced by the template's
    // text.
    qvtest::writeFile(guardian().guardWorkspaceDir + "/agent-notes.md", "kept");
    qvtest::writeFile(guardian().guardWorkspaceDir + "/HEARTBEAT.md", "old");
    guardian().installGuardian();

    EXPECT_EQ(qvtest::readFile(guardian().guardWorkspaceDir + "/agent-notes.md"), "kept");
    EXPECT_EQ(qvtest::readFile(guardian().guardWorkspaceDir + "/HEARTBEAT.md"),
              qvtest::readFile(templateDir() + "/HEARTBEAT.md"));
    EXPECT_TRUE(QFileInfo::exists(guardian().guardWorkspaceDir + "/repair-target.json"));

    const QString node = GuardianManager::bundledNodePath();
    const QString mjs =
        qv::Paths::home() + "/.vantorix-quorvane/lib/node_modules/vantorix/vantorix.mjs";
    // The whole script is compared, so a change to the wrapper has to be made here too. It matches
    // "gateway" anywhere in its arguments, goes on even when the stop fails, and ends with exec,
    // so the shell is replaced by Node.js and the process that launchd started is the gateway
    // itself. There is no line break at the end.
    const QString expected =
        "#!/bin/sh\n"
        "# Quorvane Guardian — vantorix CLI wrapper\n"
        "# 启动 gateway 前先停止旧实例，与主 gateway 保持相同模式\n"
        "NODE=\"" +
        node +
        "\"\n"
        "MJS=\"" +
        mjs +
        "\"\n"
        "\n"
        "# 只在启动 gateway 时做前置清理（gateway stop 让旧进程优雅退出）\n"
        "case \"$*\" in\n"
        "  *gateway*)\n"
        "    \"$NODE\" \"$MJS\" --profile quorvane-guard gateway stop 2>/dev/null || true\n"
        "    sleep 1\n"
        "    ;;\n"
        "esac\n"
        "\n"
        "exec \"$NODE\" \"$MJS\" --profile quorvane-guard \"$@\"";
    EXPECT_EQ(QString::fromUtf8(qvtest::readFile(guardian().guardCliPath)), expected);
    // The launch agent names this file as its program, so it has to be executable.
    EXPECT_EQ(modeOf(guardian().guardCliPath), 0755);

    // Read back with the manager's own parser, which has its table of cases further down.
    EXPECT_EQ(GuardianManager::readLaunchAgentPort(guardian().guardPlistPath), 8799);
    const QString plist = QString::fromUtf8(qvtest::readFile(guardian().guardPlistPath));
    EXPECT_EQ(plist, guardian().guardianPlistContent());
    // The order matters: the wrapper comes first and "gateway" right after it, so a start by
    // launchd takes the script's branch that stops an older instance.
    EXPECT_TRUE(plist.contains("<string>" + guardian().guardCliPath +
                               "</string>\n        <string>gateway</string>\n        "
                               "<string>--port</string>\n        <string>8799</string>\n        "
                               "<string>--allow-unconfigured</string>\n    </array>"));
    // launchd leaves at least this many seconds between two starts, which slows down a gateway
    // that keeps failing.
    EXPECT_TRUE(plist.contains(
        "<key>ThrottleInterval</key>\n    <integer>10</integer>\n</dict>\n</plist>"));
    EXPECT_TRUE(plist.endsWith("</plist>"));
    // Installing loads nothing.
    EXPECT_TRUE(launchctlCalls().isEmpty()) << launchctlCalls().join(" | ").toStdString();
}

TEST_F(GuardianFiles, WrapperRunsStopFirstOnlyForGatewayCommands) {
    // A fake runtime that records its arguments stands in for Node.js and the entry module.
    guardian().writeWrapperScript();
    QString text = QString::fromUtf8(qvtest::readFile(guardian().guardCliPath));
    const QString recorder = bundleDir() + "/record.sh";
    // Adds one line with all its arguments for each run, so the file shows both the calls and
    // their order.
    qvtest::writeFile(recorder, "#!/bin/sh\necho \"$*\" >> '" + bundleDir().toUtf8() + "/runs'\n");
    ::chmod(QFile::encodeName(recorder).constData(), 0755);
    // Only the two assignments are swapped, each up to the last quote on its line, so the branch
    // under test stays as it was generated.
    text.replace(QRegularExpression("NODE=\"[^\n]*\""), "NODE=\"" + recorder + "\"");
    text.replace(QRegularExpression("MJS=\"[^\n]*\""), "MJS=\"entry.mjs\"");
    qvtest::writeFile(bundleDir() + "/wrapper", text.toUtf8());
    // Each run is waited for, so the lines of the second one come after those of the first. The
    // copy is handed to /bin/sh and needs no execute permission.
    for (const QStringList& args :
         {QStringList{"gateway", "--port", "8799", "--allow-unconfigured"},
          QStringList{"--version"}})
        QProcess::execute("/bin/sh", QStringList{bundleDir() + "/wrapper"} + args);
    // Two runs of the wrapper give three lines: the gateway command is recorded as a stop and then
    // as itself, "--version" just once. The stop goes straight to the runtime and not through the
    // wrapper, so it does not set off another stop.
    EXPECT_EQ(
        QString::fromUtf8(qvtest::readFile(bundleDir() + "/runs")).split('\n', Qt::SkipEmptyParts),
        (QStringList{"entry.mjs --profile quorvane-guard gateway stop",
                     "entry.mjs --profile quorvane-guard gateway --port 8799 --allow-unconfigured",
                     "entry.mjs --profile quorvane-guard --version"}));
}

TEST_F(GuardianFiles, ProviderSyncWritesAndRestartsOnlyOnChange) {
    writeMainConfig({{"models", {{"providers", {{"p", {{"apiKey", "k1"}}}}}}},
                     {"agents", {{"defaults", {{"model", "m1"}}}}}});
    guardian().installGuardian();
    clearLaunchctlCalls();
    // A restart is a stop followed by a start: the stop unloads once, and the start unloads again
    // before it loads. That is why the same unload stands here twice.
    const QStringList restart = {"unload " + guardian().guardPlistPath,
                                 "unload " + guardian().guardPlistPath,
                                 "load -w " + guardian().guardPlistPath};

    // Nothing new: no write, no restart.
    const QByteArray unchanged = qvtest::readFile(guardian().guardConfigPath);
    guardian().syncProviderConfig();
    EXPECT_TRUE(launchctlCalls().isEmpty());
    EXPECT_EQ(qvtest::readFile(guardian().guardConfigPath), unchanged);

    // A new key after a sign-in: copied, guardian restarted.
    writeMainConfig({{"models", {{"providers", {{"p", {{"apiKey", "k2"}}}}}}},
                     {"agents", {{"defaults", {{"model", "m1"}}}}}});
    guardian().syncProviderConfig();
    EXPECT_EQ(readJson(guardian().guardConfigPath)["models"]["providers"]["p"]["apiKey"], "k2");
    EXPECT_EQ(launchctlCalls(), restart);
    // Writing the file again must not widen its permissions, since it now holds the new provider
    // key.
    EXPECT_EQ(modeOf(guardian().guardConfigPath), 0600);

    // Main without "models" but with another default model: the agents' choice still syncs;
    // a key the main defaults lack keeps the guardian's value.
    clearLaunchctlCalls();
    // The model goes from "m1" to "m2" while "models" is missing from the main file. A missing
    // section does not erase the guardian's copy, so the key "k2" from the step before is still
    // there.
    writeMainConfig({{"agents", {{"defaults", {{"model", "m2"}}}}}});
    guardian().syncProviderConfig();
    json config = readJson(guardian().guardConfigPath);
    EXPECT_EQ(config["agents"]["defaults"]["model"], "m2");
    EXPECT_EQ(config["models"]["providers"]["p"]["apiKey"], "k2");
    EXPECT_TRUE(config["agents"]["defaults"].contains("heartbeat"));
    EXPECT_EQ(launchctlCalls(), restart);

    clearLaunchctlCalls();
    // The main file now has no model, so the guardian stays on "m2". The workspace "/x" is not
    // taken over, which leaves nothing changed and so calls for no restart.
    writeMainConfig({{"agents", {{"defaults", {{"workspace", "/x"}}}}}});
    guardian().syncProviderConfig();
    EXPECT_EQ(readJson(guardian().guardConfigPath)["agents"]["defaults"]["model"], "m2");
    EXPECT_TRUE(launchctlCalls().isEmpty());

    // Unreadable configurations: logged, nothing written, nothing restarted.
    for (const QByteArray& bad : {QByteArray("null"), QByteArray("[]"), QByteArray("{oops")}) {
        // "null" and "[]" are valid JSON but not objects, and "{oops" does not parse; all three
        // count as unreadable. The file stays as it is, even though the main configuration has
        // something new to copy.
        qvtest::writeFile(guardian().guardConfigPath, bad);
        writeMainConfig({{"models", {{"new", 1}}}});
        const QString log = captureLog([] { guardian().syncProviderConfig(); });
        EXPECT_TRUE(log.contains("守护配置解析失败")) << bad.toStdString();
        EXPECT_EQ(qvtest::readFile(guardian().guardConfigPath), bad);
    }
    // A missing file is told apart from an unreadable one and has its own log line. Nothing has
    // been cleared since the workspace step, so the last check covers all the failing cases
    // together.
    QFile::remove(guardian().guardConfigPath);
    EXPECT_TRUE(
        captureLog([] { guardian().syncProviderConfig(); }).contains("守护配置不存在，跳过"));
    EXPECT_TRUE(launchctlCalls().isEmpty());
}

TEST_F(GuardianFiles, StartAndStopSequences) {
    // Start and stop end whatever listens on the guardian's port.
    if (qv::GatewayManager::anyListenerOn(GuardianManager::guardPort))
        GTEST_SKIP() << "port 8799 is taken by another process";
    // Without a launch agent the start runs nothing at all.
    const QString missing = captureLog([] { guardian().startGuardian(); });
    EXPECT_TRUE(missing.contains("[Guardian] ❌ plist 不存在，请先调用 installGuardian()"));
    EXPECT_TRUE(launchctlCalls().isEmpty());

    guardian().installGuardian();
    // The tokens file was drawn anew since: the next start puts the current token back.
    json config = readJson(guardian().guardConfigPath);
    // Puts a token in the file that differs from the guardian's current one, as if the file were
    // left from before the tokens changed.
    config["gateway"]["auth"]["token"] = std::string(48, 'f');
    qvtest::writeFile(guardian().guardConfigPath, QByteArray::fromStdString(config.dump(2)));
    clearLaunchctlCalls();
    clearPauses();
    const QString started = captureLog([] { guardian().startGuardian(); });
    // The agent is unloaded before it is loaded, so one that is still registered does not stand in
    // the way of the new start.
    EXPECT_EQ(launchctlCalls(), (QStringList{"unload " + guardian().guardPlistPath,
                                             "load -w " + guardian().guardPlistPath}));
    // The 2.0 belongs to the part that a stop also goes through, as the cases below show; the 0.5
    // appears only when starting.
    EXPECT_EQ(pauses(), (std::vector<double>{2.0, 0.5}));
    EXPECT_TRUE(started.endsWith("[Guardian] ✅ 守护实例已启动\n")) << started.toStdString();
    EXPECT_EQ(readJson(guardian().guardConfigPath)["gateway"]["auth"]["token"],
              qv::InstallationTokens::guardToken().toStdString());
    EXPECT_EQ(modeOf(guardian().guardConfigPath), 0600);

    // Stop; an older agent for the same profile naming 8799 is unloaded and deleted, one
    // naming another port is left alone.
    struct Case {
        QByteArray legacy;
        // Whether the older agent must be unloaded and deleted. That depends on the port it names,
        // 8799 or 8789, and not on the file being there.
        bool removed;
    };
    const std::vector<Case> cases = {
        {legacyPlist("<key>EnvironmentVariables</key><dict><key>VANTORIX_GATEWAY_PORT</key>"
                     "<string>8799</string></dict>"),
         true},
        {legacyPlist("<key>ProgramArguments</key><array><string>x</string><string>--port</string>"
                     "<string>8789</string></array>"),
         false},
        {QByteArray(), false},
    };
    for (const Case& c : cases) {
        // Clears what the case before may have left: the agent on 8789 is kept by the stop and
        // would otherwise still be there in the case without one.
        QFile::remove(guardian().legacyGuardPlistPath);
        if (!c.legacy.isEmpty())
            qvtest::writeFile(guardian().legacyGuardPlistPath, c.legacy);
        clearLaunchctlCalls();
        clearPauses();
        const QString stopped = captureLog([] { guardian().stopGuardian(); });
        // The guardian's own agent is unloaded first and the older one after it.
        QStringList expected = {"unload " + guardian().guardPlistPath};
        if (c.removed)
            expected << "unload " + guardian().legacyGuardPlistPath;
        EXPECT_EQ(launchctlCalls(), expected);
        // One pause in all three cases, so an older agent does not make the stop wait longer.
        EXPECT_EQ(pauses(), std::vector<double>{2.0});
        // The file is left only in the second case, 8789: in the first it was deleted, and in the
        // third it never existed.
        EXPECT_EQ(QFileInfo::exists(guardian().legacyGuardPlistPath),
                  !c.legacy.isEmpty() && !c.removed);
        EXPECT_TRUE(stopped.contains("[Guardian] 守护实例已停止（端口 8799 已释放）"));
    }
}

TEST(GuardianLaunchAgentPort, Table) {
    qvtest::TempDirFile file;
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<qint64> port;
    };
    // A number in the environment entry is used; one that is not a number, "abc", falls back to
    // the arguments. There a "--port" without a usable number is passed over for a later one, so
    // "x" and then 8799 gives 8799. "+12" is read as 12, but " 1" is refused because blanks are
    // not trimmed. The 20 digits of the large value go beyond a signed 64-bit number, which holds
    // at most 19, so no port is found.
    const std::vector<Case> cases = {
        {"environment",
         "<key>EnvironmentVariables</key><dict><key>VANTORIX_GATEWAY_PORT</key><string>8799</"
         "string></dict>",
         8799},
        {"signed",
         "<key>EnvironmentVariables</key><dict><key>VANTORIX_GATEWAY_PORT</key><string>+12</"
         "string></dict>",
         12},
        {"second --port",
         "<key>ProgramArguments</key><array><string>--port</string><string>x</string>"
         "<string>--port</string><string>8799</string></array>",
         8799},
        {"environment not a number",
         "<key>EnvironmentVariables</key><dict><key>VANTORIX_GATEWAY_PORT</key><string>abc</"
         "string></dict>"
         "<key>ProgramArguments</key><array><string>--port</string><string>8799</string></array>",
         8799},
        {"--port last", "<key>ProgramArguments</key><array><string>--port</string></array>",
         std::nullopt},
        {"blank around",
         "<key>ProgramArguments</key><array><string>--port</string><string> 1</string></array>",
         std::nullopt},
        {"too large",
         "<key>ProgramArguments</key><array><string>--port</string><string>99999999999999999999</"
         "string></array>",
         std::nullopt},
        {"no port", "<key>Label</key><string>x</string>", std::nullopt},
    };
    for (const Case& c : cases) {
        file.write(legacyPlistText(c.body));
        EXPECT_EQ(GuardianManager::readLaunchAgentPort(file.path()), c.port) << c.name;
    }
    // Empty text, text that is not XML, a list where the dictionary belongs and a long run of
    // opening brackets must all end as "no port", without a crash.
    for (const QByteArray& broken :
         {QByteArray(), QByteArray("not xml"), QByteArray("<plist><array/></plist>"),
          QByteArray("<plist>") + QByteArray(5000, '<') + "array>"}) {
        file.write(broken);
        EXPECT_EQ(GuardianManager::readLaunchAgentPort(file.path()), std::nullopt);
    }
    EXPECT_EQ(GuardianManager::readLaunchAgentPort("/nonexistent/agent.plist"), std::nullopt);
}

TEST(GuardianPortCleanup, KillsTheListenerNeverAClient) {
    const QString node = QStandardPaths::findExecutable("node");
    ASSERT_FALSE(node.isEmpty());
    QProcess listener;
    // Listens on a port the system picks and prints it once it is listening, so the line read
    // below is both the number and the sign that clients may connect.
    listener.start(node, {"-e", "const s=require('net').createServer(c=>{}).listen(0,'127.0.0.1',"
                                "()=>console.log(s.address().port));"});
    ASSERT_TRUE(listener.waitForReadyRead(10000));
    const int port = listener.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);
    QProcess client;
    // "ok" is printed once the connection stands, so the client is really on the port when the
    // cleanup runs. The timer keeps Node.js from ending by itself when that connection closes.
    client.start(node,
                 {"-e", QString("require('net').connect(%1,'127.0.0.1',()=>console.log('ok'));"
                                "setInterval(()=>{},1000)")
                            .arg(port)});
    ASSERT_TRUE(client.waitForReadyRead(10000));
    const qint64 clientPid = client.processId();
    QTcpSocket self;
    // The test process is a client of the port as well, so a cleanup that ended everything
    // connected to it would end the test run itself.
    self.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    ASSERT_TRUE(self.waitForConnected(5000));

    GuardianManager::killProcessesOnPort(port);
    EXPECT_TRUE(listener.waitForFinished(5000));
    // Signal 0 is not delivered; the call just reports whether the process id can be signalled.
    EXPECT_EQ(::kill(static_cast<pid_t>(clientPid), 0), 0) << "the client lives";
    // The cleanup leaves the client running on purpose, so the test has to end it itself.
    client.kill();
    client.waitForFinished();
}
