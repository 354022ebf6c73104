// A runtime update killed with SIGKILL, then the application started again: the built bundle
// in a temporary home installs the runtime and runs its gateway under our launchctl; the
// update runs with the application's own components in a process of its own, which is
// killed between the two renames and, with a new runtime whose gateway exits at once, during
// the check after the swap. Each time the next start puts the old runtime back and its
// gateway answers.
#include "platform/ExecutableProcesses.h"
#include "platform/MachineInfo.h"
#include "platform/Reachability.h"
#include "qvservice/ServiceFixture.h"
#include "support/app_bundle.h"
#include "support/ports.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

namespace {

bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return done();
}

QString resources() {
    return qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/Resources";
}

// The version the gateway on the main port reports, or "" when it does not answer.
QString gatewayVersion() {
    const auto body = qv::Reachability::httpBody(8789, 1.0, "/healthz");
    return body ? QJsonDocument::fromJson(*body).object().value("version").toString() : QString();
}

class RuntimeUpdateKilled : public qvservice::ServiceFixture {
protected:
    void SetUp() override {
        for (quint16 port : {quint16(8789), quint16(8799)}) {
            if (qvtest::somethingListensOn(port))
                GTEST_SKIP() << "a listener this test did not start holds port " << port;
        }
        ServiceFixture::SetUp();
        home = dir.path() + "/home";
        QDir().mkpath(home + "/run");
        QFile::setPermissions(home + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        app = qvtest::installBundleIntoApplications(home);
        ASSERT_FALSE(app.isEmpty());
        modules = home + "/.vantorix-quorvane/lib/node_modules";
        ready = true;
    }
    void TearDown() override {
        if (!ready)
            return;
        // Only what this test started, by the process id it recorded.
        if (application.state() != QProcess::NotRunning) {
            ::kill(pid_t(application.processId()), SIGTERM);
            if (!application.waitForFinished(60000)) {
                application.kill();
                application.waitForFinished(5000);
            }
        }
        qvtest::unloadLaunchAgents(home, environment());
        ServiceFixture::TearDown();
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        qvtest::putHome(env, home);
        qvtest::putServiceAddresses(env, apiBaseURL(), webBaseURL(), versionURL());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("LANGUAGE", "en");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus");
        return env;
    }

    QString log() {
        return QString::fromUtf8(qvtest::readFile(home + "/.local/state/Quorvane/quorvane.log"));
    }

    void startApplication() {
        application.setProcessEnvironment(environment());
        application.setProcessChannelMode(QProcess::MergedChannels);
        application.setStandardOutputFile(QProcess::nullDevice());
        application.start(app + "/Contents/MacOS/Quorvane");
        ASSERT_TRUE(application.waitForStarted(10000));
    }

    void quitApplication() {
        ::kill(pid_t(application.processId()), SIGTERM);
        ASSERT_TRUE(application.waitForFinished(60000)) << "the application did not quit";
    }

    // The built runtime with `version` in its package.json; `prelude` runs first in the entry
    // module.
    QString runtimeArchive(const QString& version, const QByteArray& prelude = {}) {
        const QStringList built =
            QDir(resources()).entryList({"vantorix-bundle-*.tar.gz"}, QDir::Files);
        EXPECT_EQ(built.size(), 1);
        const QString tree = dir.path() + "/runtime-" + version;
        QDir().mkpath(tree);
        QProcess tar;
        tar.start("/usr/bin/tar", {"-xzf", resources() + "/" + built.value(0), "-C", tree});
        EXPECT_TRUE(tar.waitForFinished(60000) && tar.exitCode() == 0);
        QJsonObject package =
            QJsonDocument::fromJson(qvtest::readFile(tree + "/package.json")).object();
        package.insert("version", version);
        qvtest::writeFile(tree + "/package.json", QJsonDocument(package).toJson());
        if (!prelude.isEmpty()) {
            // After the "#!" line, which must stay the module's first.
            QByteArray entry = qvtest::readFile(tree + "/vantorix.mjs");
            entry.insert(entry.startsWith("#!") ? entry.indexOf('\n') + 1 : 0, prelude);
            qvtest::writeFile(tree + "/vantorix.mjs", entry);
        }
        const QString archive = dir.path() + "/vantorix-" + version + ".tar.gz";
        tar.start("/usr/bin/tar", {"-czf", archive, "-C", tree, "."});
        EXPECT_TRUE(tar.waitForFinished(60000) && tar.exitCode() == 0);
        return archive;
    }

    // The updater's process: the application's components for this home, the offer of
    // `archive`; it kills itself at `step` ("none": never).
    void startUpdate(QProcess& runner, const QString& archive, const QString& version,
                     const QString& step) {
        const QByteArray bytes = qvtest::readFile(archive);
        const std::string name = "downloads/vantorix-" + version.toStdString() + ".tar.gz";
        service().publishObject(name, bytes.toStdString());
        QProcessEnvironment env = environment();
        env.insert("QV_BUNDLE_DIR", app);
        runner.setProcessEnvironment(env);
        runner.setProcessChannelMode(QProcess::MergedChannels);
        runner.start(QV_UPDATE_STEP_RUNNER,
                     {"runtime", modules + "/vantorix",
                      QString::fromStdString(service().objectURL(name)),
                      QString::fromLatin1(
                          QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
                      version, step, "app"});
        ASSERT_TRUE(runner.waitForStarted(10000));
    }

    QString packageVersion() {
        QProcess node;
        node.start(resources() + "/node/" + qv::MachineInfo::architectureName() + "/node",
                   {modules + "/vantorix/vantorix.mjs", "--version"});
        node.waitForFinished(30000);
        return QString::fromUtf8(node.readAllStandardOutput()).trimmed();
    }

    // The journal of the update under way, "" while there is none.
    QString journalStep() {
        for (const QString& name :
             QDir(modules).entryList({".vantorix-update-*"}, QDir::Dirs | QDir::Hidden)) {
            const QJsonObject journal =
                QJsonDocument::fromJson(qvtest::readFile(modules + "/" + name + "/journal.json"))
                    .object();
            if (journal.contains("step"))
                return journal.value("step").toString();
        }
        return {};
    }

    QStringList modulesEntries() {
        return QDir(modules).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // A short folder name: the launch agents' sockets live below it.
    QTemporaryDir dir{QDir::tempPath() + "/qv-rtkill-XXXXXX"};
    QString home;
    QString app;
    QString modules;
    QProcess application;
    bool ready = false;
};

TEST_F(RuntimeUpdateKilled, TheNextStartPutsTheOldRuntimeBackAndItsGatewayAnswers) {
    // The first start installs the runtime and starts its gateway.
    startApplication();
    QString shipped;
    ASSERT_TRUE(waitFor(
        [&] {
            shipped = gatewayVersion();
            return !shipped.isEmpty();
        },
        180000))
        << log().toStdString();
    quitApplication();
    ASSERT_TRUE(waitFor([] { return gatewayVersion().isEmpty(); }, 30000));
    const QString next = QString::number(shipped.section('.', 0, 0).toInt() + 1) + ".0.0";

    // Killed between moving the old package aside and putting the new one in place: no
    // runtime at all is installed.
    QProcess runner;
    startUpdate(runner, runtimeArchive(next), next, "parked");
    ASSERT_TRUE(runner.waitForFinished(120000));
    ASSERT_EQ(runner.exitStatus(), QProcess::CrashExit) << runner.readAll().toStdString();
    ASSERT_FALSE(QFileInfo::exists(modules + "/vantorix"));

    startApplication();
    EXPECT_TRUE(waitFor([&] { return gatewayVersion() == shipped; }, 120000))
        << log().toStdString();
    EXPECT_EQ(packageVersion(), "vantorix " + shipped);
    EXPECT_TRUE(log().contains("(last step: parked); the previous runtime is back"));
    EXPECT_TRUE(waitFor([&] { return modulesEntries() == QStringList{"vantorix"}; }, 30000))
        << modulesEntries().join(' ').toStdString();
    quitApplication();
    ASSERT_TRUE(waitFor([] { return gatewayVersion().isEmpty(); }, 30000));

    // A new runtime whose gateway exits at once, killed while the update waits for it.
    const QString broken = QString::number(shipped.section('.', 0, 0).toInt() + 2) + ".0.0";
    QProcess checking;
    startUpdate(
        checking,
        runtimeArchive(broken, "if (process.argv.slice(2).includes('gateway')) process.exit(1);\n"),
        broken, "none");
    ASSERT_TRUE(waitFor([&] { return journalStep() == "inPlace"; }, 120000))
        << checking.readAll().toStdString();
    // Well inside the check's 10 s, with the new gateway restarted and gone.
    waitFor([] { return false; }, 3000);
    ASSERT_EQ(checking.state(), QProcess::Running) << "the check ended before the kill";
    ::kill(pid_t(checking.processId()), SIGKILL);
    ASSERT_TRUE(checking.waitForFinished(10000));
    ASSERT_EQ(packageVersion(), "vantorix " + broken) << "the kill left the new runtime in place";

    startApplication();
    EXPECT_TRUE(waitFor([&] { return gatewayVersion() == shipped; }, 120000))
        << log().toStdString();
    EXPECT_EQ(packageVersion(), "vantorix " + shipped);
    EXPECT_TRUE(log().contains("the runtime update to " + broken +
                               " was cut short before its check passed (last step: inPlace)"))
        << log().toStdString();
    EXPECT_TRUE(waitFor([&] { return modulesEntries() == QStringList{"vantorix"}; }, 30000))
        << modulesEntries().join(' ').toStdString();
}

} // namespace
