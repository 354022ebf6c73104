#include "app/ApplicationMover.h"
#include "archive_fixture.h"
#include "fs_trace.h"
#include "platform/FolderLock.h"
#include "runtime/CLIInstaller.h"
#include "runtime/RuntimeLayout.h"
#include "support/temp_home.h"
#include "updates/AppSwapRecovery.h"
#include "updates/AppUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>
#include <unistd.h>

namespace qv {
namespace {

// A bundle whose executable only records that it was started, and which one it was (also on
// its output).
void makeBundle(const QString& appPath, const QString& name, const QString& startedFile) {
    const QString exe = appPath + "/Contents/MacOS/Quorvane";
    qvtest::writeFile(
        exe,
        ("#!/bin/sh\necho " + name + " > '" + startedFile + "'\necho " + name + "\n").toUtf8());
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qvtest::writeFile(appPath + "/Contents/Resources/which", name.toUtf8());
}

QString exchangeTool() {
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/bundle-exchange";
}

// A shell line that runs the script given after it and kills it with SIGKILL before its
// command number `command`; commands of its subshells are not counted.
QString killedBefore(int command) {
    return QString("n=0; set -T; trap 'if [ $BASH_SUBSHELL -eq 0 ]; then "
                   "[ $n -eq %1 ] && kill -9 $$; n=$((n+1)); fi' DEBUG; source \"$0\" \"$@\"")
        .arg(command);
}

// Sorted by byte, whatever the case.
QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool waitFor(const std::function<bool()>& condition, int ms = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return condition();
}

class AppUpdaterTest : public qvtest::ArchiveFixture {
protected:
    // The id of an old application that has already quit, for the script to wait on.
    static qint64 quittedProcessId() {
        QProcess quitted;
        quitted.start("/bin/sleep", {"0.01"});
        EXPECT_TRUE(quitted.waitForStarted());
        const qint64 pid = quitted.processId();
        EXPECT_TRUE(quitted.waitForFinished(5000));
        return pid;
    }

    // An exchange tool that always refuses (so the script takes its two renames), and a
    // whole new build beside one whose executable cannot run.
    struct SwapBuilds {
        QString refusingTool;
        QString good;
        QString broken;
    };
    SwapBuilds swapBuilds() {
        const QString refusing = scratch("tools") + "/refusing-exchange";
        qvtest::writeFile(refusing, "#!/bin/sh\nexit 3\n");
        QFile::setPermissions(refusing, QFile::ReadOwner | QFile::ExeOwner);
        const QString good = scratch("zip-good");
        makeBundle(good + "/Quorvane.app", "new", started);
        const QString broken = scratch("zip-broken");
        makeBundle(broken + "/Quorvane.app", "new", started);
        QFile::setPermissions(broken + "/Quorvane.app/Contents/MacOS/Quorvane",
                              QFile::ReadOwner | QFile::WriteOwner);
        return {refusing, good, broken};
    }

    void SetUp() override {
        ArchiveFixture::SetUp();
        // Every path the script handles as text, with what a shell would mistake.
        apps = scratch("a b'$(x)`y`/Applications");
        started = scratch("state") + "/started";
        makeBundle(apps + "/Quorvane.app", "old", started);
        oldProcess.start("/bin/sleep", {"300"});
        ASSERT_TRUE(oldProcess.waitForStarted());
    }
    void TearDown() override { endOldProcess(); }

    // The old application quits; its id stays for the script to wait on. Reaped, so that it
    // no longer counts as running.
    void endOldProcess() {
        oldProcess.kill();
        oldProcess.waitForFinished(5000);
    }

    AppUpdater::Environment environment() {
        AppUpdater::Environment e;
        e.bundlePath = apps + "/Quorvane.app";
        e.updateMarkerPath = scratch("state") + "/marker";
        e.failureRecordPath = scratch("state") + "/update-failed";
        e.exchangeToolPath = exchangeTool();
        e.processId = oldProcess.processId();
        e.startScript = [](const QString& script, const QStringList& arguments) {
            return QProcess::startDetached("/bin/bash", QStringList{script} + arguments);
        };
        e.quit = [this] { quits++; };
        e.track = [this](const QString& event, const AppUpdater::Params&) { events << event; };
        return e;
    }

