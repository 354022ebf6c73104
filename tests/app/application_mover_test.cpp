/*
 * Checks how a bundle is moved into an Applications folder, and how processes are found and ended
 * by the path of their executable. The placement tests compare paths: the first takes literal
 * strings, the second real folders reached through links. The copying tests build small bundles in
 * a temporary folder, run the replacement, then read back a marker to tell which copy stands at
 * the target and list the folder to see what else was left there. The last test runs real child
 * processes and ends one of them.
 */
#include "app/ApplicationMover.h"
#include "platform/ExecutableProcesses.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using qv::ApplicationMover;

// The marker is the executable's whole content, so reading that file back later tells an "old"
// bundle from a "new" one.
void makeBundle(const QString& path, const QByteArray& marker) {
    QDir().mkpath(path + "/Contents/MacOS");
    qvtest::writeFile(path + "/Contents/MacOS/Quorvane", marker);
    // Sets the owner's execute bit, which a copy has to carry over for the isExecutable check to
    // pass.
    QFile::setPermissions(path + "/Contents/MacOS/Quorvane",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The link's target is relative, so it leads to the executable beside it wherever the bundle
    // is copied.
    QFile::link("Quorvane", path + "/Contents/MacOS/alias");
}

// Hidden entries are listed too, so a dot-named working folder left by a replacement shows up. A
// folder that does not exist gives an empty list, just as an empty one does.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// A bundle counts as inside at any depth below /Applications or the home's Applications, but the
// folder itself does not. Names match as whole components and by case, so ApplicationsOld, annie
// and /applications all fail. The update folder is told by its form: with six characters after the
// last dash (Ab12Cd) it is excluded, with three (Ab1) it is a folder like any other.
TEST(ApplicationMover, ApplicationsFolderPrefixTable) {
    const QString home = "/home/ann";
    const struct {
        const char* bundle;
        bool inside;
    } cases[] = {
        {"/Applications/Quorvane.app", true},
        {"/Applications/Tools/Quorvane.app", true},
        {"/home/ann/Applications/Quorvane.app", true},
        {"/home/ann/Applications/Sub/Quorvane.app", true},
        {"/ApplicationsOld/Quorvane.app", false},
        {"/home/ann/ApplicationsOld/Quorvane.app", false},
        {"/home/ann/Downloads/Quorvane.app", false},
        {"/home/annie/Applications/Quorvane.app", false},
        {"/applications/Quorvane.app", false},
        {"/Applications", false},
        // What a swap cut short leaves in an update's hidden folder is never the installed copy.
        {"/home/ann/Applications/.quorvane-update-Ab12Cd/previous.app", false},
        {"/home/ann/Applications/.quorvane-update-Ab12Cd/Quorvane-update.app", false},
        {"/Applications/.quorvane-update-Ab12Cd/unpacked/Quorvane.app", false},
        {"/home/ann/Applications/.quorvane-update-Ab1/Quorvane.app", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApplicationMover::isInApplicationsFolder(c.bundle, home), c.inside) << c.bundle;
    // The target keeps the bundle's name and lies in the home's Applications folder, not in
    // /Applications.
    EXPECT_EQ(ApplicationMover::targetFor("/home/ann/Downloads/Quorvane.app", home),
              "/home/ann/Applications/Quorvane.app");
}

// The running bundle's path comes with its links resolved; HOME, or the Applications folder
// in it, may be a link. The copy in the home folder's Applications folder is still at home
// there, and the move never copies a bundle over itself.
TEST(ApplicationMover, LinkedHomeOrApplicationsFolder) {
    QTemporaryDir dir;
    const QString real = dir.filePath("data/ann");
    const QString elsewhere = dir.filePath("volume/apps");
    QDir().mkpath(real + "/Downloads/Quorvane.app");
    QDir().mkpath(elsewhere + "/Quorvane.app");
    const QString linkedHome = dir.filePath("home-ann");
    ASSERT_TRUE(QFile::link(real, linkedHome));
    const QString otherHome = dir.filePath("home-bob");
    QDir().mkpath(otherHome);
    ASSERT_TRUE(QFile::link(elsewhere, otherHome + "/Applications"));
    // With a bundle already at this target, the rows expecting false compare two existing bundles,
    // not one with a missing path.
    QDir().mkpath(real + "/Applications/Quorvane.app");
    // canonicalFilePath gives an empty string for a path that does not exist, hence the isEmpty
    // assertion in the loop.
    const auto resolved = [](const QString& path) { return QFileInfo(path).canonicalFilePath(); };

    const struct {
        const char* name;
        QString bundle; // as the running process sees its own path
        QString home;
        // Expected from both checks: in these rows a bundle is inside exactly when it is its own
        // target.
        bool inside;
    } cases[] = {
        {"home is a link", resolved(real + "/Applications/Quorvane.app"), linkedHome, true},
        {"home is a link, bundle elsewhere in it", resolved(real + "/Downloads/Quorvane.app"),
         linkedHome, false},
        {"Applications is a link", resolved(elsewhere + "/Quorvane.app"), otherHome, true},
        {"another user's folder", resolved(elsewhere + "/Quorvane.app"), linkedHome, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bundle.isEmpty());
        EXPECT_EQ(ApplicationMover::isInApplicationsFolder(c.bundle, c.home), c.inside);
        EXPECT_EQ(
            ApplicationMover::isSameBundle(c.bundle, ApplicationMover::targetFor(c.bundle, c.home)),
            c.inside);
    }
}

TEST(ApplicationMover, CopiesIntoAnEmptyApplicationsFolder) {
    QTemporaryDir dir;
    // Only the source is created, so the replacement has to make the Applications folder itself.
    const QString source = dir.filePath("Downloads/Quorvane.app");
    const QString target = dir.filePath("Applications/Quorvane.app");
    makeBundle(source, "new");

    // No value means success; a failure carries a text.
    EXPECT_EQ(ApplicationMover::replace(source, target), std::nullopt);
    EXPECT_EQ(qvtest::readFile(target + "/Contents/MacOS/Quorvane"), "new");
    EXPECT_TRUE(QFileInfo(target + "/Contents/MacOS/Quorvane").isExecutable());
    // The link must arrive as a link, not as a second copy of the executable.
    EXPECT_TRUE(QFileInfo(target + "/Contents/MacOS/alias").isSymLink());
    EXPECT_EQ(entries(dir.filePath("Applications")), QStringList{"Quorvane.app"});
    // The source stays where it was: the bundle is copied, not moved away.
    EXPECT_EQ(qvtest::readFile(source + "/Contents/MacOS/Quorvane"), "new");
}

TEST(ApplicationMover, ReplacesAnOldCopyAsAWhole) {
    QTemporaryDir dir;
    const QString source = dir.filePath("Downloads/Quorvane.app");
    const QString target = dir.filePath("Applications/Quorvane.app");
    makeBundle(source, "new");
    makeBundle(target, "old");
    // A file that only the old copy has: merging the new bundle into the old one would keep it.
    qvtest::writeFile(target + "/Contents/Resources/left-over", "x");

    EXPECT_EQ(ApplicationMover::replace(source, target), std::nullopt);
    EXPECT_EQ(qvtest::readFile(target + "/Contents/MacOS/Quorvane"), "new");
    EXPECT_FALSE(QFile::exists(target + "/Contents/Resources/left-over"));
    EXPECT_EQ(entries(dir.filePath("Applications")), QStringList{"Quorvane.app"});
}

TEST(ApplicationMover, AFailingCopyLeavesTheOldCopyInPlace) {
    QTemporaryDir dir;
    const QString source = dir.filePath("Downloads/Quorvane.app");
    const QString target = dir.filePath("Applications/Quorvane.app");
    makeBundle(source, "new");
    makeBundle(target, "old");
    // A named pipe is a file the copy cannot take.
    ASSERT_EQ(::mkfifo((source + "/Contents/pipe").toLocal8Bit().constData(), 0600), 0);

    const auto failure = ApplicationMover::replace(source, target);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    EXPECT_EQ(qvtest::readFile(target + "/Contents/MacOS/Quorvane"), "old");
    // The half-made copy must be gone as well, hidden or not.
    EXPECT_EQ(entries(dir.filePath("Applications")), QStringList{"Quorvane.app"});
}

TEST(ApplicationMover, AFailingCopyWithoutAnOldCopyLeavesNothingBehind) {
    QTemporaryDir dir;
    const QString target = dir.filePath("Applications/Quorvane.app");
    const auto failure = ApplicationMover::replace(dir.filePath("missing/Quorvane.app"), target);
    ASSERT_TRUE(failure.has_value());
    // Holds whether the folder was never made or was left empty.
    EXPECT_TRUE(entries(dir.filePath("Applications")).isEmpty());
}

TEST(ExecutableProcesses, EndsOnlyTheCopyRunningThatExecutable) {
    QTemporaryDir dir;
    const QString installed = dir.filePath("Applications/Quorvane.app/Contents/MacOS/Quorvane");
    QDir().mkpath(QFileInfo(installed).path());
    // A real copy, so the running process's executable is the file at this path; a link would lead
    // to /bin/sleep itself.
    ASSERT_TRUE(QFile::copy("/bin/sleep", installed));
    QFile::setPermissions(installed, QFile::ReadOwner | QFile::ExeOwner);

    QProcess copy;
    copy.start(installed, {"60"});
    // An unrelated process whose command line names the same path, as a pattern would match.
    QProcess bystander;
    // The colon is a shell command that does nothing with its argument. Coming after the sleep, it
    // keeps the shell itself running with the path in its command line.
    bystander.start("/bin/sh", {"-c", "sleep 60; : " + installed});
    ASSERT_TRUE(copy.waitForStarted() && bystander.waitForStarted());

    QElapsedTimer timer;
    timer.start();
    // Looks every 10 ms for up to 5 s; if nothing turns up, the size assertion below fails.
    while (qv::ExecutableProcesses::find(installed).empty() && timer.elapsed() < 5000)
        QThread::msleep(10);
    const auto found = qv::ExecutableProcesses::find(installed);
    // Must stop the test on failure, since front() on an empty result is undefined.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front(), static_cast<pid_t>(copy.processId()));

    // The result counts the processes ended: one here, and none in the repeat at the end.
    EXPECT_EQ(qv::ExecutableProcesses::terminate(installed), 1);
    EXPECT_TRUE(copy.waitForFinished(20000));
    EXPECT_EQ(bystander.state(), QProcess::Running);
    bystander.kill();
    bystander.waitForFinished();
    EXPECT_EQ(qv::ExecutableProcesses::terminate(installed), 0);
}
