/*
 * Runs the installer in private home folders and checks what it publishes, which hooks it calls
 * and what it leaves on disk, for runs that succeed, fail, hang or end with a silent gateway.
 * HookLog supplies the hooks and keeps their calls, while Published keeps the step texts and
 * progress values in order. The later tests call the installer's static functions directly, for
 * the gateway check, the update marker and the stopping of an old gateway, partly against real
 * child processes and ports. Where pauses matter, a PauseRecorder shortens them and lets the test
 * compare their lengths.
 */
#include "app/L10n.h"
#include "install_fixture.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using qv::CLIInstaller;
using qv::L10n;

namespace {

// Masks off the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
// with st_mode 0100755 gives 0755. The struct is zeroed first, so a failed stat gives 0, which
// matches none of the expected modes.
mode_t modeOf(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

// Records what the installer asks of the app's other components, and on which thread.
struct HookLog {
    // Hook names in the order they were called; where the thread matters, the entry ends in @main
    // or @worker.
    QStringList calls;
    std::optional<QString> gatewayFailure; // what the gateway check answers
    // Stays empty unless the update is reported, so a test can tell no report from a report with
    // an empty version.
    std::optional<QString> updatedVersion;
    bool finishedWhenReported = false;

    // The launch agent is the real one, written under the layout's home.
    qv::InstallHooks hooks(const CLIInstaller* const* installer, const qv::RuntimeLayout& layout) {
        // The hooks are needed to construct the installer, yet one of them reads it, hence the
        // pointer to a pointer: the caller fills it in after construction and before the run. The
        // lambdas also hold this HookLog, which therefore has to outlive the run.
        qv::InstallHooks h;
        h.stopOldGateway = [this] { calls << "stop"; };
        h.installLaunchAgent = [this, layout] {
            calls << (qv::dispatch::isMainThread() ? "agent@main" : "agent@worker");
            // The result is handed back to the installer, which is how a plist that cannot be
            // written fails the autostart step.
            return qv::GatewayManager::installLaunchAgent(layout);
        };
        h.installGuardian = [this] { calls << "guardian"; };
        h.restartGateway = [this] {
            calls << (qv::dispatch::isMainThread() ? "restart@main" : "restart@worker");
        };
        h.reportUpdateComplete = [this, installer](const QString& version) {
            updatedVersion = version;
            // Read at the moment of the report, because a look after the run could not show that
            // isFinished was set first.
            finishedWhenReported = (*installer)->isFinished.get();
        };
        // An empty result means the gateway answered; a text is the reason it did not.
        h.gatewayFailure = [this] {
            calls << (qv::dispatch::isMainThread() ? "gateway@main" : "gateway@worker");
            return gatewayFailure;
        };
        return h;
    }
};

// Every published change after subscription, as "text" or a progress value. (Handlers are
// copied on delivery, so their state lives here.)
struct Published {
    QStringList events;
    int texts = 0;
    int values = 0;
    // The counters drop the first delivery of each value, which is the one present at subscription
    // and not a change. The handlers point back at this object, so it must stay where it is while
    // the installer publishes.
    explicit Published(CLIInstaller& installer) {
        installer.stepMessage.subscribe([this](const QString& text) {
            if (texts++ > 0)
                events << "text:" + text;
        });
        installer.progress.subscribe([this](double value) {
            if (values++ > 0)
                events << "progress:" + QString::number(value);
        });
    }
};

// Text and progress alternate in the list, so comparing it with the recorded events also fixes the
// order within a step: first the text, then the number. Both sides format numbers with
// QString::number, so 1.0 is "progress:1" in each.
QStringList expectedSteps() {
    const std::pair<QString, double> steps[] = {
        {L10n::tr("install.step.preparing"), 0.03},
        {L10n::tr("install.step.mkdir"), 0.05},
        {L10n::tr("install.step.extracting"), 0.15},
        {QString::fromUtf8("正在安装插件..."), 0.78},
        {QString::fromUtf8("正在安装 Skills..."), 0.79},
        {L10n::tr("install.step.config_cli"), 0.8},
        {L10n::tr("install.step.config_file"), 0.82},
        {QString::fromUtf8("正在配置插件..."), 0.88},
        {L10n::tr("install.step.autostart"), 0.9},
        {QString::fromUtf8("正在安装守护服务..."), 0.93},
        {L10n::tr("install.step.restart"), 0.95},
        {L10n::tr("install.step.finished"), 1.0},
    };
    QStringList events;
    for (const auto& [text, value] : steps)
        events << "text:" + text << "progress:" + QString::number(value);
    return events;
}

} // namespace

TEST(InstallerSequence, SuccessfulRunPublishesEveryStepAndLeavesAWorkingInstall) {
    qvtest::InstallHome home;
    const auto layout = home.layout(qvtest::bundleResources(), "1.0.0");
    // The run has to drop the newline, report "1.2.3" as the updated version and delete the file.
    qvtest::writeFile(layout.updateMarkerPath, "1.2.3\n");
    HookLog log;
    const CLIInstaller* self = nullptr;
    CLIInstaller installer(layout, log.hooks(&self, layout));
    self = &installer;
    Published published(installer);
    std::optional<QUrl> urlWhenFinished;
    // The URL is read inside the handler to show that it is already set when isFinished turns
    // true. A window that reacts to isFinished can then read it at once.
    installer.isFinished.subscribe([&](bool finished) {
        if (finished)
            urlWhenFinished = installer.loginUrl.get();
    });

    qvtest::runInstall(installer);

    EXPECT_FALSE(installer.errorMessage.get()) << installer.errorMessage.get()->toStdString();
    EXPECT_EQ(published.events, expectedSteps());
    EXPECT_TRUE(installer.isFinished.get());
    EXPECT_EQ(urlWhenFinished, QUrl("http://127.0.0.1:8789/"));
    // Fixes the order and the threads together. The gateway check may wait for an answer, so it
    // has to run on a worker, while the agent and the restart are called on the main thread.
    EXPECT_EQ(log.calls,
              (QStringList{"stop", "agent@main", "guardian", "restart@main", "gateway@worker"}));
    EXPECT_EQ(log.updatedVersion, QString("1.2.3"));
    EXPECT_TRUE(log.finishedWhenReported);
    EXPECT_FALSE(QFileInfo::exists(layout.updateMarkerPath));

    // What the run left behind.
    EXPECT_FALSE(CLIInstaller::needsInstall(layout));
    // The stamp is the bare app version given to the layout, without a newline.
    EXPECT_EQ(qvtest::readFile(layout.versionStampPath), "1.0.0");
    EXPECT_EQ(modeOf(layout.cliPath), 0755u);
    EXPECT_EQ(modeOf(layout.gatewayConfigPath), 0600u);
    EXPECT_EQ(qvtest::readFile(layout.launchAgentPlistPath),
              qv::GatewayManager::launchAgentPlistText(layout).toUtf8());
    const auto config =
        nlohmann::json::parse(qvtest::readFile(layout.gatewayConfigPath).toStdString());
    // The plugins come in pairs: the vantorix- entry is switched on and the one with the plain
    // name off, so both halves are checked.
    EXPECT_EQ(config["plugins"]["entries"]["vantorix-lark"]["enabled"], true);
    EXPECT_EQ(config["plugins"]["entries"]["feishu"]["enabled"], false);
    EXPECT_EQ(config["plugins"]["entries"]["vantorix-weixin"]["enabled"], true);
    EXPECT_EQ(config["plugins"]["entries"]["weixin"]["enabled"], false);
    EXPECT_TRUE(QFileInfo(layout.extensionsDir + "/vantorix-lark").isDir());
    EXPECT_TRUE(QFileInfo(layout.extensionsDir + "/vantorix-weixin").isDir());
    // Compared with the bundle's own folders and not with a fixed list, so a skill added to the
    // bundle needs no change here. Both lists come in QDir's default order by name.
    EXPECT_EQ(QDir(layout.skillsDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QDir(qvtest::bundleResources() + "/workspace-templates/skills")
                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot));

    // The wrapper runs the installed runtime.
    QProcess cli;
    // Actually starting the wrapper shows more than its mode does: exit status 0 needs the
    // installed Node.js and runtime to be found through it.
    cli.start(layout.cliPath, {"--version"});
    ASSERT_TRUE(cli.waitForFinished(30000));
    EXPECT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
}

TEST(InstallerSequence, AFailedRunKeepsTheFailedStepsValues) {
    qvtest::PauseRecorder pauses;
    // One way to make a step fail, with the state the run must stop in. prepareResources runs
    // first, because the layout needs the folder it returns; prepareHome then puts an obstacle in
    // the home, and an empty function means there is none.
    struct Case {
        const char* name;
        std::function<QString(qvtest::FakeResources&)>
            prepareResources; // returns the resources dir
        std::function<void(const qv::RuntimeLayout&)> prepareHome;
        double progress;
        QString stepMessage;
        std::function<void(const QString& error)> checkError;
        QStringList hookCalls;
    };
    // The cases follow the order of the steps, and hookCalls shows how far each run came: only the
    // last one gets as far as the launch agent, and none reaches the guardian or the restart.
    const Case cases[] = {
        {"folders cannot be made",
         [](qvtest::FakeResources&) { return qvtest::bundleResources(); },
         [](const qv::RuntimeLayout& l) { qvtest::writeFile(l.installDir, "a file"); },
         0.05,
         L10n::tr("install.step.mkdir"),
         [](const QString& error) {
             // Filling the template with an empty text leaves its fixed opening words, so the
             // check works in whichever language is active. It relies on the placeholder standing
             // at the end of the template.
             EXPECT_TRUE(error.startsWith(L10n::fill(L10n::tr("install.error"), {""})));
             // A regular file stands where the install folder belongs, so a folder cannot be made
             // below it and the system's own reason must reach the message.
             EXPECT_TRUE(error.contains("Not a directory")) << error.toStdString();
         },
         {"stop"}},
        {"no runtime archive",
         [](qvtest::FakeResources& r) {
             // Node.js and the unpacking script are present, so the archive is the only thing the
             // extracting step can miss.
             r.withNode().withBundled("extract-bundle.js");
             return r.path();
         },
         {},
         0.15,
         L10n::tr("install.step.extracting"),
         [](const QString& error) {
             EXPECT_EQ(error,
                       L10n::format("install.error", L10n::tr("install.err.bundle_not_found")));
         },
         {"stop"}},
        {"configuration script fails",
         [](qvtest::FakeResources& r) {
             // The real archive is needed here: unpacking has to succeed for the run to get as far
             // as the configuration script.
             const QString archive =
                 "vantorix-bundle-" + qv::RuntimeLayout::current().architecture + ".tar.gz";
             r.withNode()
                 .withBundled("extract-bundle.js")
                 .withBundled(archive)
                 .withScript("init-config.js",
                             "process.stderr.write('init-config: cannot write'); process.exit(1);");
             return r.path();
         },
         {},
         0.82,
         L10n::tr("install.step.config_file"),
         [](const QString& error) {
             // The message joins the script's name, its exit status and what it wrote to standard
             // error.
             EXPECT_EQ(
                 error,
                 L10n::format("install.error",
                              "init-config.js exited with status 1: init-config: cannot write"));
         },
         {"stop"}},
        // Without its agent the gateway would never start, and a stamped version would keep
        // every later start from installing again.
        {"launch agent cannot be written",
         [](qvtest::FakeResources& r) {
             r.withNode()
                 .withBundled("extract-bundle.js")
                 .withBundled("init-config.js")
                 .withBundled("vantorix-bundle-" + qv::RuntimeLayout::current().architecture +
                              ".tar.gz");
             return r.path();
         },
         [](const qv::RuntimeLayout& l) {
             // A file takes the place of the folder that should hold the plist, so the plist
             // cannot be written although every earlier step succeeds.
             qvtest::writeFile(QFileInfo(l.launchAgentPlistPath).path(), "a file");
         },
         0.9,
         L10n::tr("install.step.autostart"),
         [](const QString& error) {
             EXPECT_TRUE(error.startsWith(L10n::fill(L10n::tr("install.error"), {""})));
             EXPECT_TRUE(error.contains("Library/LaunchAgents")) << error.toStdString();
         },
         {"stop", "agent@main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::FakeResources resources;
        qvtest::InstallHome home;
        const auto layout = home.layout(c.prepareResources(resources));
        if (c.prepareHome)
            c.prepareHome(layout);
        // Written for every case, so the checks below can show that a failed run removes the
        // marker and still reports no update.
        qvtest::writeFile(layout.updateMarkerPath, "1.2.3\n");
        HookLog log;
        const CLIInstaller* self = nullptr;
        CLIInstaller installer(layout, log.hooks(&self, layout));
        self = &installer;
        // Set beforehand because an untouched URL could not otherwise be told from one that the
        // failed run had cleared.
        installer.loginUrl.set(QUrl("http://kept.test/"));
        qvtest::LogLines lines;

        qvtest::runInstall(installer);

        // The reason the window shows is in the log too, with the step it ended.
        const QString prefix = "[CLIInstaller] 安装失败（" + c.stepMessage + "）: ";
        // The prefix includes the step's text, so a reason logged under another step, or logged
        // twice, fails the size check.
        const QStringList logged = lines.starting(prefix);
        ASSERT_EQ(logged.size(), 1) << lines.all().toStdString();
        // Window and log must give the same reason: what follows the prefix, put into the
        // install.error template, has to equal the published message.
        EXPECT_EQ(installer.errorMessage.get(),
                  L10n::format("install.error", logged.front().mid(prefix.size())));
        EXPECT_EQ(installer.progress.get(), c.progress);
        EXPECT_EQ(installer.stepMessage.get(), c.stepMessage);
        EXPECT_FALSE(installer.isFinished.get());
        ASSERT_TRUE(installer.errorMessage.get());
        c.checkError(*installer.errorMessage.get());
        EXPECT_EQ(installer.loginUrl.get(), QUrl("http://kept.test/"));
        EXPECT_EQ(log.calls, c.hookCalls);
        EXPECT_FALSE(log.updatedVersion) << "no event after a failure";
        EXPECT_FALSE(QFileInfo::exists(layout.updateMarkerPath)) << "consumed all the same";
        // In the launch agent case the runtime is already unpacked by now, so this holds only if
        // no earlier step has left a version stamp behind.
        EXPECT_TRUE(CLIInstaller::needsInstall(layout));
        EXPECT_FALSE(QFileInfo::exists(layout.versionStampPath));
    }
}

// A script that hangs once would hang again: its step fails at the first time-out, without
// retries, and the unpacking step as a whole keeps within its limit.
TEST(InstallerSequence, AHungScriptFailsItsStepAtTheFirstTimeOut) {
    EXPECT_LE(CLIInstaller::defaultScriptTimeoutSeconds, 300) << "five minutes at most";
    qvtest::PauseRecorder pauses;
    // Adds an "x" to a file in the home before hanging, so the length of the file counts the
    // starts. The interval keeps Node.js from exiting by itself. HOME has to be the private home,
    // or the check below would not find the file.
    const QByteArray hang = "require('fs').appendFileSync(process.env.HOME + '/runs', 'x');"
                            "setInterval(() => {}, 1000);";
    // Does just enough for unpacking to count as done. process.argv[3] is the second argument
    // after the script's own path, here the folder to unpack into.
    const QByteArray extract =
        "require('fs').writeFileSync(process.argv[3] + '/vantorix.mjs', '');";
    struct Case {
        const char* name;
        QByteArray extractScript;
        QByteArray initScript;
        double progress;
        const char* stepKey;
        QString errorText;
    };
    const Case cases[] = {
        {"extract-bundle hangs",
         hang,
         {},
         0.15,
         "install.step.extracting",
         "extract-bundle.js did not finish within 3 s"},
        {"init-config hangs", extract, hang, 0.82, "install.step.config_file",
         "init-config.js did not finish within 3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::FakeResources resources;
        // The archive's name has no architecture in it, unlike the bundled one. It has to be found
        // all the same, as there is no other in the folder.
        resources.withNode()
            .withArchive("vantorix-bundle.tar.gz", {{"vantorix.mjs", ""}})
            .withScript("extract-bundle.js", c.extractScript);
        // Left out when the unpacking hangs, since that run ends before the configuration step.
        if (!c.initScript.isEmpty())
            resources.withScript("init-config.js", c.initScript);
        qvtest::InstallHome home;
        const auto layout = home.layout(resources.path());
        HookLog log;
        const CLIInstaller* self = nullptr;
        CLIInstaller installer(layout, log.hooks(&self, layout));
        self = &installer;
        installer.setScriptTimeout(3); // room for the scripts that work on a busy machine

        QElapsedTimer timer;
        timer.start();
        qvtest::runInstall(installer);

        // With a limit of 3 s this leaves 17 s for starting Node.js and for the steps before the
        // hang.
        EXPECT_LT(timer.elapsed(), 20000);
        EXPECT_EQ(qvtest::readFile(home.dir.path() + "/runs"), "x") << "run once, not retried";
        // No pause at all means that the installer did not wait for another try either.
        EXPECT_TRUE(pauses.pauses().empty());
        EXPECT_EQ(installer.progress.get(), c.progress);
        EXPECT_EQ(installer.stepMessage.get(), L10n::tr(c.stepKey));
        EXPECT_EQ(installer.errorMessage.get(), L10n::format("install.error", c.errorText));
    }
}

// Everything can be in place while the runtime still refuses to run on this machine: the
// run ends, and the window and the log say that the gateway did not answer, and why.
TEST(InstallerSequence, AGatewayThatDoesNotAnswerIsToldAtTheEnd) {
    qvtest::FakeResources resources;
    // These scripts do the least that lets the run reach its end. The installer takes the login
    // URL from the JSON that init-config.js prints, which the check of loginUrl below confirms.
    resources.withNode()
        .withArchive("vantorix-bundle.tar.gz", {{"vantorix.mjs", ""}})
        .withScript("extract-bundle.js",
                    "require('fs').writeFileSync(process.argv[3] + '/vantorix.mjs', '');")
        .withScript("init-config.js",
                    "console.log(JSON.stringify({loginUrl: 'http://127.0.0.1:8789/'}));");
    qvtest::InstallHome home;
    const auto layout = home.layout(resources.path());
    HookLog log;
    // Holds the real home path so that both outputs can be told apart: the window gets the text
    // unchanged, while the log line has "~" in place of the home. The backslash must survive in
    // both.
    log.gatewayFailure = "Error: Cannot find module '" + QDir::homePath() + "/a\\b/vantorix.mjs'";
    const CLIInstaller* self = nullptr;
    CLIInstaller installer(layout, log.hooks(&self, layout));
    self = &installer;
    qvtest::LogLines lines;

    qvtest::runInstall(installer);

    // The restart has to come before the check, which would otherwise ask about a gateway that has
    // not been started anew.
    EXPECT_EQ(log.calls.mid(log.calls.size() - 2), (QStringList{"restart@main", "gateway@worker"}));
    // Unlike a failed step, a silent gateway leaves isFinished true and progress at 1.0 with an
    // error message set as well. Code that shows the result must therefore look at errorMessage
    // too, not at isFinished alone.
    EXPECT_TRUE(installer.isFinished.get());
    EXPECT_EQ(installer.progress.get(), 1.0);
    EXPECT_EQ(installer.loginUrl.get(), QUrl("http://127.0.0.1:8789/"));
    // The reason is wrapped twice: first in the sentence about the silent gateway, then in the
    // general install.error template.
    EXPECT_EQ(installer.errorMessage.get(),
              L10n::format("install.error",
                           L10n::format("install.err.gateway_silent", *log.gatewayFailure)));
    // The log masks the home folder's name, as reports do.
    EXPECT_EQ(lines
                  .starting("[CLIInstaller] 安装完成，但 gateway 未响应: Error: Cannot find "
                            "module '~/a\\b/vantorix.mjs'")
                  .size(),
              1);
    EXPECT_FALSE(CLIInstaller::needsInstall(layout)) << "what was installed stays installed";
}

TEST(InstallerSequence, TheGatewayCheckWaitsForAnAnswerAndQuotesTheErrorLog) {
    qvtest::PauseRecorder pauses;
    qvtest::InstallHome home;
    const auto layout = home.layout({});
    const QString errorLog = layout.stateDir + "/logs/gateway-error.log";
    // Listening without a port number lets the system pick a free one. Closing the server releases
    // it, so nothing answers there until this test starts its own gateway on the same number.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString nothing = QString("nothing answers on 127.0.0.1:%1").arg(port);

    // The check blocks while it waits, so it runs on its own thread while this one serves the
    // event loop. The reason is written before done is set and read after the join.
    const auto check = [&] {
        std::optional<QString> reason;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            reason = CLIInstaller::gatewayFailure(layout, port, 5);
            done = true;
        });
        EXPECT_TRUE(qvtest::waitUntil([&] { return done.load(); }, 60000));
        worker.join();
        return reason;
    };

    EXPECT_EQ(check(), nothing) << "no log yet";
    QDir().mkpath(layout.stateDir + "/logs");
    // The last error line counts (Node.js ends with its version), keys and tokens never reach
    // the window, and a long line is cut.
    qvtest::writeFile(errorLog,
                      QByteArray(10000, '#') + "\nError: old\n" +
                          "Error [ERR_MODULE_NOT_FOUND]: token sk-" + QByteArray(48, 'a') +
                          " refused\n    at x.mjs:1 (Error: no)\n\n" + "Node.js v20.0.0\n\n");
    // Traced through the log above: the Node.js version line is passed over, and so is the
    // indented stack line although it contains "Error:". The line with ERR_MODULE_NOT_FOUND is the
    // last that counts, so the older "Error: old" loses to it. The long run of # puts all of them
    // far from the start of the file.
    const auto quoted = check();
    ASSERT_TRUE(quoted);
    EXPECT_TRUE(quoted->startsWith("Error [ERR_MODULE_NOT_FOUND]: token "))
        << quoted->toStdString();
    EXPECT_TRUE(quoted->endsWith(" refused")) << quoted->toStdString();
    EXPECT_FALSE(quoted->contains("sk-aaaa")) << quoted->toStdString();
    // With no error line in the log, the last line with text is quoted. It has 3001 characters and
    // is cut to 300: the x and 299 of the y.
    qvtest::writeFile(errorLog, "x" + QByteArray(3000, 'y') + "\n");
    const auto cut = check();
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut, "x" + QByteArray(299, 'y'));
    const std::vector<double> taken = pauses.pauses();
    // The total covers the three unanswered checks so far, so it comes to at least one pause of a
    // second for each.
    EXPECT_GE(std::count(taken.begin(), taken.end(), 1.0), 3)
        << "it probes once a second until its wait is over";

    // A gateway that answers ends the wait at once.
    QProcess gateway;
    gateway.start(qvtest::nodeExecutable(),
                  {"-e", QString("require('http').createServer((q, s) => s.end('ok'))"
                                 ".listen(%1, '127.0.0.1', () => console.log('up'))")
                             .arg(port)});
    // Waits for the script's "up", which it prints once it is listening; probing earlier could
    // find the port still closed.
    ASSERT_TRUE(gateway.waitForReadyRead(10000));
    EXPECT_EQ(check(), std::nullopt);
    gateway.kill();
    gateway.waitForFinished();
}

TEST(UpdateMarker, OnlyARegularFileOfThisUserCountsAndItIsAlwaysRemoved) {
    qvtest::InstallHome home;
    const QString marker = home.dir.path() + "/marker";
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), std::nullopt) << "no file";

    qvtest::writeFile(marker, " \n\t\n");
    // A blank marker still counts as one: the result is an empty string, not nullopt, so the
    // caller can tell an update of unknown version from no update.
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), QString(""));
    EXPECT_FALSE(QFileInfo::exists(marker));

    qvtest::writeFile(marker, "2.0.1\r\n");
    // Windows line ends are trimmed as well.
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), QString("2.0.1"));

    // A link planted in the shared folder is not followed, and its target is left alone.
    const QString target = home.dir.path() + "/elsewhere";
    qvtest::writeFile(target, "9.9.9");
    QFile::link(target, marker);
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), std::nullopt);
    EXPECT_FALSE(QFileInfo(marker).isSymLink());
    EXPECT_EQ(qvtest::readFile(target), "9.9.9");

    // A pipe would block a plain read.
    ASSERT_EQ(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(marker));
}

