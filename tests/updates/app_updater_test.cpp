#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/AppUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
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
