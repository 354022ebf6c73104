#include "platform/Log.h"
#include "platform/LogFile.h"
#include "platform/ProcessRunner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// A fresh process, so the file is chosen from the environment given here.
QString logThroughProbe(const QMap<QString, QString>& environment, const QString& text) {
    qv::ProcessRequest request;
    request.program = QStringLiteral(QV_PLATFORM_PROBE);
    request.arguments = {"log", text};
    request.environment = environment;
    request.timeoutSeconds = 30;
    const auto result = qv::ProcessRunner::run(request);
    EXPECT_TRUE(result.succeeded()) << result.errorText << result.standardError.constData();
    return QString::fromUtf8(result.standardOutput);
}

TEST(LogFile, EveryLineAlsoGoesToThePrivateFileInTheStateHome) {
    qvtest::TempHome home;
    const QString stdoutText = logThroughProbe(
        {{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}}, "a line with 100% text");
    EXPECT_EQ(stdoutText, "[Probe] a line with 100% text\n");
    const QString path = home.file("state/Quorvane/quorvane.log");
    EXPECT_EQ(qvtest::readFile(path), "[Probe] a line with 100% text\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home.file("state/Quorvane")), 0700u);

    // Without XDG_STATE_HOME: ~/.local/state.
    logThroughProbe({{"HOME", home.path()}}, "second");
    EXPECT_EQ(qvtest::readFile(home.file(".local/state/Quorvane/quorvane.log")),
              "[Probe] second\n");
}

TEST(LogFile, DefaultPathFollowsTheStateHome) {
    qvtest::TempHome home;
    EXPECT_EQ(qv::LogFile::defaultPath(), home.file(".local/state/Quorvane/quorvane.log"));
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(qv::LogFile::defaultPath(), home.path() + "/.local/state/Quorvane/quorvane.log");
}

TEST(LogFile, RotatesBySizeKeepingOneOldFile) {
    qvtest::TempHome home;
    const QString path = home.file("state/Quorvane/quorvane.log");
    qv::LogFile file(path, 100);
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(file.append(QByteArray("line ") + QByteArray::number(i).rightJustified(3) +
                                " of the log\n")); // 20 bytes each
    const QByteArray current = qvtest::readFile(path);
    const QByteArray old = qvtest::readFile(path + ".1");
    EXPECT_LE(current.size(), 100);
    EXPECT_EQ(old.size(), 100);
    EXPECT_TRUE(current.endsWith("line  29 of the log\n")) << current.constData();
    EXPECT_TRUE(old.endsWith("line  24 of the log\n")) << old.constData();
    EXPECT_EQ(QDir(home.file("state/Quorvane")).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"quorvane.log", "quorvane.log.1"}));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path + ".1"), 0600u);
    EXPECT_EQ(modeOf(home.file("state/Quorvane")), 0700u);
}

TEST(LogFile, ExistingFileIsAppendedToAndMadePrivate) {
    qvtest::TempHome home;
    const QString path = home.file("state/Quorvane/quorvane.log");
    qvtest::writeFile(path, "earlier\n");
    ::chmod(QFile::encodeName(path).constData(), 0644);
    ::chmod(QFile::encodeName(home.file("state/Quorvane")).constData(), 0755);
    qv::LogFile file(path);
    ASSERT_TRUE(file.append("later\n"));
    EXPECT_EQ(qvtest::readFile(path), "earlier\nlater\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home.file("state/Quorvane")), 0700u);
}

TEST(LogFile, LinksAreNotFollowed) {
    qvtest::TempHome home;
    const QString elsewhere = home.file("elsewhere.txt");
    qvtest::writeFile(elsewhere, "keep\n");
    const QString path = home.file("state/Quorvane/quorvane.log");
    QDir().mkpath(home.file("state/Quorvane"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(path).constData()),
        0);
    qv::LogFile file(path);
    EXPECT_FALSE(file.append("secret conversation\n"));
    EXPECT_FALSE(file.append("more\n")); // given up on once, not retried per line
    EXPECT_EQ(qvtest::readFile(elsewhere), "keep\n");

    // A link in place of the folder.
    QDir().mkpath(home.file("real"));
    ASSERT_EQ(::symlink(QFile::encodeName(home.file("real")).constData(),
                        QFile::encodeName(home.file("state2")).constData()),
              0);
    qv::LogFile linked(home.file("state2/quorvane.log"));
    EXPECT_FALSE(linked.append("x\n"));
    EXPECT_FALSE(QFileInfo::exists(home.file("real/quorvane.log")));
}

} // namespace
