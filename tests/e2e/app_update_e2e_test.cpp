// The application update with the built bundle: a copy in a temporary home's Applications
// folder runs, the service offers a zipped copy with a higher version, the updater's script
// swaps the bundles after the old process ends, and the new copy starts and reports the
// finished update; a swap cut short is finished by the next start. The account key lives in a
// private keyring (see with-keyring.sh).
#include "account/AuthManager.h"
#include "platform/Bundle.h"
#include "platform/CredentialStore.h"
#include "platform/ExecutableProcesses.h"
#include "qvservice/ServiceFixture.h"
#include "support/adopted_processes.h"
#include "support/app_bundle.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "updates/AppUpdateJournal.h"
#include "updates/AppUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

namespace qv {
namespace {

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

class ApplicationUpdate : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        // Each start of the application frees the gateway's ports by force.
        for (quint16 port : {quint16(8789), quint16(8799)}) {
            if (qvtest::somethingListensOn(port))
                GTEST_SKIP() << "a listener this test did not start holds port " << port;
        }
        ServiceFixture::SetUp();
        // The copies the updater's script starts become this test's children when it ends.
        qvtest::adoptOrphanedDescendants();
        home = dir.path() + "/home";
        QDir().mkpath(home + "/run");
        QFile::setPermissions(home + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        app = qvtest::installBundleIntoApplications(home);
        ASSERT_FALSE(app.isEmpty());
        executable = app + "/Contents/MacOS/Quorvane";
        ready = true;
    }
    void TearDown() override {
        if (!ready)
            return;
        // By id, never by executable path: a copy whose bundle was swapped away runs from
        // another path (or a deleted file) and would be missed, keeping its ports.
        for (QProcess* copy : {&old, &again}) {
            if (copy->state() == QProcess::NotRunning)
                continue;
            copy->terminate();
            if (!copy->waitForFinished(30000))
                copy->kill();
            copy->waitForFinished(5000);
        }
        for (int round = 0; round < 5; ++round) {
            const std::vector<pid_t> started = qvtest::childProcesses();
            if (started.empty())
                break;
            qvtest::endProcesses(started, 30000);
        }
        qvtest::unloadLaunchAgents(home, environment());
        // Nothing started here keeps a fixed port for the tests after this one.
        for (quint16 port : {quint16(8789), quint16(8790), quint16(8799)})
            EXPECT_TRUE(waitFor([&] { return !qvtest::somethingListensOn(port); }, 10000))
                << "port " << port << " is still held";
        ServiceFixture::TearDown();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        qvtest::putHome(env, home);
        qvtest::putServiceAddresses(env, apiBaseURL(), webBaseURL(), versionURL());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("LANGUAGE", "en");
        // DBUS_SESSION_BUS_ADDRESS stays: the private bus with this test's keyring.
        return env;
    }

    // The built bundle with `version` in its Info.plist, zipped with the bundle at the top.
    QByteArray zippedBundle(const QString& version) {
        const QString tree = dir.path() + "/new-build";
        const QString copy = qvtest::copyBundleTo(tree + "/Quorvane.app");
        EXPECT_FALSE(copy.isEmpty());
        // The copy shares its files with the build by hard links: a new file, not an edit.
        const QString plist = copy + "/Contents/Info.plist";
        QByteArray text = qvtest::readFile(plist);
        const QString shipped = Bundle::versionFromInfoPlist(plist);
        text.replace("<string>" + shipped.toUtf8() + "</string>",
                     "<string>" + version.toUtf8() + "</string>");
        QFile::remove(plist);
        qvtest::writeFile(plist, text);
        EXPECT_EQ(Bundle::versionFromInfoPlist(plist), version);
        const QString output = dir.path() + "/new-build.zip";
        QProcess zip;
        zip.setWorkingDirectory(tree);
        zip.start("/usr/bin/zip", {"-q", "-r", "-y", "-1", output, "Quorvane.app"});
        EXPECT_TRUE(zip.waitForFinished(300000) && zip.exitCode() == 0);
        return qvtest::readFile(output);
    }

    VersionInfo publish(const QString& name, const QByteArray& bytes, const QString& version) {
        service().publishObject(("downloads/" + name).toStdString(), bytes.toStdString());
        VersionInfo offer;
        offer.version = version;
        offer.downloadUrl =
            QString::fromStdString(service().objectURL(("downloads/" + name).toStdString()));
        offer.sha256 = QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        return offer;
    }

