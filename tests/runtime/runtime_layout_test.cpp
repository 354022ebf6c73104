/*
 * Checks how an install is laid out on disk and how the command-line wrapper starts the gateway's
 * entry module. A test composes a RuntimeLayout, usually under a home of its own, and passes it to
 * the static functions of CLIInstaller, which read and write at the layout's paths; the files,
 * modes and process output are then examined. The installer keeps no state the tests touch, so the
 * layout and the disk decide each outcome. Folders have to exist before the wrapper is written,
 * hence createDirectories runs ahead of writeCLIWrapper. Functions that can fail return an
 * optional-like failure, so ASSERT_FALSE on one means it succeeded.
 */
#include "app/Paths.h"
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>
#include <sys/stat.h>

using qv::CLIInstaller;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

// The mask 07777 keeps the set-id and sticky bits as well, so a match with 0755 also shows that
// none of those is set. The struct starts zeroed: a path that can't be read yields 0, which equals
// none of the modes expected below.
mode_t modeOf(const QString& path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

} // namespace

// The other tests compose their layouts under a different home. This comparison ties such a
// composed layout to the one the process uses, path by path, so a path changed in only one of the
// two ways of building shows up here.
TEST(RuntimeLayout, UnderTheProcessHomeIsThePathsOfTheProcess) {
    const auto current = qv::RuntimeLayout::current();
    const auto composed = qv::RuntimeLayout::under(qv::Paths::home(), {}, {});
    EXPECT_EQ(composed.installDir, current.installDir);
    EXPECT_EQ(composed.stateDir, current.stateDir);
    EXPECT_EQ(composed.cliPath, current.cliPath);
    EXPECT_EQ(composed.runtimeEntryPath, current.runtimeEntryPath);
    EXPECT_EQ(composed.versionStampPath, current.versionStampPath);
    EXPECT_EQ(composed.privateNodePath, current.privateNodePath);
    EXPECT_EQ(composed.gatewayConfigPath, current.gatewayConfigPath);
    EXPECT_EQ(composed.skillsDir, current.skillsDir);
    EXPECT_EQ(composed.extensionsDir, current.extensionsDir);
    EXPECT_EQ(composed.launchAgentPlistPath, current.launchAgentPlistPath);
}

// Tests name an update marker of their own; the product reads the machine's. Only the path
// is compared here: no test opens or removes the machine's marker.
TEST(RuntimeLayout, UpdateMarkerPathHasATestSeam) {
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing. Keeping the value lets the end of the test put back exactly the state it found.
    const QByteArray saved = qgetenv("QUORVANE_UPDATE_MARKER");
    qunsetenv("QUORVANE_UPDATE_MARKER");
    EXPECT_EQ(qv::RuntimeLayout::current().updateMarkerPath, "/tmp/quorvane-update-marker");
    // The second call to current() has to see the new value, so the variable must be read on each
    // call and not kept from the first.
    qputenv("QUORVANE_UPDATE_MARKER", "/private/test/marker");
    EXPECT_EQ(qv::RuntimeLayout::current().updateMarkerPath, "/private/test/marker");
    if (saved.isNull())
        qunsetenv("QUORVANE_UPDATE_MARKER");
    else
        qputenv("QUORVANE_UPDATE_MARKER", saved);
}

// An install counts as complete only when wrapper and entry module both exist and the stamp
// matches the app's version. One missing or differing part is enough to ask for a new install.
TEST(InstallCheck, Table) {
    struct Case {
        const char* name;
        bool wrapper;
        bool entry;
        std::optional<QByteArray> stamp;
        QString appVersion;
        bool needsInstall;
    };
    // Trimming applies to the stamp alone: the file text "1.4.0\n" matches version "1.4.0", while
    // the stamp "1.4.0" doesn't match the app version "1.4.0 " with its trailing space.
    const Case cases[] = {
        {"complete, stamp with line break", true, true, "1.4.0\n", "1.4.0", false},
        {"nothing installed", false, false, std::nullopt, "1.4.0", true},
        {"no wrapper", false, true, "1.4.0", "1.4.0", true},
        {"wrapper without entry module", true, false, "1.4.0", "1.4.0", true},
        {"no stamp", true, true, std::nullopt, "1.4.0", true},
        {"other version", true, true, "1.4.0", "1.4.1", true},
        {"app version not trimmed", true, true, "1.4.0", "1.4.0 ", true},
        {"stamp 0.0.0", true, true, "0.0.0", "0.0.0", false},
    };
    for (const auto& c : cases) {
        // Each row gets its own home, so files written for one row can't complete the install of
        // the next.
        qvtest::InstallHome home;
        const auto layout = home.layout({}, c.appVersion);
        if (c.wrapper)
            writeFile(layout.cliPath, "#!/bin/sh");
        // The entry module is an empty file, yet the complete rows need no install: the check asks
        // whether it exists, not what it holds.
        if (c.entry)
            writeFile(layout.runtimeEntryPath, "");
        if (c.stamp)
            writeFile(layout.versionStampPath, *c.stamp);
        EXPECT_EQ(CLIInstaller::needsInstall(layout), c.needsInstall) << c.name;
    }
}

