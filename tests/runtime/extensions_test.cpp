/*
 * Each test packs a small archive, or breaks one on purpose, and lets the installer unpack it into
 * a private home. The checks cover which entries become plugins, that an old plugin folder is
 * replaced as a whole, and the log line of each outcome. `PrivateTmp` is set up before the
 * fixtures, so that the installer's working folders land where the test can count what is left.
 */
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using qv::CLIInstaller;
using qvtest::FakeResources;

namespace {

// Points the temporary folder at a private one so a test can see what is left in it.
class PrivateTmp {
public:
    // `dir_` is declared first and so is created under the old `TMPDIR`, before the variable
    // points into it. The destructor body restores the variable, and after that `dir_` is removed.
    PrivateTmp() : saved_(qgetenv("TMPDIR")) { qputenv("TMPDIR", dir_.path().toUtf8()); }
    ~PrivateTmp() { qputenv("TMPDIR", saved_); }
    // Other temporary folders can be created in the same place while a test runs, so just the
    // installer's name pattern counts.
    QStringList leftovers() const {
        return QDir(dir_.path()).entryList({"vantorix-ext-*"}, QDir::AllEntries | QDir::Hidden);
    }

private:
    QTemporaryDir dir_;
    QByteArray saved_;
};

} // namespace

TEST(ExtensionsBundle, InstallsPluginFoldersOnlyAndReplacesOldOnes) {
    PrivateTmp tmp;
    FakeResources resources;
    // Two plugin folders, a plain file and a hidden folder at the top level; the last two must not
    // be installed, which is why the log counts 2 plugins and not 4.
    resources.withArchive("extensions-bundle.tar.gz", {{"vantorix-lark/index.js", "new lark"},
                                                       {"vantorix-weixin/index.js", "weixin"},
                                                       {"README.txt", "a plain file"},
                                                       {".cache/x", "hidden"}});
    qvtest::InstallHome home;
    const auto layout = home.layout(resources.path());
    // The bundle has no stale.js, so the file would survive a merge into the old folder; its
    // absence afterwards shows a replacement. "kept-plugin" isn't in the bundle at all and has to
    // stay.
    qvtest::writeFile(layout.extensionsDir + "/vantorix-lark/stale.js", "old");
    qvtest::writeFile(layout.extensionsDir + "/kept-plugin/index.js", "untouched");

    qvtest::StdoutCapture out;
    CLIInstaller::installExtensionsBundle(layout, 60);
    const QString log = out.text();

    // Hidden entries are listed too, or an installed ".cache" would go unnoticed. `entryList`
    // sorts by name, which fixes the expected order.
    EXPECT_EQ(QDir(layout.extensionsDir)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"kept-plugin", "vantorix-lark", "vantorix-weixin"}));
    EXPECT_FALSE(QFileInfo::exists(layout.extensionsDir + "/vantorix-lark/stale.js"));
    EXPECT_EQ(qvtest::readFile(layout.extensionsDir + "/vantorix-lark/index.js"), "new lark");
    EXPECT_TRUE(log.contains(
        QString::fromUtf8("[CLIInstaller] ✅ extensions-bundle 解压完成，共安装 2 个插件")))
        << log.toStdString();
    EXPECT_TRUE(tmp.leftovers().isEmpty()) << tmp.leftovers().join(",").toStdString();
}

// Three ways to end early share one `PrivateTmp`: tar fails, the target can't be used, and there
// is no archive. The blocks destroy their own fixtures, and the count of leftovers at the end
// covers all three runs.
TEST(ExtensionsBundle, FailuresLeaveNoTemporaryFolder) {
    PrivateTmp tmp;
    {
        FakeResources corrupt;
        // The name is right but the content isn't gzip, so the archive is found and tar itself
        // fails with status 2.
        qvtest::writeFile(corrupt.path() + "/extensions-bundle.tar.gz", "not gzip");
        qvtest::InstallHome home;
        qvtest::StdoutCapture out;
        CLIInstaller::installExtensionsBundle(home.layout(corrupt.path()), 60);
        EXPECT_TRUE(out.text().contains(
            QString::fromUtf8("[CLIInstaller] ❌ extensions-bundle 解压失败，exit=2")));
        // What tar said went through the log (which masks it), as lines of its own.
        EXPECT_TRUE(out.text().contains("[CLIInstaller] gzip: stdin: not in gzip format\n"))
            << out.text();
        EXPECT_FALSE(QFileInfo::exists(home.layout({}).extensionsDir));
    }
    {
        FakeResources resources;
        resources.withArchive("extensions-bundle.tar.gz", {{"vantorix-lark/index.js", "x"}});
        qvtest::InstallHome home;
        const auto layout = home.layout(resources.path());
        // The archive is good here, but a plain file holds the path of the extensions folder, so
        // the failure comes from the file system and takes the branch with the other log text.
        qvtest::writeFile(layout.extensionsDir, "a file where the folder belongs");
        qvtest::StdoutCapture out;
        CLIInstaller::installExtensionsBundle(layout, 60);
        EXPECT_TRUE(out.text().contains(
            QString::fromUtf8("[CLIInstaller] ❌ extensions-bundle 解压异常: ")));
    }
    {
        FakeResources none;
        qvtest::InstallHome home;
        qvtest::StdoutCapture out;
        CLIInstaller::installExtensionsBundle(home.layout(none.path()), 60);
        EXPECT_TRUE(out.text().contains(
            QString::fromUtf8("[CLIInstaller] extensions-bundle.tar.gz 不存在，跳过")));
    }
    EXPECT_TRUE(tmp.leftovers().isEmpty()) << tmp.leftovers().join(",").toStdString();
}
