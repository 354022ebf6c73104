#include "install_fixture.h"
#include "runtime/GatewayManager.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QXmlStreamReader>
#include <gtest/gtest.h>
#include <sys/stat.h>

using qv::GatewayManager;

namespace {

// Each <key> of the property list with the text of the <string> that follows it, and the
// strings of ProgramArguments in order.
struct PlistStrings {
    QMap<QString, QString> byKey;
    QStringList programArguments;
    QString error;
};

PlistStrings readPlist(const QByteArray& text) {
    PlistStrings out;
    QXmlStreamReader xml(text);
    QString key;
    bool inArguments = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == u"key") {
            key = xml.readElementText();
            inArguments = key == "ProgramArguments";
        } else if (xml.isStartElement() && xml.name() == u"string") {
            const QString value = xml.readElementText();
            if (inArguments)
                out.programArguments << value;
            else if (!key.isEmpty())
                out.byKey[key] = value;
        } else if (xml.isEndElement() && xml.name() == u"array") {
            inArguments = false;
        }
    }
    if (xml.hasError())
        out.error = xml.errorString();
    return out;
}

} // namespace

// A home path is any text the file system allows: "&" and "<" in it must reach the agent as
// the same text, and the property list must stay well-formed.
TEST(LaunchAgent, MarkupCharactersInTheHomePathSurviveTheWrittenPlist) {
    qvtest::InstallHome outer;
    const QString home = outer.dir.path() + "/R&D <team> \"a\"";
    ASSERT_TRUE(QDir().mkpath(home));
    const auto layout = qv::RuntimeLayout::under(home, {}, "1.0.0");

    ASSERT_FALSE(GatewayManager::installLaunchAgent(layout));
    const QByteArray written = qvtest::readFile(layout.launchAgentPlistPath);
    EXPECT_TRUE(written.contains("R&amp;D &lt;team&gt;"));

    const PlistStrings plist = readPlist(written);
    ASSERT_TRUE(plist.error.isEmpty()) << plist.error.toStdString();
    EXPECT_EQ(plist.byKey["HOME"], home);
    EXPECT_EQ(plist.byKey["VANTORIX_STATE_DIR"], layout.stateDir);
    EXPECT_EQ(plist.byKey["StandardOutPath"], layout.stateDir + "/logs/gateway.log");
    EXPECT_EQ(plist.byKey["PATH"], layout.installDir + "/bin:/usr/local/bin:/usr/bin:/bin");
    ASSERT_FALSE(plist.programArguments.isEmpty());
    EXPECT_EQ(plist.programArguments.first(), layout.cliPath);

    // The folder of the agent's logs is the owner's only.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(layout.stateDir + "/logs").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(LaunchAgent, APlistThatCannotBeWrittenIsAFailure) {
    qvtest::InstallHome home;
    const auto layout = home.layout({});
    qvtest::writeFile(home.dir.path() + "/Library/LaunchAgents", "a file, not a folder");
    const auto failure = GatewayManager::installLaunchAgent(layout);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->localizedDescription().contains(home.dir.path() + "/Library/LaunchAgents"))
        << failure->localizedDescription().toStdString();
    EXPECT_FALSE(QFileInfo(layout.launchAgentPlistPath).isFile());
}