TEST(CLIWrapper, SixLinesModeAndNodeLookup) {
    qvtest::InstallHome home;
    qvtest::FakeResources withNode;
    withNode.withNode();
    qvtest::FakeResources empty;

    // The bundled Node.js wins.
    auto layout = home.layout(withNode.path());
    ASSERT_FALSE(CLIInstaller::createDirectories(layout));
    // An old file with mode 0600 is put in the way first. Writing over a file normally keeps its
    // mode, so the 0755 seen later shows that the writer sets the mode itself as well as replacing
    // the text.
    writeFile(layout.cliPath, "old");
    ::chmod(QFile::encodeName(layout.cliPath).constData(), 0600);
    ASSERT_FALSE(CLIInstaller::writeCLIWrapper(layout));
    const QString node = withNode.path() + "/node/" + layout.architecture + "/node";
    // The comparison is byte for byte: the comment lines are UTF-8 spelled as escapes, and the
    // exec line ends without a line break.
    const QByteArray expected =
        "#!/bin/sh\n"
        "# Quorvane \xe2\x80\x94 vantorix CLI wrapper\n"
        "# \xe8\x87\xaa\xe5\x8a\xa8\xe7\x94\x9f\xe6\x88\x90\xef\xbc\x8c\xe8\xaf\xb7\xe5\x8b\xbf"
        "\xe6\x89\x8b\xe5\x8a\xa8\xe4\xbf\xae\xe6\x94\xb9\n"
        "# --profile quorvane \xe8\xae\xa9\xe6\x89\x80\xe6\x9c\x89\xe6\x95\xb0\xe6\x8d\xae\xe5"
        "\x86\x99\xe5\x85\xa5 ~/.vantorix-quorvane\n"
        "# \xe4\xb8\x8e\xe6\x9c\xac\xe5\x9c\xb0 ~/.vantorix \xe5\xae\x8c\xe5\x85\xa8\xe9\x9a\x94"
        "\xe7\xa6\xbb\n"
        "exec \"" +
        node.toUtf8() + "\" \"" + layout.runtimeEntryPath.toUtf8() + "\" --profile quorvane \"$@\"";
    EXPECT_EQ(readFile(layout.cliPath), expected);
    EXPECT_EQ(modeOf(layout.cliPath), 0755u);

    // Without a bundled one: the private copy when present, else the fixed fallback.
    layout = home.layout(empty.path());
    EXPECT_EQ(CLIInstaller::nodePath(layout), "/usr/local/bin/node");
    // The same layout object gives another answer once this file exists, so the lookup goes to the
    // disk on every call. An empty file is enough to be chosen.
    writeFile(layout.privateNodePath, "");
    EXPECT_EQ(CLIInstaller::nodePath(layout), layout.privateNodePath);
    ASSERT_FALSE(CLIInstaller::writeCLIWrapper(layout));
    EXPECT_TRUE(readFile(layout.cliPath)
                    .endsWith("exec \"" + layout.privateNodePath.toUtf8() + "\" \"" +
                              layout.runtimeEntryPath.toUtf8() + "\" --profile quorvane \"$@\""));

    // The wrapper really runs the entry module with the profile and the arguments.
    layout = home.layout(withNode.path());
    ASSERT_FALSE(CLIInstaller::writeCLIWrapper(layout));
    // slice(2) drops Node.js's own path and the module path. What remains is the profile option
    // from the wrapper followed by the caller's arguments, with "a b" still one argument because
    // the wrapper passes "$@" in quotes.
    writeFile(layout.runtimeEntryPath, "console.log(JSON.stringify(process.argv.slice(2)));");
    QProcess wrapper;
    wrapper.start(layout.cliPath, {"config", "get", "a b"});
    ASSERT_TRUE(wrapper.waitForFinished());
    EXPECT_EQ(wrapper.readAllStandardOutput().trimmed(),
              R"(["--profile","quorvane","config","get","a b"])");
}

TEST(RuntimeLayout, DirectoriesAndVersionStamp) {
    qvtest::InstallHome home;
    auto layout = home.layout({}, "2.3.4");
    ASSERT_FALSE(CLIInstaller::createDirectories(layout));
    for (const char* dir : {"/bin", "/lib/node_modules", "/logs"})
        EXPECT_TRUE(QFileInfo(layout.installDir + dir).isDir()) << dir;
    EXPECT_FALSE(CLIInstaller::createDirectories(layout)) << "existing folders are no error";

    // The stamp is the layout's version with no line break added, and installedVersion reads the
    // same text back.
    CLIInstaller::writeVersionFile(layout);
    EXPECT_EQ(readFile(layout.versionStampPath), "2.3.4");
    EXPECT_EQ(CLIInstaller::installedVersion(layout), QString("2.3.4"));

    // A file where the root should be: the system's reason reaches the user.
    // (The folder modes are checked in RuntimeLayout.PrivateFolders.)
    qvtest::InstallHome blocked;
    layout = blocked.layout({});
    // With a plain file in place of the root, no folder can be made below it. The message has to
    // name the folder that failed, here bin, and carry the system's own text.
    writeFile(layout.installDir, "not a folder");
    const auto failure = CLIInstaller::createDirectories(layout);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->localizedDescription().contains(layout.installDir + "/bin"));
    EXPECT_TRUE(failure->localizedDescription().contains("Not a directory"))
        << failure->localizedDescription().toStdString();
}