    UpdateState run(AppUpdater& updater, const VersionInfo& offer) {
        bool finished = false;
        EXPECT_TRUE(updater.performUpdate(offer, [&] { finished = true; }));
        EXPECT_TRUE(waitFor([&] { return finished; }, 60000));
        QCoreApplication::processEvents();
        return updater.state.get();
    }

    QString apps;
    QString started;
    QProcess oldProcess;
    int quits = 0;
    QStringList events;
};

TEST_F(AppUpdaterTest, ReplacesTheBundleAfterTheOldProcessEndsAndStartsTheNewOne) {
    const QString src = scratch("zip-src");
    makeBundle(src + "/Quorvane.app", "new", started);
    const QString marker = scratch("state") + "/marker";
    AppUpdater updater(environment());
    EXPECT_EQ(run(updater, publish("app.zip", zip(src), "1.5.0")).phase, UpdatePhase::done);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(events, (QStringList{"update_download_start", "update_install_start"}));
    // Until the old process ends nothing is swapped, and no marker claims the new version.
    QThread::msleep(300);
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old");
    EXPECT_FALSE(QFileInfo::exists(marker));

    endOldProcess();
    // The file appears before the started bundle has written its line.
    ASSERT_TRUE(waitFor([&] { return qvtest::readFile(started).endsWith("\n"); }));
    EXPECT_EQ(qvtest::readFile(started), "new\n");
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "new");
    EXPECT_EQ(qvtest::readFile(marker), "1.5.0");
    EXPECT_TRUE(waitFor([&] { return entries(apps) == QStringList{"Quorvane.app"}; }));
    EXPECT_EQ(AppUpdater::takeFailureRecord(scratch("state") + "/update-failed"), "");
}

// A build whose swap fails after the old application quit leaves no marker behind: the next
// start of whatever version stands would report it as installed.
TEST_F(AppUpdaterTest, AFailedSwapLeavesNoMarkerToReportAsComplete) {
    const QString src = scratch("zip-src");
    makeBundle(src + "/Quorvane.app", "new", started);
    QFile::setPermissions(src + "/Quorvane.app/Contents/MacOS/Quorvane",
                          QFile::ReadOwner | QFile::WriteOwner);
    const QString marker = scratch("state") + "/marker";
    AppUpdater updater(environment());
    EXPECT_EQ(run(updater, publish("app.zip", zip(src), "9.0")).phase, UpdatePhase::done);
    endOldProcess();

    ASSERT_TRUE(waitFor([&] { return qvtest::readFile(started).endsWith("\n"); }));
    EXPECT_EQ(qvtest::readFile(started), "old\n");
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old");
    EXPECT_TRUE(waitFor([&] { return entries(apps) == QStringList{"Quorvane.app"}; }));
    EXPECT_TRUE(AppUpdater::takeFailureRecord(scratch("state") + "/update-failed")
                    .contains("no executable"));
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(CLIInstaller::consumeUpdateMarker(marker), std::nullopt);
}

// Answers every request with the head of a 200 whose announced length is never reached.
class TruncatingServer {
public:
    explicit TruncatingServer(QByteArray whole) : whole_(std::move(whole)) {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(whole_.size()) + "\r\n\r\n" +
                                  whole_.left(whole_.size() / 2));
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QString("http://127.0.0.1:%1/app.zip").arg(server_.serverPort()); }

private:
    QByteArray whole_;
    QTcpServer server_;
};

