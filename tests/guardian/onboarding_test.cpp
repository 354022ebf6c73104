#include "gateway_fixture.h"
#include "platform/Clock.h"
#include "platform/MachineInfo.h"
#include "runtime/OnboardingTrigger.h"
#include "support/other_user_listener.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <sys/stat.h>

using nlohmann::json;
using qv::OnboardingTrigger;

namespace {

const QString kToken = QString("0123456789abcdef").repeated(3);

class Onboarding : public ::testing::Test {
protected:
    void SetUp() override {
        qv::Clock::shared().setScale(0.01);
        setup.flagPath = dir.filePath("workspace/onboarding_pending");
        setup.configPath = dir.filePath("vantorix.json");
        setup.logPath = dir.filePath("onboarding-trigger.log");
        setup.token = kToken;
        setup.nodePath = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources/node/" +
                         qv::MachineInfo::architectureName() + "/node";
        setup.port = qvtest::freePort();
        setup.healthAttempts = 3;
        // The script's private folder goes under a temporary folder this test can list.
        savedTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir.filePath("tmp")));
        QDir().mkpath(dir.filePath("tmp"));
    }
    void TearDown() override {
        qv::Clock::shared().setScale(1.0);
        qputenv("TMPDIR", savedTmp);
    }
    void flag() { qvtest::writeFile(setup.flagPath, ""); }
    void config(const json& value) {
        qvtest::writeFile(setup.configPath, QByteArray::fromStdString(value.dump()));
    }
    // The log's messages, without their time stamps.
    QStringList logged() const {
        QStringList lines;
        static const QRegularExpression stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] )");
        const QString text = QString::fromUtf8(qvtest::readFile(setup.logPath));
        for (QString line : text.split('\n', Qt::SkipEmptyParts)) {
            if (!stamp.match(line).hasMatch())
                continue; // the script's output continues a line
            lines << line.remove(stamp);
        }
        return lines;
    }
    void runTrigger() {
        qvtest::runOffMain([this] { OnboardingTrigger::run(setup); });
    }

    QTemporaryDir dir;
    OnboardingTrigger::Setup setup;
    QByteArray savedTmp;
};

} // namespace

TEST_F(Onboarding, NoFlagEndsAtOnce) {
    runTrigger();
    EXPECT_EQ(logged(), (QStringList{"triggerAsync 开始执行",
                                     "检查 flagPath: " + setup.flagPath + ", 存在: false",
                                     "onboarding_pending 不存在，跳过"}));
}

TEST_F(Onboarding, ChannelKeysThatCountAndOnesThatDoNot) {
    struct Case {
        const char* name;
        json channels;
        bool configured;
    };
    const std::vector<Case> cases = {
        {"feishu appId", {{"feishu", {{"appId", "cli_1"}}}}, true},
        {"telegram token", {{"telegram", {{"token", "1:x"}}}}, true},
        {"telegram botToken (binding flow)", {{"telegram", {{"botToken", "1:x"}}}}, true},
        {"whatsapp phone", {{"whatsapp", {{"phone", "+1555"}}}}, true},
        {"whatsapp allowFrom (binding flow)", {{"whatsapp", {{"allowFrom", {"*"}}}}}, true},
        {"whatsapp enabled (binding flow)", {{"whatsapp", {{"enabled", true}}}}, true},
        {"weixin enabled (binding flow)", {{"weixin", {{"enabled", true}}}}, true},
        {"feishu appId empty", {{"feishu", {{"appId", ""}}}}, false},
        {"telegram botToken not a string", {{"telegram", {{"botToken", 5}}}}, false},
        {"whatsapp enabled as text", {{"whatsapp", {{"enabled", "true"}}}}, false},
        {"whatsapp allowFrom empty", {{"whatsapp", {{"allowFrom", json::array()}}}}, false},
        {"weixin disabled", {{"weixin", {{"enabled", false}}}}, false},
        {"channels not an object", json::array(), false},
    };
    for (const Case& c : cases) {
        config({{"channels", c.channels}});
        EXPECT_EQ(OnboardingTrigger::hasChannelConfig(setup.configPath), c.configured) << c.name;
    }
    for (const QByteArray& unreadable : {QByteArray(), QByteArray("null"), QByteArray("[]")}) {
        qvtest::writeFile(setup.configPath, unreadable);
        EXPECT_FALSE(OnboardingTrigger::hasChannelConfig(setup.configPath));
    }

    // Configured: the flag goes and nothing is awaited.
    flag();
    config({{"channels", {{"telegram", {{"botToken", "1:x"}}}}}});
    runTrigger();
    EXPECT_FALSE(QFileInfo::exists(setup.flagPath));
    EXPECT_EQ(logged().last(), "已有 channel 配置，删除 onboarding_pending flag，跳过 onboarding");
}