// The root and its logs hold tokens, credentials and conversations: 0700 whatever the umask,
// and an older install's looser folders are tightened. The rest keeps its ordinary mode.
TEST(RuntimeLayout, PrivateFolders) {
    // The ordinary folders depend on the mask: 0777 without 022 gives the 0755 expected for bin
    // and lib/node_modules. The mask belongs to the whole process, so it is fixed here and
    // restored after the loop.
    const mode_t savedMask = ::umask(022);
    struct Case {
        const char* name;
        std::optional<mode_t> existingRoot; // nullopt: nothing there yet
        std::optional<mode_t> existingLogs;
    };
    const Case cases[] = {
        {"fresh", std::nullopt, std::nullopt},
        {"older install, open to all", 0755, 0777},
        {"root private, logs not", 0700, 0750},
        {"logs missing", 0755, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::InstallHome home;
        const auto layout = home.layout({});
        // mkpath alone would give a mode cut by the mask, so the wanted mode is set afterwards. In
        // the second row the root goes from 0755 to 0700 and the logs from 0777 to 0700.
        if (c.existingRoot) {
            ASSERT_TRUE(QDir().mkpath(layout.installDir));
            ::chmod(QFile::encodeName(layout.installDir).constData(), *c.existingRoot);
        }
        if (c.existingLogs) {
            ASSERT_TRUE(QDir().mkpath(layout.installDir + "/logs"));
            ::chmod(QFile::encodeName(layout.installDir + "/logs").constData(), *c.existingLogs);
        }
        ASSERT_FALSE(CLIInstaller::createDirectories(layout));
        EXPECT_EQ(modeOf(layout.installDir), 0700u);
        EXPECT_EQ(modeOf(layout.installDir + "/logs"), 0700u);
        EXPECT_EQ(modeOf(layout.installDir + "/bin"), 0755u);
        EXPECT_EQ(modeOf(layout.installDir + "/lib/node_modules"), 0755u);
    }
    ::umask(savedMask);
}

// The wrapper's paths sit inside double quotes of a shell line: a home or bundle path holding
// a quote, a dollar sign, a backquote or a backslash must stay text, never run.
TEST(CLIWrapper, ShellCharactersInPathsStayText) {
    qvtest::InstallHome outer;
    const QString marker = outer.dir.path() + "/ran";
    // Left unescaped, the first quote would end the wrapper's string, both substitutions would
    // create the marker file, and $HOME would be replaced by its value. The marker's slashes make
    // this text span several nested folders, which is why mkpath is used below.
    const QString injection = "\"$(touch " + marker + ")`touch " + marker + "`$HOME\"";
    // Node.js refuses a module path holding a backslash, so the home carries the other three
    // and Node.js's own path all four.
    const QString hostileHome = outer.dir.path() + "/h" + injection;
    auto layout = qv::RuntimeLayout::under(hostileHome, {}, "1.0.0");
    // The resources path is empty, so the lookup falls to the private copy, and replacing that
    // path puts the hostile text into the first quoted word of the exec line.
    layout.privateNodePath = outer.dir.path() + "/n" + injection + "\\x\\/node";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(layout.privateNodePath).path()));
    // The link gives a real Node.js the hostile name, so the wrapper can only start it if that
    // name comes through the shell unchanged.
    ASSERT_TRUE(QFile::link(qvtest::nodeExecutable(), layout.privateNodePath));
    ASSERT_FALSE(CLIInstaller::createDirectories(layout));
    ASSERT_FALSE(CLIInstaller::writeCLIWrapper(layout));
    // Printing argv[1] too shows the module path as Node.js received it, to be compared with the
    // layout's path.
    writeFile(layout.runtimeEntryPath,
              "console.log(JSON.stringify([process.argv[1], ...process.argv.slice(2)]));");

    QProcess wrapper;
    wrapper.start(layout.cliPath, {"a $b", "`c`"});
    ASSERT_TRUE(wrapper.waitForFinished(30000));
    EXPECT_EQ(wrapper.exitCode(), 0) << wrapper.readAllStandardError().toStdString();
    const QStringList seen =
        QJsonDocument::fromJson(wrapper.readAllStandardOutput()).toVariant().toStringList();
    EXPECT_EQ(
        seen.join('|'),
        QStringList({layout.runtimeEntryPath, "--profile", "quorvane", "a $b", "`c`"}).join('|'));
    // touch prints nothing, so a substitution that ran would leave little trace in the output; the
    // marker file is the direct evidence.
    EXPECT_FALSE(QFileInfo::exists(marker)) << "nothing inside a path ran";
}
