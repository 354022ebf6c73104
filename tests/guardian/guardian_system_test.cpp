// The guardian on this system: an install under this binary's temporary home starts it
// from its own launch agent on 127.0.0.1:8799, and a repair brings a killed main gateway
// back through its script (stage 1) or through the guardian's "cron.wake" (stage 2).
#include "app/Paths.h"
#include "gateway_fixture.h"
#include "guardian/GuardianManager.h"
#include "guardian_fixture.h"
#include "install_fixture.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Reachability.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>

using qv::GuardianManager;
using qv::Paths;

namespace {

using Report = std::pair<QString, QString>;

GuardianManager& guardian() {
    return GuardianManager::shared();
}

bool answers(int port, const QString& path = "/healthz") {
    return qv::Reachability::httpStatus(static_cast<quint16>(port), 1.0, path) == 200;
}

// Polls from a worker thread while the main thread serves events.
bool becomes(const std::function<bool()>& condition, int seconds) {
    bool reached = false;
    qvtest::runOffMain(
        [&] {
            QElapsedTimer timer;
            timer.start();
            while (!(reached = condition()) && timer.elapsed() < seconds * 1000)
                QThread::msleep(200);
        },
        seconds * 1000 + 10000);
    return reached;
}

std::vector<Report> repair() {
    auto reports = std::make_shared<std::vector<Report>>();
    guardian().triggerManualRepair([reports](const QString& step, const QString& message) {
        reports->emplace_back(step, message);
    });
    qvtest::waitUntil(
        [&] {
            return !reports->empty() && !guardian().repairInProgress() &&
                   (reports->back().first == GuardianManager::stepRepaired ||
                    reports->back().first == GuardianManager::stepThree);
        },
        180000);
    QCoreApplication::processEvents();
    return *reports;
}

// The bundle as built, but with a repair script that gives up at once.
class BundleWithFailingScript {
public:
    BundleWithFailingScript() {
        const QString real = qEnvironmentVariable("QV_BUNDLE_DIR");
        const QString app = dir_.path() + "/Quorvane.app";
        QDir().mkpath(app + "/Contents/Resources");
        QFile::link(real + "/Contents/MacOS", app + "/Contents/MacOS");
        QFile::link(real + "/Contents/Frameworks", app + "/Contents/Frameworks");
        QFile::link(real + "/Contents/Info.plist", app + "/Contents/Info.plist");
        const QDir resources(real + "/Contents/Resources");
        for (const QString& name : resources.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
            if (name != "repair-gateway.sh")
                QFile::link(resources.filePath(name), app + "/Contents/Resources/" + name);
        }
        qvtest::writeFile(app + "/Contents/Resources/repair-gateway.sh",
                          "echo 'Step 1/1 this script gives up'\nexit 1\n");
        qv::Bundle::setBundlePathForTesting(app);
    }
    ~BundleWithFailingScript() {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    }

private:
    QTemporaryDir dir_;
};

void killMainGateway() {
    for (const qint64 pid : qv::GatewayManager::listenerPids(Paths::mainPort))
        qv::GatewayManager::killPid(pid);
}

} // namespace

TEST(GuardianOnThisSystem, RunsBesideTheMainGatewayAndRepairsIt) {
    for (const int port : {GuardianManager::mainPort, GuardianManager::guardPort}) {
        if (qv::GatewayManager::anyListenerOn(port))
            GTEST_SKIP() << "port " << port << " is taken by another process";
    }
    ASSERT_TRUE(Paths::home().startsWith(QDir::tempPath())) << "runs under a temporary home only";
    struct Unload {
        ~Unload() {
            qv::runLaunchctl({"launchctl", "unload", Paths::launchAgentPlistPath()});
            qv::runLaunchctl({"launchctl", "unload", guardian().guardPlistPath});
        }
    } unload;
    qv::Clock::shared().setScale(0.1);
    // A repair that fails ends in an alert: answered "忽略" here.
    qv::Alerts::setResponder([](const qv::AlertSpec&) { return 1; });

    auto installer = std::make_unique<qv::CLIInstaller>();
    qvtest::runInstall(*installer);
    ASSERT_FALSE(installer->errorMessage.get()) << installer->errorMessage.get()->toStdString();
    ASSERT_TRUE(becomes([] { return answers(Paths::mainPort); }, 60));
    // The script looks for launchctl on its PATH or beside the application that runs it;
    // this test binary is not the application.
    QFile::link(qv::Bundle::executableDir() + "/launchctl", Paths::installDir() + "/bin/launchctl");
    // The guardian answers on its own port, from its own state folder.
    ASSERT_TRUE(becomes([] { return answers(GuardianManager::guardPort); }, 60));
    EXPECT_EQ(qv::runLaunchctl({"launchctl", "list", guardian().guardLabel}), 0);
    EXPECT_FALSE(qvtest::readFile(guardian().guardLogPath).isEmpty());

    // Stage 1: the agent unloaded, the port free; the script reloads it.
    qv::runLaunchctl({"launchctl", "unload", Paths::launchAgentPlistPath()});
    ASSERT_TRUE(becomes([] { return !qv::GatewayManager::anyListenerOn(Paths::mainPort); }, 30));
    std::vector<Report> reports = repair();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front().first, GuardianManager::stepOne);
    EXPECT_EQ(reports.back(), Report(GuardianManager::stepRepaired, "服务已恢复正常运行"));
    EXPECT_TRUE(becomes([] { return answers(Paths::mainPort); }, 30));

    // Stage 2: the gateway killed and the script of no help; the guardian's agent restarts it
    // (its own keeper may be as quick: the guardian's restart is checked in its log).
    {
        BundleWithFailingScript bundle;
        killMainGateway();
        QString log;
        log = qvtest::captureLog([&] { reports = repair(); });
        ASSERT_GE(reports.size(), 5u);
        EXPECT_EQ(reports[1], Report(GuardianManager::stepOne, "Step 1/1 this script gives up"));
        EXPECT_EQ(reports[2].first, GuardianManager::stepTwo);
        EXPECT_EQ(reports.back().first, GuardianManager::stepRepaired) << log.toStdString();
        EXPECT_TRUE(log.contains("[Guardian] ✅ 守护实例认证成功")) << log.toStdString();
        EXPECT_TRUE(log.contains("[Guardian] cron.wake 响应: ok=true")) << log.toStdString();
        EXPECT_TRUE(becomes(
            [] {
                return qvtest::readFile(guardian().guardLogPath)
                    .contains("launchctl kickstart -k gui/");
            },
            30))
            << "the guardian's agent restarted the main gateway";
    }
    qv::Clock::shared().setScale(1.0);
    qv::Alerts::setResponder({});
}
