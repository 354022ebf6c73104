/*
 * Runs package updates from download to swap and checks what they leave on disk, when they stop
 * and restart the gateway, and which events they report. Each test builds an updater on the
 * fixture's environment, publishes archives made on the spot and pumps the event loop until the
 * updater calls back. The fakes record into the fixture's lists, so the records of several updates
 * in one test pile up until the test clears them.
 */
#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/BundleUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace qv {
namespace {

// The runtime is faked at its edges (agent, probe, "--version"); the package folder, the
// archives, the download and the swap are real.
class BundleUpdaterTest : public qvtest::ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        packageDir = scratch("install/lib/node_modules") + "/vantorix";
        qvtest::writeFile(packageDir + "/vantorix.mjs", "1.0.0");
        qvtest::writeFile(packageDir + "/package.json", "old");
    }

    // The callbacks hold the fixture's pointer, so an updater built from this must not outlive the
    // test. They read gatewayAnswers when called, which lets a test change the answer between two
    // runs of the same updater.
    BundleUpdater::Environment environment() {
        BundleUpdater::Environment e;
        e.runtimePackageDir = packageDir;
        e.stopGateway = [this] { calls << "stop"; };
        e.restartGateway = [this] { calls << "restart"; };
        e.waitForGateway = [this](const QString& version, double) {
            awaitedVersions << version;
            return gatewayAnswers;
        };
        // The fake runtime tells the version its entry module holds.
        e.installedVersion = [this]() -> std::optional<QString> {
            const QString text = QString::fromUtf8(qvtest::readFile(packageDir + "/vantorix.mjs"));
            if (text == "broken")
                return std::nullopt;
            return text;
        };
        // Only events that carry a reason add to reasons, so its positions do not line up with
        // those in events.
        e.track = [this](const QString& event, const BundleUpdater::Params& params) {
            events << event;
            if (params.count("reason"))
                reasons << params.at("reason");
        };
        return e;
    }

    VersionInfo offerFor(const QString& entryModule, const QString& version = "2.0.0") {
        const QString src = scratch("bundle-" + version + entryModule.left(3));
        if (!entryModule.isEmpty())
            qvtest::writeFile(src + "/vantorix.mjs", entryModule.toUtf8());
        qvtest::writeFile(src + "/lib/gateway.js", "new");
        return publish("bundle-" + version + entryModule.left(3) + ".tar.gz", tarGz(src), version);
    }

    // Needs an updater that is free to start, since a refused performUpdate fails the test. The
    // loop has to process events on this thread while it waits, up to 60 seconds, and the state is
    // read only afterwards.
    UpdateState run(BundleUpdater& updater, const VersionInfo& offer) {
        bool finished = false;
        EXPECT_TRUE(updater.performUpdate(offer, [&] { finished = true; }));
        QElapsedTimer clock;
        clock.start();
        while (!finished && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(finished);
        return updater.state.get();
    }

    void expectOldPackage() {
        EXPECT_EQ(qvtest::readFile(packageDir + "/vantorix.mjs"), "1.0.0");
        EXPECT_EQ(qvtest::readFile(packageDir + "/package.json"), "old");
        // Only the offered bundles hold this file, so finding it would mean that a part of the new
        // package stayed.
        EXPECT_FALSE(QFileInfo::exists(packageDir + "/lib/gateway.js"));
        // Nothing of the staging is left beside the package.
        EXPECT_EQ(QDir(QFileInfo(packageDir).absolutePath())
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{"vantorix"});
    }

    QString packageDir;
    QStringList calls;
    QStringList events;
    QStringList reasons;
    QStringList awaitedVersions;
    bool gatewayAnswers = true;
};