TEST_F(Onboarding, GatewayThatNeverBecomesHealthyIsGivenUp) {
    flag();
    config({{"channels", {{"feishu", {{"appId", ""}}}}}});
    qvtest::HttpResponder unhealthy(setup.port, [] { return 503; });
    runTrigger();
    EXPECT_EQ(logged().mid(2),
              (QStringList{"等待 Gateway [1/3]: 未就绪", "等待 Gateway [2/3]: 未就绪",
                           "等待 Gateway [3/3]: 未就绪", "Gateway 未就绪，放弃"}));
    EXPECT_TRUE(QFileInfo::exists(setup.flagPath));
}

TEST_F(Onboarding, ScriptIsPrivateHoldsTheTokenAndIsRemovedAfterItsRun) {
    flag();
    // Healthy at the third attempt.
    int asked = 0;
    qvtest::HttpResponder late(setup.port, [&] { return ++asked < 3 ? 503 : 200; });
    // A stand-in for Node.js that reports what it was given.
    const QString fakeNode = dir.filePath("node");
    qvtest::writeFile(fakeNode,
                      "#!/bin/sh\n"
                      "echo \"file=$(stat -c %a \"$1\") folder=$(stat -c %a \"$(dirname \"$1\")\") "
                      "token=$(grep -c \"const TOKEN = '" +
                          kToken.toUtf8() +
                          "';\" \"$1\") "
                          "path=$PATH\"\n"
                          "exit 1\n");
    ::chmod(QFile::encodeName(fakeNode).constData(), 0755);
    setup.nodePath = fakeNode;
    runTrigger();
    const QStringList lines = logged();
    ASSERT_GE(lines.size(), 9);
    EXPECT_EQ(lines.mid(2, 4),
              (QStringList{"等待 Gateway [1/3]: 未就绪", "等待 Gateway [2/3]: 未就绪",
                           "等待 Gateway [3/3]: 就绪",
                           "Gateway 就绪，等 1 秒让 webchat 建立 session..."}));
    EXPECT_TRUE(lines[6].startsWith("写脚本到 " + dir.filePath("tmp") + "/quorvane-onboarding-"));
    EXPECT_EQ(lines.last(), "脚本退出码: 1, 输出: file=600 folder=700 token=1 path=/usr/bin:/bin");
    EXPECT_TRUE(QDir(dir.filePath("tmp")).isEmpty()) << "the script and its folder are gone";
    EXPECT_TRUE(QFileInfo::exists(setup.flagPath)) << "the flag is the runtime's to remove";
    EXPECT_FALSE(QString::fromUtf8(qvtest::readFile(setup.logPath)).contains(kToken));
}

TEST_F(Onboarding, ScriptStartsTheConversationOrReportsARefusal) {
    struct Case {
        QString gatewayToken;
        int status;
        QString output;
    };
    const std::vector<Case> cases = {
        {kToken, 0, "[onboarding] chat.send result: ok=true"},
        {QString(48, 'e'), 1, "[onboarding] connect FAILED: unauthorized: gateway token mismatch"},
    };
    for (const Case& c : cases) {
        qvtest::RuntimeGateway gateway(setup.port, c.gatewayToken);
        ASSERT_TRUE(gateway.start());
        flag();
        runTrigger();
        const QString log = QString::fromUtf8(qvtest::readFile(setup.logPath));
        EXPECT_TRUE(log.contains("脚本退出码: " + QString::number(c.status) + ", 输出: "))
            << log.toStdString();
        EXPECT_TRUE(log.contains(c.output)) << log.toStdString();
        // The challenge came first and was only printed.
        EXPECT_TRUE(
            log.contains("[onboarding] recv: {\"type\":\"event\",\"event\":\"connect.challenge\""));
        EXPECT_FALSE(log.contains(kToken));
        QFile::remove(setup.logPath);
        gateway.stop();
    }
}

TEST_F(Onboarding, AnotherUsersListenerOnThePortGetsNoToken) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv and node";
    // It answers the health check as a gateway would, and takes WebSocket connections.
    qvtest::OtherUserListener other(static_cast<quint16>(setup.port));
    ASSERT_TRUE(other.start());
    flag();
    runTrigger();
    const QStringList lines = logged();
    EXPECT_TRUE(lines.contains("等待 Gateway [1/3]: 就绪")) << lines.join('\n');
    EXPECT_EQ(lines.last(), "port " + QString::number(setup.port) +
                                " is held by another user's process; the trigger script is not "
                                "run");
    EXPECT_FALSE(lines.contains("运行触发脚本..."));
    const QByteArray seen = other.settled();
    EXPECT_FALSE(seen.contains(kToken.toUtf8())) << seen.toStdString();
    EXPECT_FALSE(seen.contains("\"kind\":\"frame\"")) << seen.toStdString();
}
