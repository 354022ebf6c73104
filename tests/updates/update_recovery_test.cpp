// The start-time recovery on the states a kill leaves, laid out by hand: what it puts back,
// what it keeps, and what it never touches.
#include "support/log_lines.h"
#include "support/temp_home.h"
#include "updates/AppSwapRecovery.h"
#include "updates/AppUpdateJournal.h"
#include "updates/UpdateRecovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

using Step = UpdateRecovery::Step;

QString whoIs(const QString& packageDir) {
    return QString::fromUtf8(qvtest::readFile(packageDir + "/vantorix.mjs"));
}

QStringList entriesOf(const QString& dir) {
    QStringList names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

TEST(RuntimeRecovery, AnUpdateThatNeverPassedItsCheckIsUndoneOneThatPassedIsKept) {
    struct Case {
        const char* name;
        std::optional<Step> journal; // none: no journal at all
        bool corruptJournal;
        bool parked;          // the old package lies in "previous"
        const char* inPlace;  // what stands at the package's place: "old", "new" or ""
        const char* expected; // what stands there afterwards
    };
    const std::vector<Case> cases{
        {"download cut short", std::nullopt, false, false, "old", "old"},
        {"unpacked, not swapped", Step::verified, false, false, "old", "old"},
        {"between the two renames", Step::parked, false, true, "", "old"},
        {"new in place, unchecked", Step::inPlace, false, true, "new", "old"},
        {"journal unreadable", Step::inPlace, true, true, "new", "old"},
        {"check passed", Step::passed, false, true, "new", "new"},
        {"old one removed", Step::passed, false, false, "new", "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QTemporaryDir dir;
        const QString modules = dir.filePath("lib/node_modules");
        const QString packageDir = modules + "/vantorix";
        const QString staging = modules + "/.vantorix-update-Ab3dE9";
        QDir().mkpath(staging);
        qvtest::writeFile(staging + "/bundle.tar.gz.part", "partial");
        qvtest::writeFile(staging + "/package/lib/half.js", "new");
        if (c.journal) {
            ASSERT_TRUE(UpdateRecovery::writeJournal(staging, {"2.0.0", *c.journal}));
        }
        if (c.corruptJournal)
            qvtest::writeFile(staging + "/journal.json", "{\"step\":");
        if (c.parked)
            qvtest::writeFile(staging + "/previous/vantorix.mjs", "old");
        if (QString(c.inPlace) != "")
            qvtest::writeFile(packageDir + "/vantorix.mjs", c.inPlace);

        UpdateRecovery::removeLeftovers(UpdateRecovery::recoverRuntime(packageDir));
        EXPECT_EQ(whoIs(packageDir), c.expected);
        EXPECT_EQ(entriesOf(modules), QStringList{"vantorix"});
    }
}

TEST(RuntimeRecovery, OnlyFoldersOfTheExactShapeAreTouchedAndNoLinkIsFollowed) {
    const QTemporaryDir dir;
    const QString modules = dir.filePath("node_modules");
    const QString packageDir = modules + "/vantorix";
    qvtest::writeFile(packageDir + "/vantorix.mjs", "new");
    // Each would roll the package back if it were taken for a staging folder.
    auto parkedUpdate = [](const QString& folder) {
        qvtest::writeFile(folder + "/previous/vantorix.mjs", "planted");
        UpdateRecovery::writeJournal(folder, {"2.0.0", Step::inPlace});
    };
    const QStringList lookalikes{".vantorix-update-Ab3dE", ".vantorix-update-Ab3dE99",
                                 "vantorix-update-Ab3dE9", ".vantorix-update-Ab3d.9",
                                 ".vantorix-update-Ab3dE9.old"};
    for (const QString& name : lookalikes)
        parkedUpdate(modules + "/" + name);
    const QString outside = dir.filePath("elsewhere");
    parkedUpdate(outside);
    ASSERT_TRUE(QFile::link(outside, modules + "/.vantorix-update-Link01"));
    qvtest::writeFile(modules + "/.vantorix-update-File01", "a file");

    const QStringList leftovers = UpdateRecovery::recoverRuntime(packageDir);
    EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(' ').toStdString();
    UpdateRecovery::removeLeftovers(leftovers);
    EXPECT_EQ(whoIs(packageDir), "new");
    EXPECT_EQ(entriesOf(modules).size(), lookalikes.size() + 3);
    EXPECT_EQ(qvtest::readFile(outside + "/previous/vantorix.mjs"), "planted");
    EXPECT_TRUE(QFileInfo(modules + "/.vantorix-update-Link01").isSymLink());
}

TEST(SkillsRecovery, ASkillMovedAsideIsPutBackAndTheStagingRemoved) {
    const QTemporaryDir dir;
    const QString skills = dir.filePath("skills");
    // Cut short between the two renames where folders cannot be exchanged: "report" was
    // moved aside, "keep" had already been replaced by its new version.
    const QString staging = skills + "/.skills-update-x1Y2z3";
    qvtest::writeFile(staging + "/old/report/SKILL.md", "old report");
    qvtest::writeFile(staging + "/new/report/SKILL.md", "new report");
    qvtest::writeFile(staging + "/old/keep/SKILL.md", "old keep");
    qvtest::writeFile(skills + "/keep/SKILL.md", "new keep");
    qvtest::writeFile(skills + "/.version", "0.1");
    // An unpacking cut short: nothing of it is a skill yet.
    qvtest::writeFile(skills + "/.skills-update-Q9w8e7/new/alpha/refs/1.md", "half");
    const QString outside = dir.filePath("elsewhere");
    qvtest::writeFile(outside + "/old/gone/SKILL.md", "planted");
    ASSERT_TRUE(QFile::link(outside, skills + "/.skills-update-Link01"));

    UpdateRecovery::removeLeftovers(UpdateRecovery::recoverSkills(skills));
    EXPECT_EQ(qvtest::readFile(skills + "/report/SKILL.md"), "old report");
    EXPECT_EQ(qvtest::readFile(skills + "/keep/SKILL.md"), "new keep");
    EXPECT_EQ(entriesOf(skills),
              (QStringList{".skills-update-Link01", ".version", "keep", "report"}));
    EXPECT_FALSE(QFileInfo::exists(skills + "/gone"));
    EXPECT_EQ(qvtest::readFile(outside + "/old/gone/SKILL.md"), "planted");
}

// A staging folder another user owns, or one others may write in, may hold what they put
// there: the runtime's rollback, the skills' put-back and the application's swap recovery
// leave it alone, each found folder with a log line saying why, and nothing from it is put
// back or removed.
TEST(UpdateRecoveryFolders, FoldersOfAnotherUserOrThatOthersMayWriteInAreLeftAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user needs root";
    const QTemporaryDir dir;
    // Reachable for the other user, as a shared folder would be.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString modules = dir.filePath("lib/node_modules");
    const QString packageDir = modules + "/vantorix";
    qvtest::writeFile(packageDir + "/vantorix.mjs", "mine");
    const QString skills = dir.filePath("skills");
    qvtest::writeFile(skills + "/report/SKILL.md", "mine");
    const QString apps = dir.filePath("Applications");
    qvtest::writeFile(apps + "/Quorvane.app/Contents/MacOS/Quorvane", "mine");

    // Each would, were it taken for ours, put its planted copy in place of ours.
    QStringList planted;
    const auto plant = [&](const QString& folder, uid_t owner, mode_t mode) {
        planted << folder;
        if (folder.contains(".vantorix-update-")) {
            qvtest::writeFile(folder + "/previous/vantorix.mjs", "planted");
            UpdateRecovery::writeJournal(folder, {"2.0.0", Step::inPlace});
        } else if (folder.contains(".skills-update-")) {
            qvtest::writeFile(folder + "/old/gone/SKILL.md", "planted");
        } else {
            const QString fresh = folder + "/Quorvane-update.app";
            qvtest::writeFile(fresh + "/Contents/MacOS/Quorvane", "planted");
            QFile::setPermissions(fresh + "/Contents/MacOS/Quorvane",
                                  QFile::ReadOwner | QFile::ExeOwner | QFile::ExeOther);
            AppUpdateJournal journal;
            journal.appName = "Quorvane.app";
            journal.version = "9.0.0";
            journal.oldBundle = *FileIdentity::ofFolder(apps + "/Quorvane.app");
            journal.newBundle = *FileIdentity::ofFolder(fresh);
            ASSERT_TRUE(journal.write(folder));
            // Cut between the two renames: nothing at the bundle path's place... but ours.
        }
        const QByteArray path = QFile::encodeName(folder);
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
        ASSERT_EQ(::chown(path.constData(), owner, owner), 0);
    };
    for (const QString& parent : {modules + "/.vantorix-update-", skills + "/.skills-update-",
                                  apps + "/.quorvane-update-"}) {
        plant(parent + "Other1", 65534, 0700);
        plant(parent + "Wide01", ::geteuid(), 0777);
    }
    // With nothing at the bundle path, a swap recovery would put the planted build there.
    const QString mine = apps + "/Quorvane.app";
    ASSERT_TRUE(QDir(mine).removeRecursively());

    const qvtest::LogLines log;
    UpdateRecovery::removeLeftovers(UpdateRecovery::recoverRuntime(packageDir));
    UpdateRecovery::removeLeftovers(UpdateRecovery::recoverSkills(skills));
    const QString marker = dir.filePath("marker");
    for (const QString& folder :
         AppSwapRecovery::settle({apps, marker, dir.filePath("update-failed")}))
        AppSwapRecovery::removeLeftover(folder);

    EXPECT_EQ(qvtest::readFile(packageDir + "/vantorix.mjs"), "mine");
    EXPECT_FALSE(QFileInfo::exists(skills + "/gone"));
    EXPECT_FALSE(QFileInfo::exists(mine)) << "a planted build was put at the bundle path";
    EXPECT_FALSE(QFileInfo::exists(marker));
    for (const QString& folder : planted) {
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
        const QStringList lines = log.matching("leaving " + folder + " alone: ");
        ASSERT_EQ(lines.size(), 1) << folder.toStdString() << "\n" << log.all().toStdString();
        EXPECT_TRUE(folder.endsWith("Other1") ? lines[0].contains("another user (uid 65534)")
                                              : lines[0].contains("mode 0777"))
            << lines[0].toStdString();
    }
}

} // namespace
} // namespace qv