    // The updater of the running copy, as its progress panel drives it; its script and the
    // bundle it starts get the copy's environment. With `killBefore`, the script is killed
    // (SIGKILL) just before it runs that command.
    AppUpdater::Environment updaterFor(qint64 pid, const QString& killBefore = {}) {
        AppUpdater::Environment e;
        e.bundlePath = app;
        e.updateMarkerPath = home + "/update-marker";
        e.failureRecordPath = home + "/.local/state/Quorvane/update-failed";
        e.processId = pid;
        e.exchangeToolPath = app + "/Contents/MacOS/bundle-exchange";
        e.startScript = [this, killBefore](const QString& script, const QStringList& arguments) {
            QProcess bash;
            bash.setProgram("/bin/bash");
            if (killBefore.isEmpty())
                bash.setArguments(QStringList{script} + arguments);
            else
                bash.setArguments(QStringList{"-c",
                                              "set -T; trap '[ \"$BASH_COMMAND\" = \"" +
                                                  killBefore +
                                                  "\" ] && kill -9 $$' DEBUG; source \"$0\" \"$@\"",
                                              script} +
                                  arguments);
            bash.setProcessEnvironment(environment());
            bash.setStandardOutputFile(QProcess::nullDevice());
            bash.setStandardErrorFile(QProcess::nullDevice());
            return bash.startDetached(&scriptPid);
        };
        // The application quits on SIGTERM, the road its own quit takes.
        e.quit = [pid] { ::kill(pid_t(pid), SIGTERM); };
        return e;
    }

    UpdateState run(AppUpdater& updater, const VersionInfo& offer) {
        bool finished = false;
        EXPECT_TRUE(updater.performUpdate(offer, [&] { finished = true; }));
        EXPECT_TRUE(waitFor([&] { return finished; }, 300000));
        return updater.state.get();
    }

    bool storeApiKey(const QString& key) {
        std::optional<bool> stored;
        CredentialStore::shared().write(AuthManager::credentialAccount, key,
                                        [&](const CredentialResult& r) { stored = r.ok; });
        waitFor([&] { return stored.has_value(); }, 30000);
        return stored.value_or(false);
    }

    std::vector<nlohmann::json> reportedEvents() {
        std::vector<nlohmann::json> events;
        for (const auto& request : requests("/v1/client-event-report")) {
            const auto batch = nlohmann::json::parse(request.body, nullptr, false);
            if (!batch.is_array())
                continue;
            for (const auto& text : batch) {
                if (text.is_string())
                    events.push_back(
                        nlohmann::json::parse(text.get<std::string>(), nullptr, false));
            }
        }
        return events;
    }

    // The old copy: its first start installs the runtime and stamps its version; from then on
    // the account is signed in, so the events of the next start carry its key.
    std::string startOldCopySignedIn(const QString& shipped) {
        old.setProcessEnvironment(environment());
        old.setProcessChannelMode(QProcess::MergedChannels);
        old.start(executable);
        EXPECT_TRUE(old.waitForStarted(10000));
        const QString stamp = home + "/.vantorix-quorvane/version";
        EXPECT_TRUE(waitFor([&] { return qvtest::readFile(stamp).trimmed() == shipped; }, 180000))
            << QString::fromUtf8(old.readAll()).toStdString();
        const std::string apiKey = seedAccount();
        EXPECT_TRUE(storeApiKey(QString::fromStdString(apiKey)));
        return apiKey;
    }

    std::optional<nlohmann::json> updateComplete(int ms) {
        std::optional<nlohmann::json> complete;
        waitFor(
            [&] {
                for (const auto& event : reportedEvents()) {
                    if (event.is_object() && event.contains("ext") && event["ext"].is_object() &&
                        event["ext"].value("action", "") == "update_complete")
                        complete = event["ext"];
                }
                return complete.has_value();
            },
            ms);
        return complete;
    }

