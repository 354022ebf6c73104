/*
 * Checks the log from two sides: in this process, by calling the log file, timestamp and escaping
 * functions directly, and from outside, by running a probe program whose environment decides where
 * its log goes. The outside tests go through logThroughProbe, which returns the probe's standard
 * output, and then read the file under a temporary home to compare both copies of a line. File
 * lines start with a time and output lines do not, so withoutTimes removes it where whole texts
 * are compared. modeOf supplies the permission bits for the checks that log and folder are private
 * to their owner.
 */
#include "platform/Log.h"
#include "platform/LogFile.h"
#include "platform/ProcessRunner.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Uses lstat, so a link at the path reports its own mode and not its target's. The struct starts
// zeroed: if lstat fails the result is 0, which matches neither 0600 nor 0700.
mode_t modeOf(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // Drops the file type bits, so a regular file's 0100600 becomes 0600. The setuid, setgid and
    // sticky bits stay in and would make a comparison fail.
    return st.st_mode & 07777;
}

// The file's lines without the time that starts each of them.
QByteArray withoutTimes(const QByteArray& text) {
    // MultilineOption lets ^ match after each newline; without it only the first line would lose
    // its time. The space after the offset belongs to the match, so what is left starts at the
    // "[".
    static const QRegularExpression time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )",
                                         QRegularExpression::MultilineOption);
    return QString::fromUtf8(text).remove(time).toUtf8();
}

// A fresh process, so the file is chosen from the environment given here.
QString logThroughProbe(const QMap<QString, QString>& environment, const QString& text,
                        const QString& mode = "log", const QStringList& before = {}) {
    qv::ProcessRequest request;
    request.program = QStringLiteral(QV_PLATFORM_PROBE);
    // The text is the last argument, after the mode and what `before` holds: with mode
    // "log-secret" and one key the probe gets log-secret, the key, the text.
    request.arguments = QStringList{mode} + before + QStringList{text};
    request.environment = environment;
    request.timeoutSeconds = 30;
    const auto result = qv::ProcessRunner::run(request);
    // The ASSERT macros need a function that returns void, so a failed probe is only recorded here
    // and the caller goes on with whatever output there was.
    EXPECT_TRUE(result.succeeded()) << result.errorText << result.standardError.constData();
    return QString::fromUtf8(result.standardOutput);
}

TEST(LogFile, EveryLineAlsoGoesToThePrivateFileInTheStateHome) {
    qvtest::TempHome home;
    // The percent sign is there because a text mistaken for a format string could come out
    // changed.
    const QString stdoutText = logThroughProbe(
        {{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}}, "a line with 100% text");
    EXPECT_EQ(stdoutText, "[Probe] a line with 100% text\n");
    const QString path = home.file("state/Quorvane/quorvane.log");
    EXPECT_EQ(withoutTimes(qvtest::readFile(path)), "[Probe] a line with 100% text\n");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home.file("state/Quorvane")), 0700u);

    // Without XDG_STATE_HOME: ~/.local/state.
    logThroughProbe({{"HOME", home.path()}}, "second");
    // The first call wrote under "state", so this file must hold the second line alone.
    EXPECT_EQ(withoutTimes(qvtest::readFile(home.file(".local/state/Quorvane/quorvane.log"))),
              "[Probe] second\n");
}

