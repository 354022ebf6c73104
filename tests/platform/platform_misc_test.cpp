#include "platform/Alerts.h"
#include "platform/Clock.h"
#include "platform/MachineInfo.h"
#include "platform/Reachability.h"
#include "platform/Settings.h"
#include "platform/ToolPaths.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <future>
#include <gtest/gtest.h>

TEST(MachineInfo, ArchitectureNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"aarch64", "arm64"}, {"arm64", "arm64"}, {"armv7l", "arm64"},
        {"x86_64", "x86_64"}, {"i686", "x86_64"},
    };
    for (const auto& [machine, expected] : cases)
        EXPECT_EQ(qv::MachineInfo::architectureName(machine), expected) << machine;
    EXPECT_FALSE(qv::MachineInfo::unameMachine().isEmpty());
    EXPECT_GT(qv::MachineInfo::physicalMemoryBytes(), 0u);
    const QString uuid = qv::MachineInfo::hardwareUUID();
    if (!uuid.isEmpty())
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")
                        .match(uuid)
                        .hasMatch());
}

TEST(ToolPaths, SystemToolsResolveToExecutables) {
    for (const auto tool : {qv::Tool::Lsof, qv::Tool::Kill, qv::Tool::Tar, qv::Tool::Bash,
                            qv::Tool::Chmod, qv::Tool::Pkill}) {
        const QString path = qv::ToolPaths::path(tool);
        EXPECT_TRUE(path.startsWith('/')) << qv::ToolPaths::name(tool).toStdString();
        EXPECT_TRUE(QFileInfo(path).isExecutable());
    }
}

TEST(Settings, DeploymentFileWithEnvironmentOverrides) {
    qvtest::TempHome home;
    const QString file = home.file("deployment.json");
    qvtest::writeFile(file,
                      R"({"apiBaseURL":"http://127.0.0.1:1/","webBaseURL":"http://127.0.0.1:2",
                                "versionURL":"http://127.0.0.1:3/versions/latest.json"})");
    qputenv("QUORVANE_WEB_BASE_URL", "http://127.0.0.1:9/");
    const auto settings = qv::DeploymentSettings::load(file);
    qunsetenv("QUORVANE_WEB_BASE_URL");
    EXPECT_EQ(settings.apiBaseURL, "http://127.0.0.1:1");
    EXPECT_EQ(settings.webBaseURL, "http://127.0.0.1:9");
    EXPECT_EQ(settings.versionURL, "http://127.0.0.1:3/versions/latest.json");
}

TEST(Settings, TokenShape) {
    EXPECT_TRUE(qv::InstallationTokens::isWellFormed(QString(48, 'a')));
    EXPECT_FALSE(qv::InstallationTokens::isWellFormed(QString(48, 'A')));
    EXPECT_FALSE(qv::InstallationTokens::isWellFormed(QString(47, 'a')));
    EXPECT_FALSE(qv::InstallationTokens::isWellFormed(QString(47, 'a') + "\n"));
}

TEST(Reachability, AnyHttpAnswerCountsSilenceDoesNot) {
    QTcpServer answering;
    ASSERT_TRUE(answering.listen(QHostAddress::LocalHost));
    QObject::connect(&answering, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = answering.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
            s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            s->disconnectFromHost();
        });
    });
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));

    auto probe = [](quint16 port, double timeout) {
        return std::async(std::launch::async,
                          [=] { return qv::Reachability::httpStatus(port, timeout); });
    };
    auto spin = [](std::future<int>& f) {
        while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        return f.get();
    };
    auto ok = probe(answering.serverPort(), 2);
    EXPECT_EQ(spin(ok), 404);
    auto quiet = probe(silent.serverPort(), 0.3);
    EXPECT_EQ(spin(quiet), 0);
    const quint16 closedPort = silent.serverPort();
    silent.close();
    auto closed = probe(closedPort, 0.5);
    EXPECT_EQ(spin(closed), 0);
}

TEST(Clock, PausesAreScaledAndObserved) {
    auto& clock = qv::Clock::shared();
    const double before = clock.scale();
    std::vector<double> pauses;
    clock.setPauseObserver([&](double s) { pauses.push_back(s); });
    clock.setScale(0.001);
    clock.sleep(30);
    clock.setPauseObserver({});
    clock.setScale(before);
    EXPECT_EQ(pauses, std::vector<double>{30});
    EXPECT_EQ(clock.timerMilliseconds(1.5), static_cast<int>(1500 * before));
}

TEST(Alerts, ResponderAnswersWithoutADisplay) {
    qv::AlertSpec seen;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        seen = spec;
        return 1;
    });
    const int answer = qv::Alerts::run({"<b>title</b>", "text", {"OK", "Cancel"}});
    qv::Alerts::setResponder({});
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(seen.messageText, "<b>title</b>");
}