TEST_F(AppUpdaterTest, BadOffersAndArchivesChangeNothingAndTheOldAppKeepsRunning) {
    // The running application, which no failed update may end.
    QProcess running;
    running.start("/bin/sleep", {"300"});
    ASSERT_TRUE(running.waitForStarted());
    AppUpdater::Environment e = environment();
    e.processId = running.processId();
    AppUpdater updater(e);

    const QString good = scratch("zip-good");
    makeBundle(good + "/Quorvane.app", "new", started);
    const QByteArray goodZip = zip(good);

    const QString noBundle = scratch("zip-nobundle");
    makeBundle(noBundle + "/deeper/Quorvane.app", "new", started);
    const QString linkOut = scratch("zip-link");
    makeBundle(linkOut + "/Quorvane.app", "new", started);
    QFile::link("/etc", linkOut + "/Quorvane.app/Contents/etc");
    // Names that leave the folder: written as "xx/evil" and renamed in the archive's bytes.
    const QString named = scratch("zip-named");
    makeBundle(named + "/Quorvane.app", "new", started);
    qvtest::writeFile(named + "/xx/evil", "x");
    qvtest::writeFile(named + "/a/bb/cc/evil", "x");
    qvtest::writeFile(named + "/Quorvane.apq/aa/bb/evil", "x");
    const auto renamed = [&](const QByteArray& from, const QByteArray& to) {
        EXPECT_EQ(from.size(), to.size()); // the headers keep their lengths
        return zip(named).replace(from, to);
    };
    const QByteArray dotDot = renamed("xx/evil", "../evil");
    // ".." further in: unzip would quietly drop it and write the rest inside.
    const QByteArray innerDotDot = renamed("a/bb/cc/evil", "a/../../evil");
    const QByteArray bundleDotDot = renamed("Quorvane.apq/aa/bb/evil", "Quorvane.app/../../evil");
    const QByteArray absolute = renamed("xx/evil", "/x/evil");

    VersionInfo wrongDigest = publish("good.zip", goodZip);
    wrongDigest.sha256 = sha256("something else");
    VersionInfo noDigest = publish("good.zip", goodZip);
    noDigest.sha256.clear();
    VersionInfo remoteHttp = publish("good.zip", goodZip);
    remoteHttp.downloadUrl = "http://example.com/good.zip";
    VersionInfo missing = publish("good.zip", goodZip);
    missing.downloadUrl.replace("good.zip", "missing.zip");
    TruncatingServer truncating(goodZip);
    VersionInfo truncated = publish("good.zip", goodZip);
    truncated.downloadUrl = truncating.url();

    struct Case {
        const char* what;
        VersionInfo offer;
        QString reasonStart;
    };
    const Case cases[] = {
        {"wrong digest", wrongDigest, UpdateDownload::checksumFailedText},
        {"no digest", noDigest, UpdateDownload::checksumFailedText},
        {"http to another host", remoteHttp, UpdateDownload::invalidUrlText},
        {"404", missing, UpdateDownload::downloadFailedPrefix + "HTTP 404"},
        {"truncated transfer", truncated, UpdateDownload::downloadFailedPrefix},
        {"no bundle at the top", publish("nobundle.zip", zip(noBundle)),
         "解压后未找到 Quorvane.app"},
        {"link leading out", publish("link.zip", zip(linkOut)), {}},
        {"dot-dot name", publish("dotdot.zip", dotDot), {}},
        {"dot-dot inside a name", publish("inner.zip", innerDotDot), {}},
        {"dot-dot after the bundle", publish("bundle-dotdot.zip", bundleDotDot), {}},
        {"more than the bound once unpacked",
         publish("huge.zip", withClaimedSizes(goodZip, 0x8000'0000u)),
         "解压失败：the archive unpacks to more than"},
        {"absolute name", publish("absolute.zip", absolute), {}},
    };
    for (const Case& c : cases) {
        const UpdateState state = run(updater, c.offer);
        EXPECT_EQ(state.phase, UpdatePhase::failed) << c.what;
        EXPECT_TRUE(state.reason.startsWith(c.reasonStart)) << c.what << ": " << state.reason;
        EXPECT_EQ(quits, 0) << c.what;
        EXPECT_FALSE(QFileInfo::exists(scratch("state") + "/marker")) << c.what;
        EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old")
            << c.what;
        EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"Quorvane.app"})
            << c.what;
        EXPECT_EQ(running.state(), QProcess::Running) << c.what;
    }
    EXPECT_EQ(events.count("update_failed"), std::size(cases));
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(apps).absolutePath() + "/evil"));
    EXPECT_FALSE(QFileInfo::exists("/x/evil"));
    EXPECT_FALSE(QFileInfo::exists(started)) << "no bundle was started";
    running.kill();
    running.waitForFinished(5000);
}

