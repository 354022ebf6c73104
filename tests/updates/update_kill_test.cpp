// Runtime and skills updates killed (SIGKILL) at each of their steps, then the start-time
// recovery: the runtime answers "--version" and each skill is whole, as the old version or
// the new, never neither, and nothing of the update is left.
#include "archive_fixture.h"
#include "fs_trace.h"
#include "platform/MachineInfo.h"
#include "support/temp_home.h"
#include "updates/SkillsUpdater.h"
#include "updates/UpdateRecovery.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <map>

namespace qv {
namespace {

// Every entry below `root` with what it is: a folder, a link's target or a file's digest.
// Links are read, never followed.
std::map<QString, QString> treeOf(const QString& root) {
    // Two maps are equal when names, kinds, link targets and file contents agree. Modes and times
    // are not part of the comparison.
    std::map<QString, QString> tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Keys are relative to the root, so that copies in different places can be compared.
        const QString relative = QDir(root).relativeFilePath(path);
        // Must come before isDir(), which follows links and would record a link to a folder as a
        // folder.
        if (info.isSymLink())
            tree[relative] = "link:" + info.symLinkTarget();
        else if (info.isDir())
            tree[relative] = "folder";
        else
            tree[relative] = QString::fromLatin1(
                QCryptographicHash::hash(qvtest::readFile(path), QCryptographicHash::Sha256)
                    .toHex());
    }
    return tree;
}

// Lists one level with hidden names included, so that a work folder left behind under a dot name
// shows up.
QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

QString bundleResources() {
    // QV_BUNDLE_DIR must point to a built bundle; the tests take both the runtime archive and the
    // node binary from it.
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources";
}

bool copyTree(const QString& from, const QString& to) {
    QProcess cp;
    // `to` must not exist yet, though its parent must: given an existing folder, cp would put the
    // copy inside it. -a keeps links and modes.
    cp.start("/bin/cp", {"-a", from, to});
    return cp.waitForFinished(60000) && cp.exitStatus() == QProcess::NormalExit &&
           cp.exitCode() == 0;
}

// exitCode tells something only when `killed` is false; after a death by signal there is no exit
// code to read.
struct RunnerResult {
    bool killed = false;
    int exitCode = -1;
    QString output;
};

class UpdateKilledAtEachStep : public qvtest::ArchiveFixture {
protected:
    // The helper runs the update and kills itself at `step`; the clock runs fast in it.
    RunnerResult runUpdate(const QStringList& arguments,
                           QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
        QProcess runner;
        // `env` is a copy, so the test's own environment stays as it is, and whatever a caller has
        // put in, such as the tracing shim, is kept.
        env.insert("QUORVANE_CLOCK_SCALE", "0.01");
        runner.setProcessEnvironment(env);
        runner.setProcessChannelMode(QProcess::MergedChannels);
        runner.start(QV_UPDATE_STEP_RUNNER, arguments);
        EXPECT_TRUE(runner.waitForFinished(120000));
        // Qt reports a process ended by a signal as CrashExit, which is how a SIGKILL shows. The
        // values follow the order of RunnerResult's fields.
        return {runner.exitStatus() == QProcess::CrashExit, runner.exitCode(),
                QString::fromUtf8(runner.readAll())};
    }

    // The built runtime, with `version` in its package.json and, for the new one, a file of
    // its own.
    QString runtimeTree(const QString& version) {
        const QStringList built =
            QDir(bundleResources()).entryList({"vantorix-bundle-*.tar.gz"}, QDir::Files);
        // More than one match would make it unclear which runtime is tested. With none, value(0)
        // below gives an empty string instead of reading out of range, and the tar check fails.
        EXPECT_EQ(built.size(), 1);
        const QString tree = scratch("runtime-" + version);
        QProcess tar;
        tar.start("/usr/bin/tar", {"-xzf", bundleResources() + "/" + built.value(0), "-C", tree});
        EXPECT_TRUE(tar.waitForFinished(60000) && tar.exitCode() == 0);
        // Only the version field is replaced; versionOf() later expects the runtime to answer with
        // that number.
        QJsonObject package =
            QJsonDocument::fromJson(qvtest::readFile(tree + "/package.json")).object();
        package.insert("version", version);
        qvtest::writeFile(tree + "/package.json", QJsonDocument(package).toJson());
        // The version is part of the file name, so a package mixed from both trees holds one file
        // too many or too few and matches neither map.
        qvtest::writeFile(tree + "/lib/only-in-" + version + ".js", version.toUtf8());
        return tree;
    }