    QStringList besideTheBundle() const {
        return QDir(home + "/Applications")
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString log() {
        return QString::fromUtf8(qvtest::readFile(home + "/.local/state/Quorvane/quorvane.log"));
    }

    QTemporaryDir dir;
    // The copies this test starts; the script's copies are adopted (see SetUp).
    QProcess old;
    QProcess again;
    qint64 scriptPid = 0;
    QString home;
    QString app;
    QString executable;
    bool ready = false;
};

TEST_F(ApplicationUpdate, TheNewCopyReplacesTheOldOneStartsAndReportsTheUpdate) {
    const QString shipped = Bundle::versionFromInfoPlist(app + "/Contents/Info.plist");
    const QString next = QString::number(shipped.section('.', 0, 0).toInt() + 1) + ".0.0";
    const VersionInfo offer = publish("Quorvane-" + next + ".zip", zippedBundle(next), next);

    const std::string apiKey = startOldCopySignedIn(shipped);
    ASSERT_FALSE(HasFailure());
    const QString stamp = home + "/.vantorix-quorvane/version";

    AppUpdater updater(updaterFor(old.processId()));
    // A download that does not verify changes nothing, and the old copy keeps running.
    VersionInfo wrongDigest = offer;
    wrongDigest.sha256 = QString(64, 'e');
    EXPECT_EQ(run(updater, wrongDigest),
              UpdateState::failedWith(UpdateDownload::checksumFailedText));
    EXPECT_EQ(old.state(), QProcess::Running);
    EXPECT_EQ(Bundle::versionFromInfoPlist(app + "/Contents/Info.plist"), shipped);
    EXPECT_EQ(besideTheBundle(), QStringList{"Quorvane.app"});

    // The real offer: the old copy quits, the script swaps and starts the new one.
    EXPECT_EQ(run(updater, offer).phase, UpdatePhase::done);
    ASSERT_TRUE(old.waitForFinished(60000)) << "the old copy did not quit";
    EXPECT_EQ(old.exitCode(), 0);
    ASSERT_TRUE(
        waitFor([&] { return Bundle::versionFromInfoPlist(app + "/Contents/Info.plist") == next; },
                120000));
    // The new copy installs for its version and reports the update, signed in.
    const std::optional<nlohmann::json> complete = updateComplete(240000);
    ASSERT_TRUE(complete) << log().toStdString();
    // Sent by the new build, about itself.
    EXPECT_EQ(complete->value("app_version", ""), next.toStdString()) << complete->dump();
    EXPECT_EQ((*complete)["params"].value("version", ""), next.toStdString());
    EXPECT_EQ((*complete)["params"].value("type", ""), "app");
    EXPECT_FALSE(ExecutableProcesses::find(executable).empty()) << "the new copy runs";
    EXPECT_EQ(qvtest::readFile(stamp).trimmed(), next);
    EXPECT_FALSE(QFileInfo::exists(home + "/update-marker")) << "the new copy read the marker";
    EXPECT_EQ(AppUpdater::takeFailureRecord(home + "/.local/state/Quorvane/update-failed"), "");
    // Nothing of the update is left beside the bundle.
    EXPECT_TRUE(waitFor([&] { return besideTheBundle() == QStringList{"Quorvane.app"}; }, 30000));
    EXPECT_FALSE(log().contains(QString::fromStdString(apiKey))) << "the key reached the log";
}

// The script is killed right after the two bundles traded places: before it wrote the marker,
// removed the old bundle and started the new one. The next start, of the new copy now at the
// bundle path, finishes the swap: it reports the update, and nothing of it is left.
TEST_F(ApplicationUpdate, ASwapCutShortIsFinishedByTheNextStart) {
    const QString shipped = Bundle::versionFromInfoPlist(app + "/Contents/Info.plist");
    const QString next = QString::number(shipped.section('.', 0, 0).toInt() + 1) + ".0.0";
    const VersionInfo offer = publish("Quorvane-" + next + ".zip", zippedBundle(next), next);
    startOldCopySignedIn(shipped);
    ASSERT_FALSE(HasFailure());

    AppUpdater updater(updaterFor(old.processId(), "step swapped"));
    EXPECT_EQ(run(updater, offer).phase, UpdatePhase::done);
    ASSERT_TRUE(old.waitForFinished(60000)) << "the old copy did not quit";
    // The script became this test's child when the process that started it ended; reaped once.
    bool scriptEnded = false;
    ASSERT_TRUE(waitFor(
        [&] {
            scriptEnded = scriptEnded || ::waitpid(pid_t(scriptPid), nullptr, WNOHANG) == scriptPid;
            return scriptEnded;
        },
        120000));
    EXPECT_EQ(Bundle::versionFromInfoPlist(app + "/Contents/Info.plist"), next);
    EXPECT_FALSE(QFileInfo::exists(home + "/update-marker"));
    EXPECT_EQ(besideTheBundle().size(), 2) << besideTheBundle().join(", ");
    EXPECT_TRUE(ExecutableProcesses::find(executable).empty()) << "nothing started the new copy";

    again.setProcessEnvironment(environment());
    again.setProcessChannelMode(QProcess::MergedChannels);
    again.start(executable);
    ASSERT_TRUE(again.waitForStarted(10000));
    const std::optional<nlohmann::json> complete = updateComplete(240000);
    ASSERT_TRUE(complete) << log().toStdString();
    EXPECT_EQ(complete->value("app_version", ""), next.toStdString()) << complete->dump();
    EXPECT_EQ((*complete)["params"].value("version", ""), next.toStdString());
    EXPECT_EQ(again.state(), QProcess::Running);
    EXPECT_TRUE(log().contains("finished the update to " + next + " that was cut short"));
    EXPECT_FALSE(QFileInfo::exists(home + "/update-marker")) << "the new copy read the marker";
    EXPECT_EQ(AppUpdater::takeFailureRecord(home + "/.local/state/Quorvane/update-failed"), "");
    EXPECT_TRUE(waitFor([&] { return besideTheBundle() == QStringList{"Quorvane.app"}; }, 30000));
}

// A swap on a file system without the one-step exchange, cut between its two renames: the
// bundle path is empty, and the only copies lie in the hidden update folder. The copy a user
// can still start there (the old one) finishes the swap before anything else, starts the new
// application at the bundle path and never registers itself.
TEST_F(ApplicationUpdate, ACopyStartedFromTheUpdateFolderMendsTheBundlePath) {
    const QString shipped = Bundle::versionFromInfoPlist(app + "/Contents/Info.plist");
    const QString next = QString::number(shipped.section('.', 0, 0).toInt() + 1) + ".0.0";
    const QString work = home + "/Applications/.quorvane-update-Ab12Cd";
    ASSERT_TRUE(QDir().mkpath(work));
    const QString previous = work + "/previous.app";
    ASSERT_TRUE(QDir().rename(app, previous));
    // The new build, a copy of this one with the higher version.
    const QString fresh = qvtest::copyBundleTo(work + "/Quorvane-update.app");
    ASSERT_FALSE(fresh.isEmpty());
    const QString plist = fresh + "/Contents/Info.plist";
    QByteArray text = qvtest::readFile(plist);
    text.replace("<string>" + shipped.toUtf8() + "</string>",
                 "<string>" + next.toUtf8() + "</string>");
    QFile::remove(plist);
    qvtest::writeFile(plist, text);
    AppUpdateJournal journal;
    journal.appName = "Quorvane.app";
    journal.version = next;
    journal.oldBundle = *FileIdentity::ofFolder(previous);
    journal.newBundle = *FileIdentity::ofFolder(fresh);
    ASSERT_TRUE(journal.write(work));
    ASSERT_TRUE(AppUpdateJournal::appendStep(work, "swapping"));
    ASSERT_FALSE(QFileInfo::exists(app));

    QProcess staged;
    staged.setProcessEnvironment(environment());
    staged.setProcessChannelMode(QProcess::MergedChannels);
    staged.start(previous + "/Contents/MacOS/Quorvane");
    ASSERT_TRUE(staged.waitForFinished(60000)) << "the copy in the update folder kept running";
    const QString output = QString::fromUtf8(staged.readAll());
    EXPECT_EQ(staged.exitCode(), 0) << output.toStdString();
    EXPECT_EQ(Bundle::versionFromInfoPlist(app + "/Contents/Info.plist"), next)
        << output.toStdString();
    EXPECT_TRUE(QFileInfo(executable).isExecutable());
    // The application at the bundle path runs, and its start reads the marker of the update.
    EXPECT_TRUE(waitFor([&] { return !ExecutableProcesses::find(executable).empty(); }, 30000))
        << output.toStdString();
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists(home + "/update-marker"); }, 120000));
    const QString entry =
        QString::fromUtf8(qvtest::readFile(home + "/.local/share/applications/quorvane.desktop"));
    EXPECT_FALSE(entry.contains(".quorvane-update-")) << entry.toStdString();
    EXPECT_TRUE(waitFor([&] { return besideTheBundle() == QStringList{"Quorvane.app"}; }, 60000))
        << besideTheBundle().join(", ").toStdString();
}

} // namespace
} // namespace qv