TEST_F(AppUpdaterTest, AFailedSwapRestoresTheOldBundleAndLeavesARecord) {
    const QString work = apps + "/.quorvane-update-test";
    QDir().mkpath(work);
    const QString script = work + "/swap.sh";
    qvtest::writeFile(script, AppUpdater::updaterScript());
    const QString record = scratch("state") + "/update-failed";
    // Reaped first: a child of ours that has ended but is not reaped still counts as running.
    const qint64 oldPid = oldProcess.processId();
    endOldProcess();
    QProcess bash;
    bash.start("/bin/bash", {script, apps + "/Quorvane.app", work + "/missing.app",
                             QString::number(oldPid), record});
    ASSERT_TRUE(bash.waitForFinished(30000));
    EXPECT_EQ(bash.exitCode(), 1) << QString::fromUtf8(bash.readAllStandardError());
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old");
    // The file appears before the started bundle has written its line.
    ASSERT_TRUE(waitFor([&] { return qvtest::readFile(started).endsWith("\n"); }));
    EXPECT_EQ(qvtest::readFile(started), "old\n");
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_TRUE(AppUpdater::takeFailureRecord(record).contains("restored"));
    EXPECT_FALSE(QFileInfo::exists(record));
}

// The swap script is killed before each of its own commands in turn (a DEBUG trap counts them),
// for a whole build and one without its executable, with the one-step swap and with a file
// system that refuses it. After the next start settles the folder, the bundle path holds a
// whole application that runs, the marker claims the new version exactly when it stands, and
// nothing of the update is left.
// One case each, so that they run side by side.
class AppUpdaterKillTest : public AppUpdaterTest, public ::testing::WithParamInterface<int> {};