// In a POSIX TZ value the sign counts west of UTC, so "<+0530>-5:30" is five and a half hours east
// of it and the stamp must end in +05:30.
TEST(LogFile, FileLinesSayWhenInLocalTimeWithTheOffset) {
    qvtest::TempHome home;
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // A zone half an hour off the hour, so a wrong offset cannot pass.
    const QString out = logThroughProbe(
        {{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}, {"TZ", "<+0530>-5:30"}},
        "when");
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    EXPECT_EQ(out, "[Probe] when\n") << "standard output keeps its form";
    const QString text =
        QString::fromUtf8(qvtest::readFile(home.file("state/Quorvane/quorvane.log")));
    // Anchored at both ends, so the file must hold exactly this one line. The capture takes the
    // wall time without its offset, which the pattern has already fixed.
    static const QRegularExpression line(
        R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})\+05:30 \[Probe\] when\n$)");
    const QRegularExpressionMatch match = line.match(text);
    ASSERT_TRUE(match.hasMatch()) << text;
    QDateTime written =
        QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    // The parsed time has no zone of its own yet. This keeps its digits and reads them at +05:30,
    // so 17:30 counts as 12:00 UTC and can be compared with the two UTC bounds.
    written.setTimeZone(QTimeZone(5 * 3600 + 30 * 60));
    EXPECT_GE(written, before) << text;
    EXPECT_LE(written, after) << text;

    // Zero must be written as +00:00 and not as Z. The negative half-hour offset, -12600 seconds,
    // must give -03:30, with one sign for hours and minutes together.
    const struct {
        int offsetSeconds;
        const char* text;
    } offsets[] = {
        {3600, "2026-12-17T11:02:03.123+01:00"},
        {0, "2026-12-17T11:02:03.123+00:00"},
        {-(3 * 3600 + 30 * 60), "2026-12-17T11:02:03.123-03:30"},
        {5 * 3600 + 45 * 60, "2026-12-17T11:02:03.123+05:45"},
    };
    for (const auto& o : offsets) {
        const QDateTime time(QDate(2026, 12, 17), QTime(11, 2, 3, 123), QTimeZone(o.offsetSeconds));
        EXPECT_EQ(qv::logTimestamp(time), o.text);
    }
}