TEST(StopOldGateway, PidLines) {
    struct Case {
        QByteArray output;
        QList<qint64> pids;
    };
    // A line counts only if it is one whole number once the blanks around it are gone, with a sign
    // allowed. "12a", "1 2" and a line with a stray byte before the digit give nothing, and a bad
    // line does not end the parsing: "abc" followed by 12 still gives 12.
    const Case cases[] = {
        {"123\n", {123}},    {"  123 \n", {123}}, {"+123\n", {123}}, {"\t45\t\n\n67\n", {45, 67}},
        {"abc\n12\n", {12}}, {"-5\n", {-5}},      {"", {}},          {"12a\n1 2\n", {}},
        {"\xff\x31\n", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::GatewayManager::parsePidList(c.output), c.pids) << c.output.toStdString();
}

TEST(StopOldGateway, UnloadsTheAgentAndKillsOnlyOtherListeners) {
    qvtest::PauseRecorder pauses;
    qvtest::InstallHome home;
    auto layout = home.layout({});
    // A launch-agent tool that records how it was called.
    layout.launchctlPath = home.dir.path() + "/launchctl";
    // The script appends, so a second call would show up as a second line and fail the exact
    // comparison below.
    qvtest::writeFile(layout.launchctlPath,
                      "#!/bin/sh\necho \"$@\" >> " + home.dir.path().toUtf8() + "/launchctl.log\n");
    ::chmod(QFile::encodeName(layout.launchctlPath).constData(), 0755);
    // The agent is unloaded only when its plist exists; the last part of this test removes the
    // file to show the other case.
    qvtest::writeFile(layout.launchAgentPlistPath, "<plist/>");

    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();

    const QString node = qvtest::nodeExecutable();
    QProcess listener;
    // Has to be a separate process, because a listener that belongs to the calling process is
    // spared.
    listener.start(node,
                   {"-e", QString("require('net').createServer(() => {}).listen(%1, '127.0.0.1', "
                                  "() => console.log('up'))")
                              .arg(port)});
    ASSERT_TRUE(listener.waitForReadyRead(10000));
    const qint64 listenerPid = listener.processId();
    QProcess client;
    // The empty error handler matters: when the listener dies, the connection may break, and
    // Node.js would exit on an unhandled error event, which would look as if the client had been
    // killed. The interval keeps it running once the socket is closed.
    client.start(
        node,
        {"-e", QString("const s = require('net').connect(%1, '127.0.0.1', () => console.log('on'));"
                       "s.on('error', () => {}); setInterval(() => {}, 1000);")
                   .arg(port)});
    ASSERT_TRUE(client.waitForReadyRead(10000));
    // Makes the test process a client of the port too, so killing everything connected to it would
    // end the test itself.
    QTcpSocket self;
    self.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(self.waitForConnected(5000));

    qvtest::StdoutCapture out;
    CLIInstaller::stopOldGateway(layout, port);
    const QString log = out.text();

    EXPECT_TRUE(listener.waitForFinished(5000)) << "the listener is killed";
    EXPECT_EQ(client.state(), QProcess::Running) << "a client of the port is not";
    EXPECT_EQ(qvtest::readFile(home.dir.path() + "/launchctl.log"),
              "unload " + layout.launchAgentPlistPath.toUtf8() + "\n");
    // The same two pauses are expected in the hung launchctl test, where nobody listens, so they
    // do not depend on whether a process was killed.
    EXPECT_EQ(pauses.pauses(), (std::vector<double>{2.0, 0.5}));
    EXPECT_TRUE(log.contains(QString::fromUtf8("[CLIInstaller] 强杀残留进程 PID %1 on port %2\n")
                                 .arg(listenerPid)
                                 .arg(port)))
        << log.toStdString();
    // Three processes hold a socket on this port, the listener, the client and this test, yet only
    // one may be reported as killed.
    EXPECT_EQ(log.count(QString::fromUtf8("强杀残留进程")), 1);
    EXPECT_TRUE(log.startsWith(QString::fromUtf8("[CLIInstaller] 停止旧版 Gateway 进程...\n")));
    EXPECT_TRUE(log.endsWith(QString::fromUtf8("[CLIInstaller] 旧进程已停止\n")));
    client.kill();
    client.waitForFinished();

    // The app listening on the port itself survives, and without a plist nothing is unloaded.
    QFile::remove(layout.launchAgentPlistPath);
    // Cleared so that its absence at the end shows that the tool was not called again.
    QFile::remove(home.dir.path() + "/launchctl.log");
    QTcpServer own;
    // Works only because the listener is gone by now and has released the port.
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, port));
    qvtest::StdoutCapture second;
    CLIInstaller::stopOldGateway(layout, port);
    EXPECT_FALSE(second.text().contains(QString::fromUtf8("强杀残留进程")));
    EXPECT_TRUE(own.isListening());
    EXPECT_FALSE(QFileInfo::exists(home.dir.path() + "/launchctl.log"));
}