TEST_P(AppUpdaterKillTest, KilledAtAnyStepTheNextStartFindsAWholeApplication) {
    const auto [refusing, good, broken] = swapBuilds();
    const VersionInfo goodOffer = publish("good.zip", zip(good), "3.1.0");
    const VersionInfo brokenOffer = publish("broken.zip", zip(broken), "3.1.0");
    const QString marker = scratch("state") + "/marker";
    const QString record = scratch("state") + "/update-failed";
    endOldProcess();

    struct Case {
        const char* what;
        VersionInfo offer;
        QString tool;
        bool canFinish;
    };
    const Case cases[] = {
        {"one-step swap", goodOffer, exchangeTool(), true},
        {"two renames", goodOffer, refusing, true},
        {"no executable, one-step swap", brokenOffer, exchangeTool(), false},
        {"no executable, two renames", brokenOffer, refusing, false},
    };
    {
        const Case& c = cases[GetParam()];
        QStringList outcomes;
        bool completed = false;
        for (int kill = 0; !completed && kill < 200; ++kill) {
            const QString at = QString("%1 killed before command %2").arg(c.what).arg(kill);
            QDir(apps).removeRecursively();
            makeBundle(apps + "/Quorvane.app", "old", started);
            QFile::remove(marker);
            QFile::remove(record);

            // An old application that has already quit.
            QProcess quitted;
            quitted.start("/bin/sleep", {"0.01"});
            ASSERT_TRUE(quitted.waitForStarted());
            const qint64 quittedPid = quitted.processId();
            ASSERT_TRUE(quitted.waitForFinished(5000));

            QStringList scriptCall;
            AppUpdater::Environment e = environment();
            e.processId = quittedPid;
            e.exchangeToolPath = c.tool;
            e.startScript = [&](const QString& script, const QStringList& arguments) {
                scriptCall = QStringList{script} + arguments;
                return true;
            };
            {
                AppUpdater updater(e);
                ASSERT_EQ(run(updater, c.offer).phase, UpdatePhase::done) << at;
            }
            ASSERT_EQ(scriptCall.size(), 7) << at;

            QProcess bash;
            bash.start("/bin/bash", QStringList{"-c", killedBefore(kill)} + scriptCall);
            ASSERT_TRUE(bash.waitForFinished(60000)) << at;
            completed = bash.exitStatus() == QProcess::NormalExit;
            // With the one-step swap a whole build stands there even before the next start.
            if (c.tool == exchangeTool() && c.canFinish)
                EXPECT_TRUE(
                    QFileInfo(apps + "/Quorvane.app/Contents/MacOS/Quorvane").isExecutable())
                    << at;

            // The next start.
            for (const QString& folder : AppSwapRecovery::settle({apps, marker, record}))
                AppSwapRecovery::removeLeftover(folder);

            ASSERT_TRUE(QFileInfo(apps + "/Quorvane.app/Contents/MacOS/Quorvane").isExecutable())
                << at << ": no application at the bundle path";
            QProcess app;
            app.start(apps + "/Quorvane.app/Contents/MacOS/Quorvane");
            ASSERT_TRUE(app.waitForFinished(10000)) << at;
            const QString runs = QString::fromUtf8(app.readAllStandardOutput()).trimmed();
            ASSERT_TRUE(runs == "old" || runs == "new") << at << ": " << runs;
            if (runs == "new") {
                EXPECT_TRUE(c.canFinish) << at;
                EXPECT_EQ(qvtest::readFile(marker), "3.1.0") << at;
                EXPECT_FALSE(QFileInfo::exists(record)) << at;
            } else {
                EXPECT_FALSE(QFileInfo::exists(marker)) << at;
                EXPECT_TRUE(QFileInfo::exists(record)) << at;
            }
            EXPECT_EQ(entries(apps), QStringList{"Quorvane.app"}) << at;
            // Nor of the marker's write: cut before its rename, its temporary file goes too.
            for (const QString& name : entries(scratch("state")))
                EXPECT_FALSE(name.startsWith(".marker.")) << at << ": " << name;
            outcomes << runs;
        }
        EXPECT_TRUE(completed) << c.what << ": the script never ran to its end";
        EXPECT_GT(outcomes.size(), 10) << c.what;
        // Killed early the old one stays; once swapped the new one does, and so the run ends.
        EXPECT_EQ(outcomes.first(), "old") << c.what;
        EXPECT_EQ(outcomes.last(), c.canFinish ? "new" : "old") << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppUpdaterKillTest, ::testing::Range(0, 4));

// The file system refuses the one-step swap and the script is killed between its two renames:
// the bundle path is empty and both copies lie in the hidden folder. Whichever copy the user
// starts from there finishes (or, for a build that is not whole, undoes) the swap first.
TEST_F(AppUpdaterTest, CutBetweenTheTwoRenamesEitherCopyMendsTheBundlePath) {
    const auto [refusing, good, broken] = swapBuilds();
    const QString marker = scratch("state") + "/marker";
    const QString record = scratch("state") + "/update-failed";
    endOldProcess();

    struct Case {
        VersionInfo offer;
        const char* startedCopy;
        const char* runs;
    };
    // One archive for both cases: published twice, the second would replace the file the
    // first offer's digest was taken of.
    const VersionInfo goodOffer = publish("good.zip", zip(good), "4.0.0");
    const Case cases[] = {
        {goodOffer, "previous.app", "new"},
        {goodOffer, "Quorvane-update.app", "new"},
        {publish("broken.zip", zip(broken), "4.0.0"), "previous.app", "old"},
    };
    for (const Case& c : cases) {
        QDir(apps).removeRecursively();
        makeBundle(apps + "/Quorvane.app", "old", started);
        QFile::remove(marker);
        QFile::remove(record);
        QStringList scriptCall;
        AppUpdater::Environment e = environment();
        e.processId = quittedProcessId();
        e.exchangeToolPath = refusing;
        e.startScript = [&](const QString& script, const QStringList& arguments) {
            scriptCall = QStringList{script} + arguments;
            return true;
        };
        {
            AppUpdater updater(e);
            ASSERT_EQ(run(updater, c.offer).phase, UpdatePhase::done);
        }
        QProcess bash;
        // Killed just before the rename that puts the new bundle at the bundle path.
        bash.start(
            "/bin/bash",
            QStringList{
                "-c",
                R"(set -T; trap '[[ $BASH_COMMAND == "move \"\$TMP_APP\" \"\$APP_PATH\""* ]] && kill -9 $$' DEBUG; source "$0" "$@")"} +
                scriptCall);
        ASSERT_TRUE(bash.waitForFinished(60000));
        ASSERT_EQ(bash.exitStatus(), QProcess::CrashExit) << "the script was not cut there";
        ASSERT_FALSE(QFileInfo::exists(apps + "/Quorvane.app")) << c.startedCopy;
        const QStringList staging =
            QDir(apps).entryList({".quorvane-update-*"}, QDir::Dirs | QDir::Hidden);
        ASSERT_EQ(staging.size(), 1);
        const QString copy = apps + "/" + staging[0] + "/" + c.startedCopy;
        ASSERT_TRUE(QFileInfo(copy).isDir()) << c.startedCopy;

        EXPECT_FALSE(ApplicationMover::isInApplicationsFolder(copy, QFileInfo(apps).path()));
        EXPECT_EQ(AppSwapRecovery::applicationsDirFor(copy), apps);
        EXPECT_EQ(AppSwapRecovery::settleForStagedCopy(copy, marker, record),
                  apps + "/Quorvane.app")
            << c.startedCopy;
        QProcess app;
        app.start(apps + "/Quorvane.app/Contents/MacOS/Quorvane");
        ASSERT_TRUE(app.waitForFinished(10000));
        EXPECT_EQ(QString::fromUtf8(app.readAllStandardOutput()).trimmed(), c.runs)
            << c.startedCopy;
        EXPECT_EQ(QFileInfo::exists(marker), QString(c.runs) == "new") << c.startedCopy;
    }
}

