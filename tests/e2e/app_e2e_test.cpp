// Drives the built application bundle as a user would: a fresh home, the install road, the
// gateway under our launchctl, a second launch handing its URL over, quit on SIGTERM.
#include "platform/ExecutableProcesses.h"
#include "platform/Reachability.h"
#include "support/app_bundle.h"
#include "support/other_user_listener.h"
#include "support/ports.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString bundle() {
    return qEnvironmentVariable("QV_BUNDLE_DIR");
}
QString launchctl() {
    return bundle() + "/Contents/MacOS/launchctl";
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 0777;
}

template <typename Pred> bool waitFor(Pred done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(50);
    }
    return done();
}

QProcessEnvironment environmentFor(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    qvtest::putHome(env, home);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.insert("LANGUAGE", "en");
    // No Secret Service in this test: the account reads as signed out.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus");
    return env;
}

// Started from its copy in the home folder's Applications folder, as a user's would be.
class Application {
public:
    explicit Application(const QString& home, const QStringList& args = {})
        : Application(home, home + "/Applications/Quorvane.app", args) {}
    Application(const QString& home, const QString& bundlePath, const QStringList& args) {
        process_.setProcessEnvironment(environmentFor(home));
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(bundlePath + "/Contents/MacOS/Quorvane", args);
    }
    ~Application() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QString output() {
        log_ += QString::fromUtf8(process_.readAll());
        return log_;
    }
    bool waitForOutput(const QString& text, int ms) {
        return waitFor([&] { return output().contains(text); }, ms);
    }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QString log_;
};

// The row of `launchctl list` ("PID\tStatus\tLabel") for `label`, empty when not loaded.
QString listRow(const QString& home, const QString& label) {
    QProcess p;
    // The application's environment: launchctl keeps its state in that runtime folder.
    p.setProcessEnvironment(environmentFor(home));
    p.start(launchctl(), {"list"});
    if (!p.waitForFinished(30000))
        return {};
    for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
        if (line.section('\t', 2) == label)
            return line;
    }
    return {};
}

void unloadAgents(const QString& home) {
    qvtest::unloadLaunchAgents(home, environmentFor(home));
}

