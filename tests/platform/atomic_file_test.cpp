/*
 * Checks atomic file writing from the outside: the mode and content a write leaves, what remains
 * when it fails, and the order of its system calls. The tests that write in this process work in a
 * temporary home and read the result back through stat, a folder listing or the file's text. The
 * last one runs a helper program under strace instead, and reduces the trace to a short list of
 * steps it can compare.
 */
#include "platform/AtomicFile.h"
#include "platform/ProcessRunner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
    // becomes 0600. If stat fails, the zeroed struct gives 0.
    return st.st_mode & 07777;
}

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(AtomicFile, WritesWithRequestedModeAndKeepsExistingMode) {
    qvtest::TempHome home;
    const QString secret = home.file("secret.json");
    ASSERT_TRUE(qv::writeFileAtomically(secret, "{\"token\":1}", qv::kOwnerOnlyFileMode));
    EXPECT_EQ(modeOf(secret), 0600u);
    EXPECT_EQ(qvtest::readFile(secret), "{\"token\":1}");

    const QString script = home.file("run.sh");
    qvtest::writeFile(script, "old");
    ::chmod(QFile::encodeName(script).constData(), 0755);
    // No mode is passed here, so the 0755 set above has to survive the replacement.
    ASSERT_TRUE(qv::writeFileAtomically(script, "new"));
    EXPECT_EQ(modeOf(script), 0755u);
    EXPECT_EQ(qvtest::readFile(script), "new");
}

TEST(AtomicFile, FailedWriteLeavesOriginalAndNoTemporaryFile) {
    qvtest::TempHome home;
    // A directory in the way makes the final rename fail after the data was written.
    const QString target = home.file("cfg");
    QDir().mkpath(target + "/child");
    EXPECT_FALSE(qv::writeFileAtomically(target, "data"));
    EXPECT_TRUE(QFileInfo(target).isDir());
    // The listing includes hidden names, so a leftover such as ".cfg.x" would make this 2.
    EXPECT_EQ(entries(home.path()).filter("cfg").size(), 1);

    EXPECT_FALSE(qv::writeFileAtomically(home.file("missing/dir/file"), "data"));
    EXPECT_FALSE(QFileInfo::exists(home.file("missing")));
}

TEST(AtomicFile, NewFileTakesTheUmaskWithoutChangingIt) {
    qvtest::TempHome home;
    const mode_t saved = ::umask(027);
    const bool written = qv::writeFileAtomically(home.file("plain.txt"), "x");
    // Setting the old mask back also returns the one in force, so a single call restores and reads
    // it. It comes before the expectations, since the mask belongs to the whole process.
    const mode_t during = ::umask(saved);
    EXPECT_TRUE(written);
    // A new file starts from 0666, and 0666 without the bits of 027 is 0640.
    EXPECT_EQ(modeOf(home.file("plain.txt")), 0640u);
    EXPECT_EQ(during, 027u);
}

// The system calls of one write, as strace sees them in a fresh process: the file is synced
// before the rename, the folder after it, and the umask is only read, never set.
TEST(AtomicFile, SyncsFileBeforeRenameAndFolderAfter) {
    qvtest::TempHome home;
    const QString target = home.file("data/state.json");
    QDir().mkpath(home.file("data"));
    const QString trace = home.file("trace.txt");
    qv::ProcessRequest request;
    request.program = QStringLiteral("/usr/bin/strace");
    ASSERT_TRUE(QFileInfo(request.program).isExecutable()) << "strace is missing (scripts/deps)";
    request.arguments = {"-f",
                         "-y",
                         "-qq",
                         "-e",
                         "trace=fsync,fdatasync,rename,renameat,renameat2,umask",
                         "-o",
                         trace,
                         QStringLiteral(QV_PLATFORM_PROBE),
                         "write",
                         target,
                         "{}"};
    request.timeoutSeconds = 60;
    const auto result = qv::ProcessRunner::run(request);
    if (result.standardError.contains("Operation not permitted"))
        GTEST_SKIP() << "strace cannot trace here: " << result.standardError.constData();
    ASSERT_TRUE(result.succeeded()) << result.standardError.constData();
    EXPECT_EQ(qvtest::readFile(target), "{}");

    QStringList calls;
    // With -y strace prints the path behind each descriptor, which tells the temporary file
    // ".state.json." from the folder, whose path ends in "data>". Matching "sync(" covers both
    // fsync and fdatasync. A umask call is listed too, so that one would break the comparison
    // below.
    for (const QByteArray& line : qvtest::readFile(trace).split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.contains("umask("))
            calls << "umask";
        else if (text.contains("rename") && text.contains("state.json"))
            calls << "rename";
        else if (text.contains("sync(") && text.contains("/.state.json."))
            calls << "sync file";
        else if (text.contains("sync(") && text.contains(home.file("data") + ">"))
            calls << "sync folder";
    }
    EXPECT_EQ(calls, (QStringList{"sync file", "rename", "sync folder"}))
        << qvtest::readFile(trace).constData();
}