// The exchange step meets each error a file system gives for it: those of a file system
// without the step fall back to two renames; EXDEV (an overlay's lower layer, another
// device), where a rename would copy, stops with a message that says so and the old
// application in place. Every rename between folders has both folders synced before the next
// step.
TEST_F(AppUpdaterTest, TheExchangeStepsErrorsFallBackOrStopCleanly) {
    const QString good = scratch("zip-good");
    makeBundle(good + "/Quorvane.app", "new", started);
    const VersionInfo offer = publish("good.zip", zip(good), "5.0.0");
    const QString marker = scratch("state") + "/marker";
    const QString record = scratch("state") + "/update-failed";
    endOldProcess();

    struct Case {
        QString error; // empty: the exchange works
        int toolStatus;
        const char* runs;
    };
    const Case cases[] = {
        {"", 0, "new"},           {"EINVAL", 3, "new"}, {"ENOSYS", 3, "new"},
        {"EOPNOTSUPP", 3, "new"}, {"EXDEV", 4, "old"},
    };
    for (const Case& c : cases) {
        const QString what = c.error.isEmpty() ? QString("exchange") : c.error;
        SCOPED_TRACE(what.toStdString());
        // The tool alone: its status, and nothing moved when it fails.
        const QString first = scratch("tool-" + what + "/first");
        const QString second = scratch("tool-" + what + "/second");
        qvtest::writeFile(first + "/which", "first");
        qvtest::writeFile(second + "/which", "second");
        QProcess tool;
        tool.setProcessEnvironment(
            qvtest::withFsShim(QProcessEnvironment::systemEnvironment(), {}, c.error));
        tool.start(exchangeTool(), {first, second});
        ASSERT_TRUE(tool.waitForFinished(10000));
        EXPECT_EQ(tool.exitCode(), c.toolStatus);
        EXPECT_EQ(qvtest::readFile(first + "/which"), c.toolStatus == 0 ? "second" : "first");

        // The swap script with that tool.
        QDir(apps).removeRecursively();
        makeBundle(apps + "/Quorvane.app", "old", started);
        QFile::remove(marker);
        QFile::remove(record);
        QFile::remove(started);
        QStringList scriptCall;
        AppUpdater::Environment e = environment();
        e.processId = quittedProcessId();
        e.startScript = [&](const QString& script, const QStringList& arguments) {
            scriptCall = QStringList{script} + arguments;
            return true;
        };
        {
            AppUpdater updater(e);
            ASSERT_EQ(run(updater, offer).phase, UpdatePhase::done);
        }
        const QString trace = scratch("traces") + "/" + what;
        QProcess bash;
        bash.setProcessEnvironment(
            qvtest::withFsShim(QProcessEnvironment::systemEnvironment(), trace, c.error));
        bash.start("/bin/bash", scriptCall);
        ASSERT_TRUE(bash.waitForFinished(60000));
        EXPECT_EQ(bash.exitCode(), c.error == "EXDEV" ? 1 : 0)
            << qvtest::readFile(record).toStdString();
        ASSERT_TRUE(waitFor([&] { return qvtest::readFile(started).endsWith("\n"); }));
        EXPECT_EQ(qvtest::readFile(started), QString(c.runs) + "\n");
        EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), c.runs);
        EXPECT_EQ(entries(apps), QStringList{"Quorvane.app"});
        if (c.error == "EXDEV") {
            const QString reason = AppUpdater::takeFailureRecord(record);
            EXPECT_TRUE(reason.contains("EXDEV") && reason.contains("old application was kept"))
                << reason.toStdString();
            EXPECT_FALSE(QFileInfo::exists(marker));
        } else {
            EXPECT_EQ(qvtest::readFile(marker), "5.0.0");
            EXPECT_EQ(qvtest::renamesWithoutSync(trace), QStringList());
            EXPECT_GE(qvtest::crossFolderRenames(trace), c.error.isEmpty() ? 1 : 2);
        }
    }
}