TEST(LogFile, ControlCharactersAreWrittenAsEscapesOnce) {
    // The expected texts are raw strings, so their backslashes are real characters. The text with
    // a NUL is built with its length of 3, as it would otherwise end after the "a".
    const struct {
        QString text;
        QString written;
    } cases[] = {
        {"x\n[AppDelegate] forged", R"(x\n[AppDelegate] forged)"},
        {"a\r\nb\tc", R"(a\r\nb\tc)"},
        {QString::fromUtf8("a\0b", 3), R"(a\0b)"},
        {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
        {QString(QChar(0x85)) + QChar(0x2028) + QChar(0x2029), R"(\u0085\u2028\u2029)"},
        // Text that only looks escaped, and text with nothing to escape, stay as they are.
        {R"(C:\new\x1b \0)", R"(C:\new\x1b \0)"},
        {QString::fromUtf8("✅ 飞书 100% \"quoted\""), QString::fromUtf8("✅ 飞书 100% \"quoted\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::escapeControlCharacters(c.text), c.written);
        // Holds because backslashes themselves are left alone: a text escaped on its way to the
        // log can pass through the function again without its backslashes doubling.
        EXPECT_EQ(qv::escapeControlCharacters(c.written), c.written) << "escaped twice";
    }

    // Through a fresh process: one line on standard output and in the file, no NUL byte.
    qvtest::TempHome home;
    // The text is percent-encoded because a process argument cannot contain a NUL byte; %00
    // carries it to the probe.
    const QString out =
        logThroughProbe({{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}},
                        "x%0A%5BAppDelegate%5D%20forged%0D%00%1B", "log-encoded");
    EXPECT_EQ(out, R"([Probe] x\n[AppDelegate] forged\r\0\x1b)"
                   "\n");
    const QByteArray file = qvtest::readFile(home.file("state/Quorvane/quorvane.log"));
    // A line feed written as it is would make this two and let the forged "[AppDelegate]" start a
    // line of its own.
    EXPECT_EQ(file.count('\n'), 1) << file.constData();
    EXPECT_FALSE(file.contains('\0'));
    EXPECT_TRUE(file.endsWith(R"( [Probe] x\n[AppDelegate] forged\r\0\x1b)"
                              "\n"))
        << file.constData();
}

// Logs go with support requests: what a line carries from outside is masked as in error
// reports before it reaches standard output or the file.
TEST(LogFile, SecretsAndPersonalDataAreMaskedBeforeTheLineIsWritten) {
    // A key of no pattern's shape, known to the log by value.
    const QString key = "qvk_Zq8Xv2LmWp4Tn7Rb";
    // 48 hex digits made of one twelve-digit piece four times. The check below looks for that
    // piece, so a token masked only in part is still caught.
    const QString token = QString("3fa9c02e7bd1").repeated(4);
    const QString link = "quorvane://skill/use/notes/" + key + "/" + token +
                         "?to=+4915112345678&mail=carol.smith@example.com";
    qvtest::TempHome home;
    // The line feed inside the text makes masking and escaping work on the same line, and the
    // token comes a second time right after it. The home path at the end must shrink to "~".
    const QString line = "openURL " + link + " from +44 20 7946 0958, carol.smith@example.com\n" +
                         token + " (" + home.path() + "/x)";
    const QString printed = logThroughProbe(
        {{"HOME", home.path()}, {"XDG_STATE_HOME", home.file("state")}}, line, "log-secret", {key});
    const QString file =
        QString::fromUtf8(qvtest::readFile(home.file("state/Quorvane/quorvane.log")));
    // Each copy is checked twice: none of the secrets is left in it, and the words around them are
    // still there. The second check uses contains because the file's copy starts with a time.
    for (const QString& written : {printed, file}) {
        for (const QString& secret : {key, token.left(12), QString("4915112345678"),
                                      QString("7946 0958"), QString("carol"), home.path()})
            EXPECT_FALSE(written.contains(secret)) << secret.toStdString() << " in " << written;
        EXPECT_TRUE(written.contains("[Probe] openURL quorvane://skill/use/notes/[REDACTED_KEY]/"
                                     "[REDACTED_HEX]?[REDACTED_QUERY] from [REDACTED_PHONE], "
                                     "***@***.***\\n[REDACTED_HEX] (~/x)\n"))
            << written;
    }
}

// The provider of the secrets may log itself, and its line is masked without it.
TEST(LogFile, TheSecretsProviderMayLog) {
    qvtest::LogLines lines;
    // The provider is asked while another line is being prepared, and logs from inside that call.
    // Its own line must not ask the provider again, or the two would call each other without end;
    // that is why the secret stands unmasked in it.
    qv::setLogSecrets([] {
        qv::logLine("Provider", "asked for secret-of-the-provider");
        return QStringList{"secret-of-the-provider"};
    });
    qv::logLine("Test", "uses secret-of-the-provider");
    // Takes the provider out again, so lines logged by later tests in this process do not call it.
    qv::setLogSecrets({});
    // The provider's line comes first, since it is written before the line that asked for the
    // secrets is finished.
    EXPECT_EQ(lines.all(), "[Provider] asked for secret-of-the-provider\n"
                           "[Test] uses [REDACTED_KEY]");
}

TEST(LogFile, DefaultPathFollowsTheStateHome) {
    qvtest::TempHome home;
    EXPECT_EQ(qv::LogFile::defaultPath(), home.file(".local/state/Quorvane/quorvane.log"));
    // With the variable gone the path has to be built from the home folder, and must come out the
    // same.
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
    // Five rotations must leave two files and no ".2". QDir::Hidden would also show a leftover
    // whose name starts with a dot.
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
    // The modes were set with chmod because those of a newly written file depend on the umask.
    // From 0644 and 0755 the log has to tighten both the file and its folder.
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
    // The folder is a real one here, so only the last part of the path is a link.
    qv::LogFile file(path);
    EXPECT_FALSE(file.append("secret conversation\n"));
    EXPECT_FALSE(file.append("more\n")); // given up on once, not retried per line
    // A false result alone would not show that nothing went through the link; the target's content
    // does.
    EXPECT_EQ(qvtest::readFile(elsewhere), "keep\n");

    // A link in place of the folder.
    QDir().mkpath(home.file("real"));
    ASSERT_EQ(::symlink(QFile::encodeName(home.file("real")).constData(),
                        QFile::encodeName(home.file("state2")).constData()),
              0);
    // Here the link is in the folder part of the path. Refusing a link only at the last part, as
    // O_NOFOLLOW does, would not stop this one.
    qv::LogFile linked(home.file("state2/quorvane.log"));
    EXPECT_FALSE(linked.append("x\n"));
    EXPECT_FALSE(QFileInfo::exists(home.file("real/quorvane.log")));
}

} // namespace
