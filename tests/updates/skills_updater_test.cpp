/*
 * Runs SkillsUpdater on archives published by the shared fixture, then checks the skills folder on
 * disk. run() starts an update and serves the Qt event loop until the completion callback fires,
 * so each test reads a settled state. The cases cover replacement folder by folder, failures that
 * must change nothing, an archive without skills, and the `.version` stamp that tells which
 * version is installed. Bundled skills take another way in, installBundledSkills(), which leaves
 * that stamp alone.
 */
#include "archive_fixture.h"
#include "support/temp_home.h"
#include "updates/ArchiveUnpacker.h"
#include "updates/SkillsUpdater.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace qv {
namespace {

class SkillsUpdaterTest : public qvtest::ArchiveFixture {
protected:
    // Runs the update and serves events until it reports back.
    UpdateState run(SkillsUpdater& updater, const VersionInfo& offer) {
        bool finished = false;
        EXPECT_TRUE(updater.performUpdate(offer, [&] { finished = true; }));
        QElapsedTimer clock;
        clock.start();
        // Each pass serves events for at most 20 ms and then looks at the flag again. After 60 s
        // the loop gives up, and the check below turns the hang into a test failure.
        while (!finished && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_TRUE(finished);
        return updater.state.get();
    }
};

TEST_F(SkillsUpdaterTest, ReplacesOnlyTheArchivesFoldersAndWritesTheStamp) {
    const QString skills = scratch("home/skills");
    qvtest::writeFile(skills + "/keep/SKILL.md", "kept");
    qvtest::writeFile(skills + "/report/SKILL.md", "old");
    // The bundle has no stale.md, so its disappearance shows that a skill folder is replaced as a
    // whole, not merged file by file.
    qvtest::writeFile(skills + "/report/stale.md", "old");
    const QString src = scratch("bundle");
    qvtest::writeFile(src + "/report/SKILL.md", "new");
    qvtest::writeFile(src + "/top-level-file.md", "ignored");
    qvtest::writeFile(src + "/.hidden/SKILL.md", "ignored");
    SkillsUpdater updater(skills);
    const VersionInfo offer = publish("skills.tar.gz", tarGz(src), "0.3");

    EXPECT_EQ(run(updater, offer).phase, UpdatePhase::done);
    EXPECT_DOUBLE_EQ(updater.progress.get(), 1.0);
    EXPECT_EQ(qvtest::readFile(skills + "/report/SKILL.md"), "new");
    EXPECT_FALSE(QFileInfo::exists(skills + "/report/stale.md"));
    EXPECT_EQ(qvtest::readFile(skills + "/keep/SKILL.md"), "kept");
    EXPECT_FALSE(QFileInfo::exists(skills + "/top-level-file.md"));
    EXPECT_FALSE(QFileInfo::exists(skills + "/.hidden"));
    EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.3");
}

TEST_F(SkillsUpdaterTest, FailuresLeaveTheSkillsAndTheStampAlone) {
    const QString skills = scratch("home2/skills");
    qvtest::writeFile(skills + "/report/SKILL.md", "old");
    // The stamp differs from the "0.2" of the offers below, so a stamp written before an install
    // succeeds would show in the last check.
    SkillsUpdater::writeSkillsVersion(skills, "0.1");
    SkillsUpdater updater(skills);

    const QString src = scratch("bundle2");
    qvtest::writeFile(src + "/report/SKILL.md", "new");
    VersionInfo wrongDigest = publish("s.tar.gz", tarGz(src), "0.2");
    // Has the length of a real digest, so the failure comes from comparing it with the archive's
    // own.
    wrongDigest.sha256 = QString(64, 'b');
    EXPECT_EQ(run(updater, wrongDigest),
              UpdateState::failedWith("SHA256 校验失败，文件可能已损坏"));

    const QString hostile = scratch("bundle3");
    qvtest::writeFile(hostile + "/report/SKILL.md", "new");
    // The digest matches here, so the link gets as far as unpacking, which explains the other
    // failure text.
    QFile::link("/etc", hostile + "/report/etc");
    EXPECT_EQ(run(updater, publish("h.tar.gz", tarGz(hostile), "0.2")),
              UpdateState::failedWith("解压安装失败"));

    EXPECT_EQ(run(updater, publish("junk.tar.gz", "not an archive", "0.2")),
              UpdateState::failedWith("解压安装失败"));

    const QString huge = scratch("bundle4");
    qvtest::writeFile(huge + "/report/SKILL.md", "new");
    // One byte over the limit. With --sparse tar records the hole instead of packing its zeros,
    // which keeps the archive small.
    writeHole(huge + "/report/zeros", ArchiveUnpacker::maxUnpackedBytes + 1);
    EXPECT_EQ(run(updater, publish("huge.tar.gz", tarGz(huge, {"--sparse"}), "0.2")),
              UpdateState::failedWith("解压安装失败"));

    EXPECT_EQ(qvtest::readFile(skills + "/report/SKILL.md"), "old");
    EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.1");
}

TEST_F(SkillsUpdaterTest, EmptyArchiveSucceedsAndStamps) {
    const QString skills = scratch("home4/skills");
    SkillsUpdater updater(skills);
    EXPECT_EQ(run(updater, publish("e.tar.gz", tarGz(scratch("empty")), "0.5")).phase,
              UpdatePhase::done);
    EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.5");
}

TEST(SkillsVersionStamp, ReadsTrimmedRefusesNonUtf8AndCreatesTheFolder) {
    const QTemporaryDir dir;
    const QString skills = dir.filePath("a/b/skills");
    EXPECT_FALSE(SkillsUpdater::installedSkillsVersion(skills));
    SkillsUpdater::writeSkillsVersion(skills, "1.2");
    EXPECT_EQ(qvtest::readFile(skills + "/.version"), "1.2");
    qvtest::writeFile(skills + "/.version", "1.4\n");
    EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "1.4");
    // These two bytes never occur in UTF-8, so the answer must be no version, not a string of
    // replacement characters.
    qvtest::writeFile(skills + "/.version", "\xff\xfe");
    EXPECT_FALSE(SkillsUpdater::installedSkillsVersion(skills));
}

TEST(SkillsInstall, BundledSkillsReplaceFoldersKeepTheStampAndCopyLinksAsLinks) {
    const QTemporaryDir dir;
    const QString source = dir.filePath("src");
    const QString skills = dir.filePath("skills");
    qvtest::writeFile(source + "/a/SKILL.md", "shipped");
    // The target lies outside the source folder; the copy must still be a link, not the contents
    // of that file.
    QFile::link("/etc/hostname", source + "/a/outside");
    qvtest::writeFile(skills + "/a/SKILL.md", "updated");
    SkillsUpdater::writeSkillsVersion(skills, "0.9");
    SkillsUpdater::installBundledSkills(source, skills);
    EXPECT_EQ(qvtest::readFile(skills + "/a/SKILL.md"), "shipped");
    EXPECT_TRUE(QFileInfo(skills + "/a/outside").isSymLink());
    EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.9");
}

} // namespace
} // namespace qv
