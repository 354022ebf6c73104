/*
 * Checks how the app enters itself in the Linux desktop: the .desktop file, its icons and its role
 * as handler of the quorvane URL scheme. The tests call reRegister or desktopEntry and then look
 * at the results from outside, by reading the files, the calls a fake xdg-mime noted, or the
 * answers of a Python probe. Each test that writes files creates its own TempHome first, since the
 * expected paths lie under it. The last test follows one bundle through install, move and removal,
 * so its steps depend on their order.
 */
#include "app/URLSchemeRegistration.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>
#include <iostream>

namespace {

// The script appends each argument on its own line to xdg-mime.calls next to itself. The file
// appears with the first call, so its absence proves that the tool was never run.
QString writeFakeXdgMime(const QString& folder) {
    const QString path = folder + "/xdg-mime";
    qvtest::writeFile(path,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/xdg-mime.calls\"\n");
    // Adds the execute bit to the permissions already there; without it the script could not be
    // started as a program.
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    return path;
}

// A bundle whose executable writes down where it was started from and with what.
void makeBundle(const QString& bundle, const QString& launches) {
    const QString executable = bundle + "/Contents/MacOS/Quorvane";
    qvtest::writeFile(executable,
                      ("#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + launches + "'\n").toUtf8());
    QFile::setPermissions(executable, QFile::permissions(executable) | QFile::ExeOwner);
    // QFile::copy does not create folders, so Resources has to exist before the icon is copied in.
    QDir().mkpath(bundle + "/Contents/Resources");
    QFile::copy(qEnvironmentVariable("QV_SOURCE_DIR") + "/resources/AppIcon.png",
                bundle + "/Contents/Resources/AppIcon.png");
}

// What the desktop's menus and launchers see of the entry (GIO over this test's XDG folders).
QJsonObject probe(const QStringList& arguments = {}) {
    // Extra arguments follow the id of the entry: none asks for its state, "launch" starts it, and
    // "launch" with a URL starts it with that URL.
    QProcess python;
    python.start(QV_SYSTEM_PYTHON3, QStringList{QV_LAUNCHER_PROBE, "quorvane.desktop"} + arguments);
    if (!python.waitForFinished(30000))
        return {{"error", "the probe did not end"}};
    const QByteArray output = python.readAllStandardOutput();
    // Output that is not a JSON object parses to an empty one. The raw output and the error stream
    // are then returned under "error", so a crashed probe explains itself in the failure message.
    const QJsonObject answer = QJsonDocument::fromJson(output).object();
    return answer.isEmpty()
               ? QJsonObject{{"error", QString::fromUtf8(output + python.readAllStandardError())}}
               : answer;
}

} // namespace

TEST(URLSchemeRegistration, WritesTheEntryAndMakesItTheDefaultHandler) {
    qvtest::TempHome home;
    const QString tools = home.file("tools");
    QDir().mkpath(tools);
    const QString bundle = home.file("Applications/Quorvane.app");

    qv::URLSchemeRegistration::reRegister(bundle, writeFakeXdgMime(tools));

    const QString entry = QString::fromUtf8(
        qvtest::readFile(home.file(".local/share/applications/quorvane.desktop")));
    // The newlines on both sides tie the match to a complete line, so "Exec=" can't be satisfied
    // by the end of "TryExec=", and extra text after %u would fail.
    EXPECT_TRUE(entry.contains("\nExec=" + bundle + "/Contents/MacOS/Quorvane %u\n")) << entry;
    EXPECT_TRUE(entry.contains("\nTryExec=" + bundle + "/Contents/MacOS/Quorvane\n")) << entry;
    EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/quorvane;\n"));
    EXPECT_FALSE(entry.contains("NoDisplay")) << entry;
    // The full content is compared: exactly one call, "xdg-mime default quorvane.desktop
    // x-scheme-handler/quorvane", with one argument on each line.
    EXPECT_EQ(qvtest::readFile(tools + "/xdg-mime.calls"),
              "default\nquorvane.desktop\nx-scheme-handler/quorvane\n");
}

// A copy started from an update's hidden folder is gone once the update is settled: it never
// becomes the scheme's handler, and the entry of the installed copy stays.
TEST(URLSchemeRegistration, ACopyInAnUpdateFolderNeverRegistersItself) {
    qvtest::TempHome home;
    const QString tools = home.file("tools");
    QDir().mkpath(tools);
    const QString installed = home.file("Applications/Quorvane.app");
    // Registers the installed copy first, so there is an entry that the second call could wrongly
    // replace.
    qv::URLSchemeRegistration::reRegister(installed, {});
    const QString entryPath = home.file(".local/share/applications/quorvane.desktop");
    const QByteArray entry = qvtest::readFile(entryPath);
    // The bundle lies inside a ".quorvane-update-" folder. A working fake xdg-mime is passed on
    // purpose: the refusal must come from the path, not from a missing tool.
    qv::URLSchemeRegistration::reRegister(
        home.file("Applications/.quorvane-update-Ab12Cd/previous.app"), writeFakeXdgMime(tools));
    EXPECT_EQ(qvtest::readFile(entryPath), entry);
    EXPECT_FALSE(QFile::exists(tools + "/xdg-mime.calls"));
}

TEST(URLSchemeRegistration, WithoutXdgMimeTheEntryIsStillWritten) {
    qvtest::TempHome home;
    // The second argument is empty, as on a system without xdg-mime; the handler can't be set
    // then, but the menu entry must not depend on it.
    qv::URLSchemeRegistration::reRegister(home.file("Applications/Quorvane.app"), {});
    EXPECT_TRUE(QFile::exists(home.file(".local/share/applications/quorvane.desktop")));
}

TEST(URLSchemeRegistration, ExecLineQuotesWhatThePathHolds) {
    // A '%' is doubled so that %u in a folder name is not taken for the URL placeholder. A space,
    // quote, dollar, backtick or backslash puts the path in double quotes. The last four are
    // escaped twice, once for Exec quoting and once for the file's string values: '$' becomes \$
    // and then \\$, and a single backslash ends up as four.
    const struct {
        QString path;
        QString exec;
    } cases[] = {
        {"/h/plain/Q", "/h/plain/Q"},           {"/h/100%u/Q", "/h/100%%u/Q"},
        {"/h/a b/Q", R"("/h/a b/Q")"},          {"/h/$x`y`/Q", R"("/h/\\$x\\`y\\`/Q")"},
        {"/h/q\"uote/Q", R"("/h/q\\"uote/Q")"}, {"/h/back\\slash/Q", R"("/h/back\\\\slash/Q")"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(
            qv::URLSchemeRegistration::desktopEntry(c.path).contains("\nExec=" + c.exec + " %u\n"))
            << c.path.toStdString() << "\n"
            << qv::URLSchemeRegistration::desktopEntry(c.path).toStdString();
    // A line break in the path would begin a second Exec line in the entry, so desktopEntry
    // returns nothing at all for such a path.
    EXPECT_TRUE(qv::URLSchemeRegistration::desktopEntry("/h/line\nExec=evil/Q").isEmpty());
}

// The entry as the desktop uses it: listed with its name, icon and window class, started by
// its id with or without a URL, the scheme's handler; after a move it starts the bundle at its
// new place, and a bundle that is gone takes its entry out of the menus.
TEST(URLSchemeRegistration, TheDesktopListsAndStartsTheEntryUntilTheBundleIsGone) {
    qvtest::TempHome home;
    const QString launches = home.file("launches");
    const QString first = home.file("Applications/Quorvane.app");
    makeBundle(first, launches);
    // The real tool is used when the machine has it. Without it the entry is still registered, and
    // only the handler check further down is skipped.
    const QString xdgMime = QFileInfo::exists("/usr/bin/xdg-mime") ? "/usr/bin/xdg-mime" : "";
    qv::URLSchemeRegistration::reRegister(first, xdgMime);

    const QString entryPath = home.file(".local/share/applications/quorvane.desktop");
    if (QFileInfo::exists("/usr/bin/desktop-file-validate")) {
        QProcess validate;
        // Both output channels go into one report, so the search for "error" and the failure
        // message cover everything the validator prints.
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start("/usr/bin/desktop-file-validate", {entryPath});
        ASSERT_TRUE(validate.waitForFinished(30000));
        const QString report = QString::fromUtf8(validate.readAll());
        EXPECT_EQ(validate.exitCode(), 0) << report.toStdString();
        EXPECT_FALSE(report.contains("error")) << report.toStdString();
    } else {
        std::cout << "desktop-file-validate is not installed (scripts/deps --test); the entry is "
                     "checked through GIO only\n";
    }
    for (const int size : qv::URLSchemeRegistration::iconSizes) {
        // %2 appears twice, so one arg(size) fills both: 48 gives "48x48/apps/quorvane.png". A
        // missing or unreadable file loads as a null image of size 0x0 and fails the size check as
        // well.
        const QImage icon(QStringLiteral("%1/%2x%2/apps/quorvane.png")
                              .arg(qv::URLSchemeRegistration::iconThemeFolder())
                              .arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }

    QJsonObject seen = probe();
    EXPECT_TRUE(seen["listed"].toBool()) << QJsonDocument(seen).toJson().toStdString();
    EXPECT_EQ(seen["name"].toString(), "Quorvane");
    EXPECT_EQ(seen["icon"].toString(), "quorvane");
    EXPECT_EQ(seen["windowClass"].toString(), "Quorvane");
    if (!xdgMime.isEmpty()) {
        EXPECT_EQ(seen["schemeHandler"].toString(), "quorvane.desktop");
    }

    // The probe can return before the started script has written its line, so the log is polled
    // for up to 20 seconds. Whole lines are compared, which keeps a start without a URL apart from
    // one with a URL.
    const auto launched = [&](const QString& line) {
        return qvtest::waitUntil(
            [&] {
                return QString::fromUtf8(qvtest::readFile(launches)).split('\n').contains(line);
            },
            20000);
    };
    ASSERT_TRUE(probe({"launch"})["launched"].toBool());
    // The space at the end is intended: "$0 $*" leaves it there when the script gets no arguments.
    EXPECT_TRUE(launched(first + "/Contents/MacOS/Quorvane "))
        << qvtest::readFile(launches).toStdString();
    ASSERT_TRUE(probe({"launch", "quorvane://dashboard"})["launched"].toBool());
    EXPECT_TRUE(launched(first + "/Contents/MacOS/Quorvane quorvane://dashboard"))
        << qvtest::readFile(launches).toStdString();

    // Moved: until the moved copy starts, the entry names a bundle that is not there, and the
    // menus leave it out; its start points the entry at the new place. The same icon is not
    // written again.
    const QString icon48 =
        qv::URLSchemeRegistration::iconThemeFolder() + "/48x48/apps/quorvane.png";
    // Remembered before the move and compared after the second registration; an unchanged time
    // shows that the icon file was left alone.
    const QDateTime iconWritten = QFileInfo(icon48).lastModified();
    const QString moved = home.file("Applications/Tools/Quorvane.app");
    // rename does not create the target's parent folder, so Tools has to be made first.
    QDir().mkpath(home.file("Applications/Tools"));
    ASSERT_TRUE(QDir().rename(first, moved));
    seen = probe();
    EXPECT_FALSE(seen["found"].toBool()) << QJsonDocument(seen).toJson().toStdString();
    qv::URLSchemeRegistration::reRegister(moved, xdgMime);
    EXPECT_TRUE(probe()["listed"].toBool());
    ASSERT_TRUE(probe({"launch", "quorvane://update"})["launched"].toBool());
    EXPECT_TRUE(launched(moved + "/Contents/MacOS/Quorvane quorvane://update"))
        << qvtest::readFile(launches).toStdString();
    EXPECT_EQ(QFileInfo(icon48).lastModified(), iconWritten);

    // Removed: neither listed nor started any more.
    ASSERT_TRUE(QDir(moved).removeRecursively());
    seen = probe();
    EXPECT_FALSE(seen["found"].toBool()) << QJsonDocument(seen).toJson().toStdString();
    // Starting by id must fail too, not just the listing: a launcher could still hold the id from
    // earlier.
    EXPECT_FALSE(probe({"launch"})["launched"].toBool());
}
