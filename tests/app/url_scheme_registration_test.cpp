#include "app/URLSchemeRegistration.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

QString writeFakeXdgMime(const QString& folder) {
    const QString path = folder + "/xdg-mime";
    qvtest::writeFile(path,
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/xdg-mime.calls\"\n");
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner);
    return path;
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
    EXPECT_TRUE(entry.contains("\nExec=" + bundle + "/Contents/MacOS/Quorvane %u\n")) << entry;
    EXPECT_TRUE(entry.contains("\nMimeType=x-scheme-handler/quorvane;\n"));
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
    qv::URLSchemeRegistration::reRegister(installed, {});
    const QString entryPath = home.file(".local/share/applications/quorvane.desktop");
    const QByteArray entry = qvtest::readFile(entryPath);
    qv::URLSchemeRegistration::reRegister(
        home.file("Applications/.quorvane-update-Ab12Cd/previous.app"), writeFakeXdgMime(tools));
    EXPECT_EQ(qvtest::readFile(entryPath), entry);
    EXPECT_FALSE(QFile::exists(tools + "/xdg-mime.calls"));
}

TEST(URLSchemeRegistration, WithoutXdgMimeTheEntryIsStillWritten) {
    qvtest::TempHome home;
    qv::URLSchemeRegistration::reRegister(home.file("Applications/Quorvane.app"), {});
    EXPECT_TRUE(QFile::exists(home.file(".local/share/applications/quorvane.desktop")));
}

TEST(URLSchemeRegistration, ExecLineQuotesWhatThePathHolds) {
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
    EXPECT_TRUE(qv::URLSchemeRegistration::desktopEntry("/h/line\nExec=evil/Q").isEmpty());
}