// Left-over folders of the exact shape go at start, unless an update holds them; nothing
// else is touched and no link is followed.
TEST_F(AppUpdaterTest, TheNextStartRemovesLeftOverStagingFoldersOnly) {
    const QString outside = scratch("outside");
    qvtest::writeFile(outside + "/keep", "x");
    const QString marker = scratch("state") + "/marker";
    qvtest::writeFile(marker, "7.0.0");

    const QString download = apps + "/.quorvane-update-Ab12Cd";
    qvtest::writeFile(download + "/quorvane-app-update.zip.part", "partial");
    QFile::link(outside, download + "/link");
    const QString held = apps + "/.quorvane-update-HELD00";
    qvtest::writeFile(held + "/quorvane-app-update.zip", "downloading");
    const FolderLock holding(held);
    ASSERT_TRUE(holding.held());
    const QString otherShape = apps + "/.quorvane-update-abc";
    QDir().mkpath(otherShape);
    const QString linked = apps + "/.quorvane-update-Link00";
    QFile::link(outside, linked);
    const QString plainFile = apps + "/.quorvane-update-File00";
    qvtest::writeFile(plainFile, "x");
    // A journal that names no bundle at the bundle path's place: an update's, not a swap's.
    const QString unreadable = apps + "/.quorvane-update-Junk00";
    qvtest::writeFile(unreadable + "/journal", "[]");

    const QStringList leftovers =
        AppSwapRecovery::settle({apps, marker, scratch("state") + "/update-failed"});
    EXPECT_EQ(leftovers, (QStringList{download, unreadable}));
    for (const QString& folder : leftovers)
        AppSwapRecovery::removeLeftover(folder);
    EXPECT_EQ(entries(apps),
              (QStringList{".quorvane-update-File00", ".quorvane-update-HELD00",
                           ".quorvane-update-Link00", ".quorvane-update-abc", "Quorvane.app"}));
    EXPECT_EQ(qvtest::readFile(outside + "/keep"), "x");
    EXPECT_EQ(qvtest::readFile(held + "/quorvane-app-update.zip"), "downloading");
    EXPECT_EQ(qvtest::readFile(marker), "7.0.0") << "another update's marker stays";
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old");
}