    static std::optional<QString> versionOf(const QString& packageDir) {
        QProcess node;
        // Uses the bundle's own node for this architecture, so no installed node is needed. A
        // start that fails, a timeout or a non-zero exit all give no version.
        node.start(bundleResources() + "/node/" + MachineInfo::architectureName() + "/node",
                   {packageDir + "/vantorix.mjs", "--version"});
        if (!node.waitForFinished(30000) || node.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(node.readAllStandardOutput()).trimmed();
    }
};

TEST_F(UpdateKilledAtEachStep, TheRuntimeAnswersAsTheOldVersionOrTheNewOne) {
    const QString oldTree = runtimeTree("1.0.0");
    const QString newTree = runtimeTree("2.0.0");
    const VersionInfo offer = publish("vantorix-2.0.0.tar.gz", tarGz(newTree), "2.0.0");
    // Taken from the source trees, which no update touches, so they stay valid as references for
    // every case.
    const auto oldFiles = treeOf(oldTree);
    const auto newFiles = treeOf(newTree);

    struct Case {
        QString step;
        QString mode;
        bool keepsNew;
    };
    // The turning point is "passed". At "inPlace" and "checking" the new package already stands in
    // its folder, but its check is not over, so recovery has to bring the old one back; from
    // "passed" on the new one stays. "restoring" runs in the "fake-fails" mode and must also end
    // with the old version.
    const std::vector<Case> cases{
        {"downloading", "fake", false}, {"verified", "fake", false},
        {"unpacked", "fake", false},    {"stopped", "fake", false},
        {"parked", "fake", false},      {"inPlace", "fake", false},
        {"checking", "fake", false},    {"passed", "fake", true},
        {"cleaning", "fake", true},     {"restoring", "fake-fails", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step.toStdString());
        const QString modules = scratch("kill-" + c.step + "/lib/node_modules");
        const QString packageDir = modules + "/vantorix";
        ASSERT_TRUE(copyTree(oldTree, packageDir));

        const RunnerResult run = runUpdate({"runtime", packageDir, offer.downloadUrl, offer.sha256,
                                            offer.version, c.step, c.mode});
        // Without this, a step name the helper never reaches would let the update finish, and the
        // rows that expect the new version would pass without a kill.
        ASSERT_TRUE(run.killed) << "the update never reached its step: "
                                << run.output.toStdString();
        if (c.step == "parked") {
            EXPECT_FALSE(QFileInfo::exists(packageDir)) << "the kill came between the renames";
        }

        // Recovery first settles which package stays and hands on what is left over; only then is
        // that deleted. Removing first could take away the one whole copy.
        UpdateRecovery::removeLeftovers(UpdateRecovery::recoverRuntime(packageDir));
        EXPECT_EQ(versionOf(packageDir), c.keepsNew ? "vantorix 2.0.0" : "vantorix 1.0.0");
        // An answer to --version needs only some of the files, so the whole tree is compared too.
        EXPECT_TRUE(treeOf(packageDir) == (c.keepsNew ? newFiles : oldFiles))
            << "the package is not whole";
        EXPECT_EQ(entriesOf(modules), QStringList{"vantorix"});
    }

    // Not killed, the same update ends with the new runtime and nothing beside it.
    const QString modules = scratch("whole/lib/node_modules");
    ASSERT_TRUE(copyTree(oldTree, modules + "/vantorix"));
    // "none" is no step of the update, so the helper runs it to its end.
    const RunnerResult run = runUpdate({"runtime", modules + "/vantorix", offer.downloadUrl,
                                        offer.sha256, offer.version, "none", "fake"});
    EXPECT_FALSE(run.killed);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(versionOf(modules + "/vantorix"), "vantorix 2.0.0");
    EXPECT_EQ(entriesOf(modules), QStringList{"vantorix"});
}

TEST_F(UpdateKilledAtEachStep, EverySkillStaysWholeAsTheOldVersionOrTheNewOne) {
    // Many files per skill, so that a copy in place would be seen half done.
    auto skill = [&](const QString& dir, const QByteArray& text, int files) {
        // Every file of a skill holds the same text, so a single file from the other version
        // changes the comparison.
        qvtest::writeFile(dir + "/SKILL.md", text);
        for (int i = 0; i < files; ++i)
            qvtest::writeFile(dir + "/refs/" + QString::number(i) + ".md", text);
    };
    const QString before = scratch("skills-before");
    // The three skills differ in what may happen to them: "report" is in both trees and gets
    // replaced, "keep" is only in the old one and must stay, "alpha" is only in the new one and
    // may be missing or whole.
    skill(before + "/report", "old report", 300);
    skill(before + "/keep", "kept", 3);
    const QString bundle = scratch("skills-bundle");
    skill(bundle + "/alpha", "new alpha", 300);
    skill(bundle + "/report", "new report", 400);
    const VersionInfo offer = publish("skills-0.2.tar.gz", tarGz(bundle), "0.2");

    for (const char* stepName : {"downloading", "verified", "unpacked", "swapped"}) {
        const QString step = stepName;
        SCOPED_TRACE(step.toStdString());
        const QString skills = scratch("skills-kill-" + step) + "/skills";
        ASSERT_TRUE(copyTree(before, skills));
        // Written after the copy, so the stamp is not in the `before` tree that the skills are
        // compared with.
        SkillsUpdater::writeSkillsVersion(skills, "0.1");

        const RunnerResult run =
            runUpdate({"skills", skills, offer.downloadUrl, offer.sha256, offer.version, step});
        ASSERT_TRUE(run.killed) << "the update never reached its step: "
                                << run.output.toStdString();

        UpdateRecovery::removeLeftovers(UpdateRecovery::recoverSkills(skills));
        for (const QString name : {"alpha", "report", "keep"}) {
            SCOPED_TRACE(name.toStdString());
            const QString dir = skills + "/" + name;
            const bool wasThere = QFileInfo::exists(before + "/" + name);
            const bool offered = QFileInfo::exists(bundle + "/" + name);
            // Only a skill that was not there before may be missing, which here means "alpha" when
            // the kill came before its swap.
            if (!QFileInfo::exists(dir)) {
                EXPECT_FALSE(wasThere) << "a skill is gone";
                continue;
            }
            const auto files = treeOf(dir);
            // For "report" this accepts the 301 old files or the 401 new ones, but no mixture.
            // "keep" is not in the bundle, so only its old state passes.
            EXPECT_TRUE((wasThere && files == treeOf(before + "/" + name)) ||
                        (offered && files == treeOf(bundle + "/" + name)))
                << "the skill is not whole";
        }
        // Skills are swapped in name order: a kill after the first leaves "alpha" in.
        QStringList expected{".version", "keep", "report"};
        // "report" comes after "alpha" and is still the old one at this point; its name is in the
        // list either way.
        if (step == "swapped")
            expected << "alpha";
        expected.sort();
        QStringList present = entriesOf(skills);
        present.sort();
        // Also catches leftovers, since a parked or half-unpacked folder would be one more entry.
        EXPECT_EQ(present, expected);
        // The stamp still reads 0.1 even where "alpha" is already new, so a partly done update
        // does not pass for version 0.2.
        EXPECT_EQ(SkillsUpdater::installedSkillsVersion(skills), "0.1");
    }
}

// Each rename that moves a runtime package or a skill between folders has both folders synced
// before the next step (the journal's next line, the next rename): otherwise a power loss can
// keep what came after the rename and lose the rename itself. With the one-step exchange, and
// on a file system that refuses it.
TEST_F(UpdateKilledAtEachStep, EveryRenameIsSyncedBeforeTheNextStep) {
    const QString oldTree = runtimeTree("1.0.0");
    const QString newTree = runtimeTree("2.0.0");
    const VersionInfo runtime = publish("vantorix-2.0.0.tar.gz", tarGz(newTree), "2.0.0");
    const QString bundle = scratch("skills-bundle");
    // One file per skill is enough, as this test looks at renames and syncs and not at half-done
    // copies.
    qvtest::writeFile(bundle + "/alpha/SKILL.md", "new alpha");
    qvtest::writeFile(bundle + "/report/SKILL.md", "new report");
    const VersionInfo skills = publish("skills-0.2.tar.gz", tarGz(bundle), "0.2");

    // An empty value lets the one-step exchange work; "EINVAL" makes it fail, so that the update
    // has to use plain renames.
    for (const QString exchangeErrno : {"", "EINVAL"}) {
        SCOPED_TRACE(exchangeErrno.toStdString());
        const QString root =
            scratch("sync-" + (exchangeErrno.isEmpty() ? "exchange" : exchangeErrno));
        // Runtime and skills write to separate traces, so the renames of one are not counted for
        // the other.
        const QString runtimeTrace = root + "/runtime.trace";
        const QString packageDir = root + "/lib/node_modules/vantorix";
        QDir().mkpath(root + "/lib/node_modules");
        ASSERT_TRUE(copyTree(oldTree, packageDir));
        const RunnerResult updated =
            runUpdate({"runtime", packageDir, runtime.downloadUrl, runtime.sha256, runtime.version,
                       "none", "fake"},
                      qvtest::withFsShim(QProcessEnvironment::systemEnvironment(), runtimeTrace,
                                         exchangeErrno));
        ASSERT_EQ(updated.exitCode, 0) << updated.output.toStdString();
        // Goes together with the check below: a trace without renames would also give an empty
        // list there, so the count shows that there was something to sync.
        EXPECT_EQ(qvtest::crossFolderRenames(runtimeTrace), 2)
            << "the package parked, the new one in";
        EXPECT_EQ(qvtest::renamesWithoutSync(runtimeTrace), QStringList());

        const QString skillsTrace = root + "/skills.trace";
        const QString skillsDir = root + "/skills";
        // Only "report" exists beforehand, so the run both replaces a skill and adds "alpha" as a
        // new one.
        qvtest::writeFile(skillsDir + "/report/SKILL.md", "old report");
        const RunnerResult swapped = runUpdate(
            {"skills", skillsDir, skills.downloadUrl, skills.sha256, skills.version, "none"},
            qvtest::withFsShim(QProcessEnvironment::systemEnvironment(), skillsTrace,
                               exchangeErrno));
        ASSERT_EQ(swapped.exitCode, 0) << swapped.output.toStdString();
        EXPECT_EQ(qvtest::readFile(skillsDir + "/report/SKILL.md"), "new report");
        // A minimum and not an exact number, as replacing "report" may take one exchange or, where
        // that is refused, more than one rename.
        EXPECT_GE(qvtest::crossFolderRenames(skillsTrace), 2);
        EXPECT_EQ(qvtest::renamesWithoutSync(skillsTrace), QStringList());
    }
}

} // namespace
} // namespace qv