// Nanoseconds the main thread of `pid` has waited for a core so far; -1 once it is gone.
qint64 runQueueWaitNs(qint64 pid) {
    QFile stat(QString("/proc/%1/task/%1/schedstat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stat.readAll().split(' ');
    return fields.size() >= 2 ? fields[1].toLongLong() : -1;
}

// Waits up to `ceilingMs` for `process` to end; the milliseconds it took, less the time its
// main thread waited for a core meanwhile: what a busy machine adds is not the application's.
std::optional<qint64> msToEndOnItsOwn(QProcess& process, int ceilingMs) {
    QElapsedTimer wall;
    wall.start();
    const qint64 pid = process.processId();
    const qint64 waitedBefore = runQueueWaitNs(pid);
    qint64 waited = waitedBefore;
    while (!process.waitForFinished(10)) {
        if (wall.elapsed() > ceilingMs)
            return std::nullopt;
        if (const qint64 now = runQueueWaitNs(pid); now >= 0)
            waited = now;
    }
    return wall.elapsed() - (waitedBefore >= 0 ? (waited - waitedBefore) / 1'000'000 : 0);
}

} // namespace

TEST(Application, InstallsRunsHandsOverUrlsAndQuitsCleanly) {
    // The install frees the gateway's port by force: never in someone else's way.
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome tempHome;
    const QString home = tempHome.path();
    struct Cleanup {
        QString home;
        ~Cleanup() { unloadAgents(home); }
    } cleanup{home};
    ASSERT_FALSE(qvtest::installBundleIntoApplications(home).isEmpty());

    qvtest::writeFile(home + "/update-marker", "0.0.1\n");
    Application first(home);
    ASSERT_TRUE(first.process().waitForStarted(10000));

    // Install road: the runtime lands in the private profile and the gateway answers.
    const QString install = home + "/.vantorix-quorvane";
    ASSERT_TRUE(waitFor([&] { return qv::Reachability::httpResponds(8789, 1.0); }, 180000))
        << first.output().toStdString();
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(install + "/version"); }, 60000));
    EXPECT_FALSE(QFileInfo::exists(home + "/update-marker")) << "the install read its own marker";
    EXPECT_EQ(modeOf(install + "/bin/vantorix"), 0755u);
    EXPECT_EQ(modeOf(install + "/vantorix.json"), 0600u);
    const auto config = nlohmann::json::parse(
        qvtest::readFile(install + "/vantorix.json").toStdString(), nullptr, false);
    ASSERT_TRUE(config.is_object());
    EXPECT_TRUE(QFileInfo::exists(home + "/Library/LaunchAgents/ai.quorvane.gateway.plist"));

    // A second launch hands its URL to the first and exits 0.
    Application second(home, {"quorvane://dashboard"});
    ASSERT_TRUE(second.process().waitForFinished(20000));
    EXPECT_EQ(second.process().exitCode(), 0);

    // The handed-over URL opened the dashboard, whose library loads on first use.
    EXPECT_TRUE(
        first.waitForOutput("[DashboardWindowController] loaded http://127.0.0.1:8789", 60000))
        << first.output().toStdString();

    // Signed out after an install, the gateway runs with the installation's token (made at
    // its first use, by now).
    const auto tokens = nlohmann::json::parse(
        qvtest::readFile(home + "/.config/Quorvane/installation-tokens.json").toStdString(),
        nullptr, false);
    ASSERT_TRUE(tokens.is_object());
    const QString token = QString::fromStdString(tokens.value("mainToken", ""));
    ASSERT_EQ(token.size(), 48);
    EXPECT_TRUE(config["gateway"]["auth"]["token"] == token.toStdString())
        << "the gateway's token is not the installation's";

    // SIGTERM quits through the quit sequence, which stops the gateway's agent.
    ::kill(static_cast<pid_t>(first.process().processId()), SIGTERM);
    ASSERT_TRUE(first.process().waitForFinished(60000)) << first.output().toStdString();
    EXPECT_EQ(first.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.process().exitCode(), 0);
    EXPECT_TRUE(first.output().contains("[AppDelegate] shutdownServices"))
        << first.output().toStdString();
    // The gateway is down, and its agent stays loaded with no process.
    EXPECT_FALSE(qv::Reachability::httpResponds(8789, 2.0)) << "the gateway answers after quit";
    const QString row = listRow(home, "ai.quorvane.gateway");
    EXPECT_TRUE(row.startsWith("-\t")) << "launchctl list: " << row.toStdString();
    EXPECT_TRUE(first.output().contains("[AppDelegate] open quorvane://dashboard"));
    // The gateway token never reaches a log line.
    EXPECT_FALSE(first.output().contains(token));
    EXPECT_FALSE(
        QString::fromUtf8(qvtest::readFile(install + "/logs/gateway.log")).contains(token));
}

// The dashboard's process stopped (SIGSTOP) while its page holds a connection to the gateway:
// the quit still ends within 6 s, and takes the process and the gateway with it.
TEST(Application, QuitsInTimeWithTheDashboardsProcessStopped) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome tempHome;
    const QString home = tempHome.path();
    struct Cleanup {
        QString home;
        ~Cleanup() { unloadAgents(home); }
    } cleanup{home};
    const QString app = qvtest::installBundleIntoApplications(home);
    ASSERT_FALSE(app.isEmpty());
    Application first(home);
    ASSERT_TRUE(waitFor([&] { return qv::Reachability::httpResponds(8789, 1.0); }, 180000))
        << first.output().toStdString();
    ASSERT_TRUE(
        waitFor([&] { return QFileInfo::exists(home + "/.vantorix-quorvane/version"); }, 60000));

    Application second(home, {"quorvane://dashboard"});
    ASSERT_TRUE(second.process().waitForFinished(20000));
    // The page's own client has connected to the gateway.
    const QString gatewayLog = home + "/.vantorix-quorvane/logs/gateway.log";
    ASSERT_TRUE(waitFor(
        [&] {
            return QString::fromUtf8(qvtest::readFile(gatewayLog))
                .contains("client connected: vantorix-control-ui");
        },
        90000))
        << first.output().toStdString();
    const std::vector<pid_t> dashboards =
        qv::ExecutableProcesses::find(app + "/Contents/MacOS/QuorvaneDashboard");
    ASSERT_EQ(dashboards.size(), 1u);
    const pid_t dashboard = dashboards.front();
    // Whatever happens below, nothing stays stopped behind the test.
    struct Kill {
        QString executable;
        pid_t pid;
        ~Kill() {
            for (const pid_t running : qv::ExecutableProcesses::find(executable))
                if (running == pid)
                    ::kill(pid, SIGKILL);
        }
    } kill{app + "/Contents/MacOS/QuorvaneDashboard", dashboard};
    ASSERT_EQ(::kill(dashboard, SIGSTOP), 0);

    ::kill(static_cast<pid_t>(first.process().processId()), SIGTERM);
    const std::optional<qint64> quitMs = msToEndOnItsOwn(first.process(), 60000);
    ASSERT_TRUE(quitMs) << "still running a minute after SIGTERM\n" << first.output().toStdString();
    EXPECT_LT(*quitMs, 6000) << first.output().toStdString();
    EXPECT_EQ(first.process().exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return ::kill(dashboard, 0) != 0; }, 10000))
        << "the stopped process is left behind";
    EXPECT_FALSE(qv::Reachability::httpResponds(8789, 2.0)) << "the gateway answers after quit";
}