TEST_F(BundleUpdaterTest, InstallsTheNewPackageAndRestartsTheGateway) {
    BundleUpdater updater(environment());
    std::vector<double> progress;
    updater.progress.subscribe([&](double p) { progress.push_back(p); });
    EXPECT_EQ(run(updater, offerFor("2.0.0")).phase, UpdatePhase::done);
    EXPECT_EQ(qvtest::readFile(packageDir + "/vantorix.mjs"), "2.0.0");
    EXPECT_EQ(qvtest::readFile(packageDir + "/lib/gateway.js"), "new");
    // The old package had this file and the bundle has not, so its absence shows that the folder
    // was replaced as a whole and not merged.
    EXPECT_FALSE(QFileInfo::exists(packageDir + "/package.json"));
    EXPECT_EQ(calls, (QStringList{"stop", "restart"}));
    EXPECT_EQ(awaitedVersions, QStringList{"2.0.0"});
    EXPECT_EQ(events, (QStringList{"update_download_start", "update_install_start"}));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    // Progress may repeat a value but must not go back, over the download and the install
    // together.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(QDir(QFileInfo(packageDir).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"vantorix"});
}

TEST_F(BundleUpdaterTest, BadDownloadsAndArchivesLeaveTheGatewayAlone) {
    BundleUpdater updater(environment());
    VersionInfo wrongDigest = offerFor("2.0.0");
    // It has the length of a SHA-256 in hex, so it is the comparison with the archive that fails
    // and not the form of the digest.
    wrongDigest.sha256 = QString(64, 'd');
    EXPECT_EQ(run(updater, wrongDigest),
              UpdateState::failedWith(UpdateDownload::checksumFailedText));

    EXPECT_EQ(run(updater, offerFor("")).phase, UpdatePhase::failed); // no entry module

    const QString hostile = scratch("hostile-bundle");
    qvtest::writeFile(hostile + "/vantorix.mjs", "2.0.0");
    // The link points five levels above the package's root. The entry module beside it is in
    // order, so the link is the reason for the refusal.
    QFile::link("../../../../../etc", hostile + "/etc");
    EXPECT_EQ(run(updater, publish("hostile.tar.gz", tarGz(hostile))).phase, UpdatePhase::failed);

    // A few kilobytes that would unpack past the bound.
    const QString huge = scratch("huge-bundle");
    qvtest::writeFile(huge + "/vantorix.mjs", "2.0.0");
    // The hole is one byte over the bound by itself. With --sparse, tar records it as a gap
    // instead of writing the zeros.
    writeHole(huge + "/zeros", ArchiveUnpacker::maxUnpackedBytes + 1);
    const UpdateState tooLarge = run(updater, publish("huge.tar.gz", tarGz(huge, {"--sparse"})));
    EXPECT_TRUE(tooLarge.reason.startsWith("解压失败：the archive unpacks to more than"))
        << tooLarge.reason;

    // Holds for all four updates above: each fails before the gateway is touched, so a bad archive
    // costs no downtime.
    EXPECT_TRUE(calls.isEmpty());
    expectOldPackage();
    EXPECT_EQ(events.count("update_failed"), 4);
    EXPECT_EQ(reasons.first(), UpdateDownload::checksumFailedText);
}

TEST_F(BundleUpdaterTest, ABrokenRuntimeIsRolledBackAndTheGatewayRestarted) {
    BundleUpdater updater(environment());
    EXPECT_EQ(run(updater, offerFor("broken")),
              UpdateState::failedWith("网关未能以新版本启动，已恢复旧版本"));
    expectOldPackage();
    // The first pair belongs to the new package, the second to putting the old one back. The
    // gateway's wait would have answered true here, so the missing version alone causes the
    // rollback.
    EXPECT_EQ(calls, (QStringList{"stop", "restart", "stop", "restart"}));

    calls.clear();
    // Now the package tells its version as it should and only the wait for the gateway fails.
    gatewayAnswers = false;
    EXPECT_EQ(run(updater, offerFor("2.0.0")).phase, UpdatePhase::failed);
    expectOldPackage();

    // Without a version there is no failure event.
    events.clear();
    VersionInfo unnamed = offerFor("2.0.0");
    unnamed.version.clear();
    EXPECT_EQ(run(updater, unnamed).phase, UpdatePhase::failed);
    EXPECT_FALSE(events.contains("update_failed"));
}

} // namespace
} // namespace qv