// What a marker's write cut short left beside the marker goes at the next start, once no
// update is running that may be writing it; only this user's files of that exact shape go.
TEST_F(AppUpdaterTest, TheNextStartRemovesTheUsersLeftOversOfAMarkersWrite) {
    const QString state = scratch("state");
    const QString marker = state + "/marker";
    const QString record = state + "/update-failed";
    qvtest::writeFile(marker, "7.0.0");
    const QString outside = scratch("outside") + "/keep";
    qvtest::writeFile(outside, "x");
    qvtest::writeFile(state + "/.marker.Ab12Cd", "7.0.0");
    qvtest::writeFile(state + "/.marker.zz99ZZ", "");
    qvtest::writeFile(state + "/.marker.abc", "other shape");
    qvtest::writeFile(state + "/.other.Ab12Cd", "another file's");
    QFile::link(outside, state + "/.marker.Link00");
    QDir().mkpath(state + "/.marker.Dir000");
    QStringList kept{".marker.Dir000", ".marker.Link00", ".marker.abc", ".other.Ab12Cd", "marker"};
    if (::geteuid() == 0) {
        const QString others = state + "/.marker.Other0";
        qvtest::writeFile(others, "another user's");
        ASSERT_EQ(::chown(QFile::encodeName(others).constData(), 65534, 65534), 0);
        kept << ".marker.Other0";
    }
    kept.sort();

    // A running update holds its folder: it may be writing the marker right now.
    const QString running = apps + "/.quorvane-update-Run000";
    QDir().mkpath(running);
    {
        const FolderLock holding(running);
        ASSERT_TRUE(holding.held());
        AppSwapRecovery::settle({apps, marker, record});
        EXPECT_TRUE(QFileInfo::exists(state + "/.marker.Ab12Cd"));
    }
    QDir(running).removeRecursively();

    AppSwapRecovery::settle({apps, marker, record});
    EXPECT_EQ(entries(state), kept);
    EXPECT_EQ(qvtest::readFile(marker), "7.0.0") << "the marker is the install's to read";
    EXPECT_EQ(qvtest::readFile(outside), "x");
}

// The updater writes the marker the install reads: the same path, overridden or not.
TEST(AppUpdaterMarker, TheUpdaterWritesTheMarkerTheInstallReads) {
    const QByteArray saved = qgetenv("QUORVANE_UPDATE_MARKER");
    for (const QByteArray& value : {QByteArray("/private/test/marker"), QByteArray()}) {
        if (value.isEmpty())
            qunsetenv("QUORVANE_UPDATE_MARKER");
        else
            qputenv("QUORVANE_UPDATE_MARKER", value);
        const QString expected = value.isEmpty() ? CLIInstaller::updateMarkerPath : value;
        EXPECT_EQ(AppUpdater::productionEnvironment().updateMarkerPath, expected);
        EXPECT_EQ(RuntimeLayout::current().updateMarkerPath, expected);
    }
    qputenv("QUORVANE_UPDATE_MARKER", saved);
}

} // namespace
} // namespace qv
