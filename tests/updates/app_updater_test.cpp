#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/AppUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

namespace qv {
namespace {

// A bundle whose executable only records that it was started, and which one it was.
void makeBundle(const QString& appPath, const QString& name, const QString& startedFile) {
    const QString exe = appPath + "/Contents/MacOS/Quorvane";
    qvtest::writeFile(exe, ("#!/bin/sh\necho " + name + " > '" + startedFile + "'\n").toUtf8());
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qvtest::writeFile(appPath + "/Contents/Resources/which", name.toUtf8());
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
    void SetUp() override {
        ArchiveFixture::SetUp();
        apps = scratch("Applications");
        started = scratch("state") + "/started";
        makeBundle(apps + "/Quorvane.app", "old", started);
        oldProcess.start("/bin/sleep", {"1"});
        ASSERT_TRUE(oldProcess.waitForStarted());
    }
    void TearDown() override { oldProcess.waitForFinished(5000); }

    AppUpdater::Environment environment() {
        AppUpdater::Environment e;
        e.bundlePath = apps + "/Quorvane.app";
        e.updateMarkerPath = scratch("state") + "/marker";
        e.failureRecordPath = scratch("state") + "/update-failed";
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
    AppUpdater updater(environment());
    EXPECT_EQ(run(updater, publish("app.zip", zip(src), "1.5.0")).phase, UpdatePhase::done);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(qvtest::readFile(scratch("state") + "/marker"), "1.5.0");
    EXPECT_EQ(events, (QStringList{"update_download_start", "update_install_start"}));

    // The file appears before the started bundle has written its line.
    ASSERT_TRUE(waitFor([&] { return qvtest::readFile(started).endsWith("\n"); }));
    EXPECT_EQ(qvtest::readFile(started), "new\n");
    // The swap waited for the old process.
    EXPECT_EQ(oldProcess.state(), QProcess::NotRunning);
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "new");
    EXPECT_TRUE(waitFor([&] {
        return QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) ==
               QStringList{"Quorvane.app"};
    }));
    EXPECT_EQ(AppUpdater::takeFailureRecord(scratch("state") + "/update-failed"), "");
}

TEST_F(AppUpdaterTest, BadArchivesChangeNothing) {
    AppUpdater updater(environment());
    const QString noBundle = scratch("zip-nobundle");
    makeBundle(noBundle + "/deeper/Quorvane.app", "new", started);
    EXPECT_EQ(run(updater, publish("nobundle.zip", zip(noBundle))),
              UpdateState::failedWith("解压后未找到 Quorvane.app"));

    const QString hostile = scratch("zip-hostile");
    makeBundle(hostile + "/Quorvane.app", "new", started);
    QFile::link("/etc", hostile + "/Quorvane.app/Contents/etc");
    EXPECT_EQ(run(updater, publish("hostile.zip", zip(hostile))).phase, UpdatePhase::failed);

    VersionInfo wrong = publish("w.zip", zip(hostile));
    wrong.downloadUrl = "http://example.com/w.zip";
    EXPECT_EQ(run(updater, wrong), UpdateState::failedWith(UpdateDownload::invalidUrlText));

    EXPECT_EQ(quits, 0);
    EXPECT_EQ(events.count("update_failed"), 3);
    EXPECT_FALSE(QFileInfo::exists(scratch("state") + "/marker"));
    EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/Resources/which"), "old");
    EXPECT_EQ(QDir(apps).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"Quorvane.app"});
}

TEST_F(AppUpdaterTest, AFailedSwapRestoresTheOldBundleAndLeavesARecord) {
    const QString work = scratch("Applications/.quorvane-update-test");
    const QString script = work + "/swap.sh";
    qvtest::writeFile(script, AppUpdater::updaterScript());
    const QString record = scratch("state") + "/update-failed";
    // Reaped first: a child of ours that has ended but is not reaped still counts as running.
    const qint64 oldPid = oldProcess.processId();
    ASSERT_TRUE(oldProcess.waitForFinished(10000));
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

} // namespace
} // namespace qv
