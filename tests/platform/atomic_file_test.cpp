#include "platform/AtomicFile.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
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
    EXPECT_EQ(entries(home.path()).filter("cfg").size(), 1);

    EXPECT_FALSE(qv::writeFileAtomically(home.file("missing/dir/file"), "data"));
    EXPECT_FALSE(QFileInfo::exists(home.file("missing")));
}
