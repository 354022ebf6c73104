// The WhatsApp binding as the app runs it: the channel panel's command-line runner, the
// runtime stand-in's gateway under the real launch-agent tool, the test phone scanning.
#include "channel_fixture.h"
#include "channels/WhatsAppQRPanel.h"
#include "platform/Clock.h"

#include <QFile>

using qvtest::ChannelTest;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

const QString kToken = QString(48, 'd');
const QString kPhone = "+15550001111";

class WhatsAppPanelTest : public ChannelTest {
protected:
    // Node.js behind a wrapper that writes down every command line it is started with.
    void recordCommandLines() {
        const QString node = env.nodePath;
        env.nodePath = home() + "/recording-node";
        writeFile(env.nodePath, ("#!/bin/sh\n"
                                 "printf '%s\\n' \"$*\" >> '" +
                                 home() + "/node.argv'\nexec '" + node + "' \"$@\"\n")
                                    .toUtf8());
        QFile::setPermissions(env.nodePath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QStringList commandLines() const {
        return QString::fromUtf8(readFile(home() + "/node.argv")).split('\n', Qt::SkipEmptyParts);
    }
};

// From the press to the success alert, the channel still to be enabled: every value, the
// typed phone number too, reaches the runtime on standard input, never in its arguments.
TEST_F(WhatsAppPanelTest, NoValueOfTheBindingIsACommandLineArgument) {
    // Two real restarts of the gateway: the fixed pauses run at a quarter.
    qv::Clock::shared().setScale(0.25);
    writeConfig({{"gateway", {{"auth", {{"mode", "token"}, {"token", kToken.toStdString()}}}}}});
    ASSERT_TRUE(startGatewayAgent());
    env.gatewayToken = kToken;
    env.whatsAppCredentialsDir = stateDir() + "/credentials/whatsapp/default";
    env.gatewayLogPath = stateDir() + "/logs/gateway.log";
    env.restoreGatewayToken = [] {};
    recordCommandLines();
    answerPrompt(0, {" " + kPhone + " "});

    controller().connectWhatsApp();
    ASSERT_TRUE(waitUntil(
        [&] { return qobject_cast<qv::WhatsAppQRPanel*>(controller().qrPanel.data()); }, 90000))
        << eventNames().join(",").toStdString();
    postToGateway("/__test__/whatsapp/scan", nlohmann::json::object());
    ASSERT_TRUE(waitUntil([&] { return eventNames().contains("whatsapp_bind_success"); }, 120000))
        << eventNames().join(",").toStdString();

    EXPECT_EQ(readConfig()["channels"]["whatsapp"], (nlohmann::json{
                                                        {"groupPolicy", "open"},
                                                        {"debounceMs", 0},
                                                        {"mediaMaxMb", 50},
                                                        {"enabled", true},
                                                        {"allowFrom", {kPhone.toStdString()}},
                                                        {"dmPolicy", "allowlist"},
                                                    }));
    const QString prefix = env.runtimeEntryPath + " --profile quorvane config set ";
    QStringList sets;
    for (const QString& line : commandLines()) {
        EXPECT_FALSE(line.contains("5550001111")) << line.toStdString();
        if (line.startsWith(prefix))
            sets << line.mid(prefix.size());
    }
    EXPECT_EQ(sets, (QStringList{
                        "channels.whatsapp.groupPolicy - --json",
                        "channels.whatsapp.debounceMs - --json",
                        "channels.whatsapp.mediaMaxMb - --json",
                        "channels.whatsapp.enabled - --json",
                        "channels.whatsapp.allowFrom - --json",
                        "channels.whatsapp.dmPolicy - --json",
                    }));
    ASSERT_FALSE(alerts().empty());
    EXPECT_EQ(alerts().back().messageText, "🎉 WhatsApp 绑定成功");
}

} // namespace