// The launch-agent tool waits for the old gateway to stop; one that never returns must not
// hold the install on its first step.
TEST(StopOldGateway, AHungLaunchctlIsGivenUp) {
    qvtest::PauseRecorder pauses;
    qvtest::InstallHome home;
    auto layout = home.layout({});
    const QString pidFile = home.dir.path() + "/launchctl.pid";
    layout.launchctlPath = home.dir.path() + "/launchctl";
    // $$ is the shell's process id, and exec keeps it for the sleep that replaces the shell. The
    // file therefore names the very process that hangs, and killing that one is enough to end the
    // tool.
    qvtest::writeFile(layout.launchctlPath,
                      "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 600\n");
    ::chmod(QFile::encodeName(layout.launchctlPath).constData(), 0755);
    qvtest::writeFile(layout.launchAgentPlistPath, "<plist/>");
    QTcpServer probe; // a port nobody listens on
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int port = probe.serverPort();
    probe.close();

    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // The last argument limits the wait for the tool. Giving up after it must bring the call
        // back well within the 20 s allowed below, whereas the tool itself would take 600 s.
        CLIInstaller::stopOldGateway(layout, port, 1);
        returned = true;
    });
    // Kept in a variable and not asserted at once: the worker has to be joined first, because
    // destroying a std::thread that is still joinable ends the whole program.
    const bool inTime = qvtest::waitUntil([&] { return returned.load(); }, 20000);
    if (!inTime) // the fake tool is this test's own: end it so the worker can finish
        ::kill(static_cast<pid_t>(qvtest::readFile(pidFile).trimmed().toLongLong()), SIGKILL);
    worker.join();
    EXPECT_TRUE(inTime) << "stopOldGateway waited for the hung tool";
    // Giving up on the tool does not cut the rest short: both pauses are still taken, as in a
    // normal stop.
    EXPECT_EQ(pauses.pauses(), (std::vector<double>{2.0, 0.5}));
}