// Another user's process takes the gateway's and the guardian's ports while the application
// is not running, and takes them again whenever it is killed (a root user's port clean-up
// kills it). The start-up's restarts, the onboarding client and the dashboard send it no
// token; the application says which port is held.
TEST(Application, AnotherUsersProcessOnTheGatewaysPortsGetsNoToken) {
    if (!qvtest::OtherUserListener::available())
        GTEST_SKIP() << "playing another user needs root, setpriv, setsid and node";
    if (qvtest::somethingListensOn(8789) || qvtest::somethingListensOn(8799))
        GTEST_SKIP() << "a listener this test did not start holds port 8789 or 8799";
    qvtest::TempHome tempHome;
    const QString home = tempHome.path();
    struct Cleanup {
        QString home;
        ~Cleanup() { unloadAgents(home); }
    } cleanup{home};
    ASSERT_FALSE(qvtest::installBundleIntoApplications(home).isEmpty());
    {
        Application installing(home);
        ASSERT_TRUE(waitFor([&] { return qv::Reachability::httpResponds(8789, 1.0); }, 180000))
            << installing.output().toStdString();
        ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(home + "/.vantorix-quorvane/version"); },
                            60000));
        ::kill(static_cast<pid_t>(installing.process().processId()), SIGTERM);
        ASSERT_TRUE(installing.process().waitForFinished(60000));
    }
    const auto tokens = nlohmann::json::parse(
        qvtest::readFile(home + "/.config/Quorvane/installation-tokens.json").toStdString(),
        nullptr, false);
    ASSERT_TRUE(tokens.is_object());
    const QByteArray mainToken = QByteArray::fromStdString(tokens.value("mainToken", ""));
    const QByteArray guardToken = QByteArray::fromStdString(tokens.value("guardToken", ""));
    ASSERT_EQ(mainToken.size(), 48);
    ASSERT_EQ(guardToken.size(), 48);

    // The onboarding client runs at this start.
    qvtest::writeFile(home + "/.vantorix-quorvane/workspace/onboarding_pending", "");
    qvtest::OtherUserListener onMain(8789, true);
    qvtest::OtherUserListener onGuardian(8799, true);
    ASSERT_TRUE(onMain.start(30000));
    ASSERT_TRUE(onGuardian.start(30000));

    Application app(home, {"quorvane://dashboard"});
    EXPECT_TRUE(app.waitForOutput("[Gateway] port 8789 is held by another user's process", 60000))
        << app.output().toStdString();
    // The dashboard and the onboarding client each met the port as it was at their turn; the
    // squatter usually wins the race with the restarted gateway.
    EXPECT_TRUE(waitFor(
        [&] {
            return app.output().contains(
                       "[DashboardWindowController] loaded http://127.0.0.1:8789") ||
                   app.output().contains("[DashboardWindowController] port 8789 is held by "
                                         "another user's process; the dashboard is not loaded");
        },
        60000))
        << app.output().toStdString();
    EXPECT_TRUE(waitFor(
        [&] {
            return app.output().contains("; the trigger script is not run") ||
                   app.output().contains("脚本退出码: ");
        },
        90000))
        << app.output().toStdString();

    for (auto* squatter : {&onMain, &onGuardian}) {
        const QByteArray seen = squatter->settled(1000);
        EXPECT_FALSE(seen.contains(mainToken)) << seen.toStdString();
        EXPECT_FALSE(seen.contains(guardToken)) << seen.toStdString();
    }
    EXPECT_TRUE(onMain.received().contains("\"kind\":\"request\"")) << "it was at least probed";
    ::kill(static_cast<pid_t>(app.process().processId()), SIGTERM);
    EXPECT_TRUE(app.process().waitForFinished(60000));
    EXPECT_FALSE(app.output().contains(QString::fromLatin1(mainToken)));
}

