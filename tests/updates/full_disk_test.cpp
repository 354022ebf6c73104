// Updates on a disk that fills up: a small tmpfs holds the skills, the runtime package or the
// application. Whether the download is refused for want of room, runs into a full disk, or
// the unpacking does, the old skills, runtime and application stay whole, nothing of the
// update is left, and the failure says what happened.
#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/AppUpdater.h"
#include "updates/BundleUpdater.h"
#include "updates/SkillsUpdater.h"
#include "updates/UpdateDownload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qv {
namespace {

constexpr qint64 mib = 1024 * 1024;

// A tmpfs of `bytes` mounted on `folder` while it lives.
class SmallDisk {
public:
    SmallDisk(const QString& folder, qint64 bytes) : folder_(QFile::encodeName(folder)) {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder_.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(folder_.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    QByteArray folder_;
    bool mounted_ = false;
};

QStringList entriesOf(const QString& dir) {
    QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

template <typename Updater> UpdateState run(Updater& updater, const VersionInfo& offer) {
    bool finished = false;
    EXPECT_TRUE(updater.performUpdate(offer, [&] { finished = true; }));
    QElapsedTimer clock;
    clock.start();
    while (!finished && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(finished);
    return updater.state.get();
}

class FullDisk : public qvtest::ArchiveFixture {
protected:
    void SetUp() override {
        ArchiveFixture::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        disk_ = std::make_unique<SmallDisk>(scratch("disk"), 4 * mib);
        if (!disk_->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        root = scratch("disk");
        // 6 MiB that no compression makes smaller, and 6 MiB of zeros in a small archive.
        const QString noise = scratch("noise");
        QByteArray bytes(6 * mib, Qt::Uninitialized);
        QRandomGenerator generator(7);
        generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        writeTree = [](const QString& dir, const QByteArray& content) {
            qvtest::writeFile(dir + "/alpha/SKILL.md", "alpha");
            qvtest::writeFile(dir + "/alpha/data.bin", content);
        };
        writeTree(noise, bytes);
        noiseTar = tarGz(noise);
        const QString zeros = scratch("zeros");
        writeTree(zeros, QByteArray(6 * mib, '\0'));
        zerosTar = tarGz(zeros);
        ASSERT_LT(zerosTar.size(), mib);
    }
    void TearDown() override {
        disk_.reset();
        ArchiveFixture::TearDown();
    }

    // What the disk holds now, to see that a failed update gave its room back.
    qint64 used() const {
        const QStorageInfo storage(root);
        return storage.bytesTotal() - storage.bytesAvailable();
    }

    // The same archive offered with its size (refused before the download), without it (the
    // download runs into the full disk), and one that only the unpacking fills the disk with.
    struct Offer {
        const char* what;
        VersionInfo offer;
        QString reasonStart;
    };
    std::vector<Offer> offers(const QString& name) {
        VersionInfo sized = publish(name + "-noise.tar.gz", noiseTar, "2.0.0");
        sized.size = noiseTar.size();
        return {
            {"refused before the download", sized,
             UpdateDownload::downloadFailedPrefix + "not enough free space in "},
            {"the download fills the disk", unannounced(name),
             UpdateDownload::downloadFailedPrefix + "No space left on device"},
            {"the unpacking fills the disk", publish(name + "-zeros.tar.gz", zerosTar, "2.0.0"),
             "解压失败：no space left on the device while unpacking into "},
        };
    }

    // 6 MiB sent without a length, so that only the full disk stops it.
    VersionInfo unannounced(const QString& name) {
        qvservice::StreamedBody body;
        body.head = "\x1f\x8b";
        body.piece = std::string(64 * 1024, 'n');
        body.count = 96;
        const std::string path = "downloads/" + name.toStdString() + "-unannounced.bin";
        // As an object store serves an archive: as it is, never compressed on the way.
        service().script("/" + path, {.stream = body, .contentType = "application/octet-stream"});
        VersionInfo offer;
        offer.version = "2.0.0";
        offer.downloadUrl = QString::fromStdString(service().objectURL(path));
        offer.sha256 = QString(64, 'a');
        return offer;
    }

    QString root;
    QByteArray noiseTar;
    QByteArray zerosTar;
    std::function<void(const QString&, const QByteArray&)> writeTree;

private:
    std::unique_ptr<SmallDisk> disk_;
};

TEST_F(FullDisk, TheRuntimeStaysWholeAndTheGatewayRunning) {
    const QString packageDir = root + "/lib/node_modules/vantorix";
    qvtest::writeFile(packageDir + "/vantorix.mjs", "1.0.0");
    const qint64 before = used();
    QStringList calls;
    BundleUpdater::Environment e;
    e.runtimePackageDir = packageDir;
    e.stopGateway = [&] { calls << "stop"; };
    e.restartGateway = [&] { calls << "restart"; };
    e.waitForGateway = [](const QString&, double) { return true; };
    e.installedVersion = [] { return std::optional<QString>("2.0.0"); };
    BundleUpdater updater(e);
    for (const Offer& o : offers("runtime")) {
        const UpdateState state = run(updater, o.offer);
        EXPECT_EQ(state.phase, UpdatePhase::failed) << o.what;
        EXPECT_TRUE(state.reason.startsWith(o.reasonStart)) << o.what << ": " << state.reason;
        EXPECT_EQ(qvtest::readFile(packageDir + "/vantorix.mjs"), "1.0.0") << o.what;
        EXPECT_EQ(entriesOf(root + "/lib/node_modules"), QStringList{"vantorix"}) << o.what;
        EXPECT_EQ(used(), before) << o.what;
    }
    EXPECT_TRUE(calls.isEmpty()) << "the gateway was stopped for an update that could not land";
}

TEST_F(FullDisk, TheSkillsAndTheirStampStayWhole) {
    const QString skills = root + "/skills";
    qvtest::writeFile(skills + "/report/SKILL.md", "old report");
    SkillsUpdater::writeSkillsVersion(skills, "0.1");
    const qint64 before = used();
    SkillsUpdater updater(skills);
    for (const Offer& o : offers("skills")) {
        const UpdateState state = run(updater, o.offer);
        EXPECT_EQ(state.phase, UpdatePhase::failed) << o.what;
        // Silent to the user: the reason of an unpacking is in the log, the state says it
        // failed to install.
        if (QString(o.what) != "the unpacking fills the disk")
            EXPECT_TRUE(state.reason.startsWith(o.reasonStart)) << o.what << ": " << state.reason;
        EXPECT_EQ(qvtest::readFile(skills + "/report/SKILL.md"), "old report") << o.what;
        EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.1") << o.what;
        EXPECT_EQ(entriesOf(skills), (QStringList{".version", "report"})) << o.what;
        EXPECT_EQ(used(), before) << o.what;
    }
}

TEST_F(FullDisk, TheApplicationStaysWholeAndRunning) {
    const QString apps = root + "/Applications";
    qvtest::writeFile(apps + "/Quorvane.app/Contents/MacOS/Quorvane", "#!/bin/sh\necho old\n");
    QFile::setPermissions(apps + "/Quorvane.app/Contents/MacOS/Quorvane",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const qint64 before = used();
    int quits = 0;
    bool scriptStarted = false;
    AppUpdater::Environment e;
    e.bundlePath = apps + "/Quorvane.app";
    e.updateMarkerPath = scratch("state") + "/marker";
    e.failureRecordPath = scratch("state") + "/update-failed";
    e.processId = ::getpid();
    e.startScript = [&](const QString&, const QStringList&) { return scriptStarted = true; };
    e.quit = [&] { ++quits; };
    AppUpdater updater(e);
    // The application comes as a zip: the same trees, zipped.
    const QString noise = scratch("zip-noise");
    QByteArray bytes(6 * mib, Qt::Uninitialized);
    QRandomGenerator(9).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    qvtest::writeFile(noise + "/Quorvane.app/Contents/MacOS/Quorvane", bytes);
    const QByteArray noiseZip = zip(noise);
    const QString zeros = scratch("zip-zeros");
    qvtest::writeFile(zeros + "/Quorvane.app/Contents/MacOS/Quorvane", QByteArray(6 * mib, '\0'));
    VersionInfo sized = publish("app-noise.zip", noiseZip, "2.0.0");
    sized.size = noiseZip.size();
    const Offer cases[] = {
        {"refused before the download", sized,
         UpdateDownload::downloadFailedPrefix + "not enough free space in "},
        {"the download fills the disk", unannounced("app"),
         UpdateDownload::downloadFailedPrefix + "No space left on device"},
        {"the unpacking fills the disk", publish("app-zeros.zip", zip(zeros), "2.0.0"),
         "解压失败：no space left on the device while unpacking into "},
    };
    for (const Offer& o : cases) {
        const UpdateState state = run(updater, o.offer);
        EXPECT_EQ(state.phase, UpdatePhase::failed) << o.what;
        EXPECT_TRUE(state.reason.startsWith(o.reasonStart)) << o.what << ": " << state.reason;
        EXPECT_EQ(entriesOf(apps), QStringList{"Quorvane.app"}) << o.what;
        EXPECT_EQ(qvtest::readFile(apps + "/Quorvane.app/Contents/MacOS/Quorvane"),
                  "#!/bin/sh\necho old\n")
            << o.what;
        EXPECT_EQ(used(), before) << o.what;
    }
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(scriptStarted);
}

} // namespace
} // namespace qv