// Another user's folder, or a link, where the single-instance folder belongs: the
// application says so, exits 1 and hands nothing over; the line also reaches its log file.
TEST(Application, RefusesASingleInstanceFolderThatIsNotPrivate) {
    qvtest::TempHome tempHome;
    const QString home = tempHome.path();
    const QByteArray homeHash =
        QCryptographicHash::hash(QDir::cleanPath(home).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(12);
    const QString folder = QString("%1/run/quorvane-%2-%3")
                               .arg(home)
                               .arg(::getuid())
                               .arg(QString::fromLatin1(homeHash));
    QDir().mkpath(home + "/planted");
    ASSERT_EQ(::symlink(QFile::encodeName(home + "/planted").constData(),
                        QFile::encodeName(folder).constData()),
              0);

    ASSERT_FALSE(qvtest::installBundleIntoApplications(home).isEmpty());
    Application refused(home, {"quorvane://dashboard"});
    ASSERT_TRUE(refused.process().waitForFinished(20000)) << refused.output().toStdString();
    EXPECT_EQ(refused.process().exitCode(), 1) << refused.output().toStdString();
    EXPECT_TRUE(refused.output().contains("is a symbolic link")) << refused.output().toStdString();
    EXPECT_TRUE(QDir(home + "/planted").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home + "/.vantorix-quorvane"));
    const QString logFile = home + "/.local/state/Quorvane/quorvane.log";
    EXPECT_TRUE(qvtest::readFile(logFile).contains("is a symbolic link"));
    EXPECT_EQ(modeOf(logFile), 0600u);
}

TEST(Application, MovesItselfFromDownloadsThenInstallsAndTakesSchemeUrls) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome tempHome;
    const QString home = tempHome.path();
    const QString installed = home + "/Applications/Quorvane.app/Contents/MacOS/Quorvane";
    struct Cleanup {
        QString home;
        QString installed;
        ~Cleanup() {
            // The moved copy is not our child: end it by its process id.
            qv::ExecutableProcesses::terminate(installed);
            waitFor([&] { return qv::ExecutableProcesses::find(installed).empty(); }, 60000);
            unloadAgents(home);
        }
    } cleanup{home, installed};
    const QString downloaded = qvtest::copyBundleTo(home + "/Downloads/Quorvane.app");
    ASSERT_FALSE(downloaded.isEmpty());

    Application mover(home, downloaded, {});
    ASSERT_TRUE(mover.process().waitForFinished(120000)) << mover.output().toStdString();
    EXPECT_EQ(mover.process().exitCode(), 0) << mover.output().toStdString();
    ASSERT_TRUE(QFileInfo(installed).isExecutable()) << mover.output().toStdString();
    EXPECT_TRUE(QFileInfo::exists(downloaded + "/Contents/MacOS/Quorvane"));
    // The copy the move started goes on to the install road.
    ASSERT_TRUE(waitFor([&] { return !qv::ExecutableProcesses::find(installed).empty(); }, 30000));
    const QString log = home + "/.local/state/Quorvane/quorvane.log";
    ASSERT_TRUE(waitFor([&] { return qv::Reachability::httpResponds(8789, 1.0); }, 180000))
        << qvtest::readFile(log).toStdString();
    const QString entry = home + "/.local/share/applications/quorvane.desktop";
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(entry); }, 30000));
    EXPECT_TRUE(QString::fromUtf8(qvtest::readFile(entry)).contains(installed));

    // The desktop's URL opener finds the registered entry; the launch it makes hands the URL
    // to the running copy.
    QProcess opener;
    QProcessEnvironment env = environmentFor(home);
    env.insert("DISPLAY", ":99"); // the opener only consults scheme handlers on a display
    env.remove("XDG_CURRENT_DESKTOP");
    opener.setProcessEnvironment(env);
    opener.setProcessChannelMode(QProcess::MergedChannels);
    opener.start("/usr/bin/xdg-open", {"quorvane://dashboard"});
    ASSERT_TRUE(opener.waitForFinished(60000));
    EXPECT_EQ(opener.exitCode(), 0) << opener.readAll().toStdString();
    EXPECT_TRUE(waitFor(
        [&] {
            const QString text = QString::fromUtf8(qvtest::readFile(log));
            return text.contains("[AppDelegate] open quorvane://dashboard") &&
                   text.contains("[DashboardWindowController] loaded http://127.0.0.1:8789");
        },
        90000))
        << qvtest::readFile(log).toStdString();
}
