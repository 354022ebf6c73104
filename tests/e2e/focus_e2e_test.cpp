// The dashboard comes to the front on each road that asks for it while the user works in another
// program's window, under a real window manager: the built application runs on a display of its
// own (Xvfb with openbox, or with metacity, whose focus-stealing prevention refuses a window
// that cannot show the user's activation), with a tray host on a private session bus and a
// private keyring (see CMakeLists.txt), against the service's stand-in.
#include "account/AuthManager.h"
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/CredentialStore.h"
#include "platform/ExecutableProcesses.h"
#include "qvservice/Service.h"
#include "support/app_bundle.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "support/tray_host.h"
#include "support/wait_until.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

// A click gives focus; new windows take it when the manager lets them.
constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus>
    <focusNew>yes</focusNew>
    <followMouse>no</followMouse>
    <focusLast>yes</focusLast>
    <underMouse>no</underMouse>
  </focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Frame">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)";

// Metacity's strictest choice for new windows; activation requests are judged against the
// user's last action in any window in every case.
constexpr char kMetacitySettings[] = "[org/gnome/desktop/wm/preferences]\n"
                                     "focus-new-windows='strict'\n";

enum class WindowManager { openbox, metacity };

constexpr char kOtherWindowTitle[] = "Another program";

const char* managerName(WindowManager manager) {
    return manager == WindowManager::openbox ? "openbox" : "metacity";
}

// An X server of its own (the server picks a free display and says which), with its window
// manager.
class Display {
public:
    Display(const QString& folder, WindowManager manager) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        const int writeEnd = fds[1];
        xvfb_.setProgram("Xvfb");
        // Only the abstract socket, private to the network namespace: the socket file under
        // /tmp/.X11-unix is shared with servers of other namespaces on the same display
        // number, and one of them removing it leaves this server deaf to new clients after
        // its next reset.
        xvfb_.setArguments({"-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp",
                            "-nolisten", "unix"});
        xvfb_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        xvfb_.setStandardOutputFile(QProcess::nullDevice());
        xvfb_.setChildProcessModifier([writeEnd] {
            if (writeEnd == 3)
                ::fcntl(3, F_SETFD, 0);
            else
                ::dup2(writeEnd, 3);
        });
        xvfb_.start();
        ::close(writeEnd);
        name_ = ":" + readDisplayNumber(fds[0]);
        ::close(fds[0]);
        if (name_ == ":")
            return;
        QProcessEnvironment env = environment();
        manager_.setProcessChannelMode(QProcess::MergedChannels);
        if (manager == WindowManager::openbox) {
            const QString config = folder + "/openbox-rc.xml";
            qvtest::writeFile(config, kOpenboxConfig);
            manager_.setProcessEnvironment(env);
            manager_.start("openbox", {"--sm-disable", "--config-file", config});
        } else {
            const QString config = folder + "/metacity-config";
            QDir().mkpath(config + "/glib-2.0/settings");
            qvtest::writeFile(config + "/glib-2.0/settings/keyfile", kMetacitySettings);
            env.insert("XDG_CONFIG_HOME", config);
            env.insert("GSETTINGS_BACKEND", "keyfile");
            manager_.setProcessEnvironment(env);
            manager_.start("metacity", {"--sm-disable"});
        }
        // The manager is up once it names itself on the root window.
        ready_ = qvtest::waitUntil(
            [this] {
                return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("#");
            },
            60000);
    }
    ~Display() {
        for (QProcess* process : {&other_, &manager_, &xvfb_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000)) {
                    process->kill();
                    process->waitForFinished(5000);
                }
            }
        }
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    bool isReady() const { return ready_; }
    QString name() const { return name_; }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", name_);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    // What an X tool prints, trimmed; empty when it fails.
    QString tool(const QString& program, const QStringList& arguments) const {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start(program, arguments);
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    struct Window {
        QString id;
        qint64 pid = 0;
        QString title;
    };
    Window activeWindow() const {
        Window w;
        w.id = tool("xdotool", {"getactivewindow"});
        if (w.id.isEmpty())
            return w;
        w.pid = tool("xdotool", {"getwindowpid", w.id}).toLongLong();
        w.title = tool("xdotool", {"getwindowname", w.id});
        return w;
    }

    // The user works in another program's window: clicks into it, which gives it the focus,
    // then clicks and types there. The manager takes that as the user's last action.
    bool workInAnotherWindow() {
        if (other_.state() == QProcess::NotRunning) {
            other_.setProcessEnvironment(environment());
            other_.setProcessChannelMode(QProcess::MergedChannels);
            other_.start(QV_OTHER_WINDOW, {kOtherWindowTitle});
        }
        QString id;
        if (!qvtest::waitUntil(
                [&] {
                    id = tool("xdotool",
                              {"search", "--name", QString("^") + kOtherWindowTitle + "$"})
                             .section('\n', 0, 0);
                    return !id.isEmpty();
                },
                20000))
            return false;
        // The dashboard covers most of the screen: the user brings the window up first.
        tool("xdotool", {"windowactivate", "--sync", id});
        tool("xdotool", {"mousemove", "--window", id, "60", "40", "click", "1"});
        if (!qvtest::waitUntil([&] { return activeWindow().title == kOtherWindowTitle; }, 10000))
            return false;
        QThread::msleep(800);
        tool("xdotool", {"mousemove", "--window", id, "80", "50", "click", "1", "type", "x"});
        // Whatever comes next comes well after the user's last action.
        QThread::msleep(1000);
        return activeWindow().title == kOtherWindowTitle;
    }

    // The managed windows from the bottom of the stack to its top.
    std::vector<quint64> stacking() const {
        std::vector<quint64> ids;
        const QString list = tool("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}).section('#', 1);
        for (const QString& id : list.split(',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const quint64 value = id.trimmed().toULongLong(&ok, 0);
            if (ok)
                ids.push_back(value);
        }
        return ids;
    }
    // Whether window `upper` lies above window `lower` (ids as xdotool prints them).
    bool isAbove(const QString& upper, const QString& lower) const {
        const std::vector<quint64> ids = stacking();
        const auto at = [&ids](const QString& id) {
            return std::find(ids.begin(), ids.end(), id.toULongLong()) - ids.begin();
        };
        const auto top = at(upper);
        const auto bottom = at(lower);
        return top < qsizetype(ids.size()) && bottom < qsizetype(ids.size()) && top > bottom;
    }
    // The dialog windows on screen of process `pid` (an alert is one).
    QStringList dialogsOf(qint64 pid) const {
        QStringList dialogs;
        const QString windows =
            tool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
        for (const QString& id : windows.split('\n', Qt::SkipEmptyParts))
            if (tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"})
                    .contains("_NET_WM_WINDOW_TYPE_DIALOG"))
                dialogs << id;
        return dialogs;
    }
    QString otherWindow() const {
        return tool("xdotool", {"search", "--name", QString("^") + kOtherWindowTitle + "$"})
            .section('\n', 0, 0);
    }

    // The screen as an xwd dump, when the environment names a folder for them.
    void screenshot(const QString& name) const {
        const QString folder = qEnvironmentVariable("QV_FOCUS_SCREENSHOTS");
        if (!folder.isEmpty())
            tool("xwd", {"-root", "-silent", "-out", folder + "/" + name + ".xwd"});
    }

private:
    static QString readDisplayNumber(int fd) {
        QByteArray number;
        QElapsedTimer timer;
        timer.start();
        while (!number.endsWith('\n') && timer.elapsed() < 20000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) <= 0)
                continue;
            char c = 0;
            if (::read(fd, &c, 1) != 1)
                break;
            number += c;
        }
        return QString::fromLatin1(number.trimmed());
    }

    QProcess xvfb_;
    QProcess manager_;
    QProcess other_;
    QString name_;
    bool ready_ = false;
};

class FocusUnderAWindowManager : public ::testing::TestWithParam<WindowManager> {
protected:
    void SetUp() override {
        // Each start of the application frees the gateway's ports by force.
        for (quint16 port : {quint16(8789), quint16(8790), quint16(8799)}) {
            if (qvtest::somethingListensOn(port))
                GTEST_SKIP() << "a listener this test did not start holds port " << port;
        }
        ASSERT_TRUE(service.start()) << service.lastError();
        home = dir.path() + "/home";
        QDir().mkpath(home + "/run");
        QFile::setPermissions(home + "/run",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        app = qvtest::installBundleIntoApplications(home);
        ASSERT_FALSE(app.isEmpty());
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
        qv::L10n::setLanguage("en");
        qvtest::writeFile(dir.path() + "/browser.sh",
                          "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + browserLog().toUtf8() + "'\n");
        QFile::setPermissions(dir.path() + "/browser.sh",
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        QDir().mkpath(dir.path() + "/no-desktop-entries");
        display = std::make_unique<Display>(dir.path(), GetParam());
        ASSERT_TRUE(display->isReady()) << "no X server with " << managerName(GetParam()) << " on "
                                        << display->name() << " within 60 s";
        ASSERT_TRUE(tray.start()) << tray.lastError();
        // Signed out at the start, whatever an earlier case left in the keyring.
        std::optional<bool> removed;
        qv::CredentialStore::shared().remove(
            qv::AuthManager::credentialAccount,
            [&](const qv::CredentialResult& r) { removed = r.ok; });
        ASSERT_TRUE(qvtest::waitUntil([&] { return removed.has_value(); }, 30000));
        ready = true;
    }

    void TearDown() override {
        if (!ready)
            return;
        for (const QString& executable :
             {app + "/Contents/MacOS/Quorvane", dashboardExecutable()}) {
            qv::ExecutableProcesses::terminate(executable);
            qvtest::waitUntil([&] { return qv::ExecutableProcesses::find(executable).empty(); },
                              30000);
        }
        qvtest::unloadLaunchAgents(home, environment());
    }

    QString dashboardExecutable() const { return app + "/Contents/MacOS/QuorvaneDashboard"; }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = display->environment();
        qvtest::putHome(env, home);
        qvtest::putServiceAddresses(env, service.apiBaseURL(), service.webBaseURL(),
                                    service.versionURL());
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("LANGUAGE", "en");
        // A launcher's own activation would prove nothing here.
        env.remove("DESKTOP_STARTUP_ID");
        env.remove("XDG_ACTIVATION_TOKEN");
        // The desktop's URL handler opens pages with BROWSER, which only notes them: no
        // desktop is detected and no browser's entry is found.
        env.insert("BROWSER", dir.path() + "/browser.sh");
        env.insert("XDG_DATA_DIRS", dir.path() + "/no-desktop-entries");
        env.insert("XDG_CONFIG_DIRS", dir.path() + "/no-desktop-entries");
        for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                    "GNOME_DESKTOP_SESSION_ID"})
            env.remove(desktop);
        // DBUS_SESSION_BUS_ADDRESS stays: the private bus with the tray host and the keyring.
        return env;
    }

    std::unique_ptr<QProcess> startApplication(const QStringList& arguments = {}) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(app + "/Contents/MacOS/Quorvane", arguments);
        return process;
    }

    QString log() const {
        return QString::fromUtf8(qvtest::readFile(home + "/.local/state/Quorvane/quorvane.log"));
    }

    // Whether the window with the focus is the dashboard: a window of the dashboard's process,
    // titled after the page it shows.
    bool dashboardIsActive(bool loaded = true) const {
        const Display::Window active = display->activeWindow();
        const std::vector<pid_t> dashboards = qv::ExecutableProcesses::find(dashboardExecutable());
        const bool ofTheDashboard =
            std::find(dashboards.begin(), dashboards.end(), pid_t(active.pid)) != dashboards.end();
        return ofTheDashboard && (!loaded || active.title.contains("Dashboard"));
    }

    std::string describeActive() const {
        const Display::Window active = display->activeWindow();
        return ("active window " + active.id + " (pid " + QString::number(active.pid) + ", \"" +
                active.title + "\")")
            .toStdString();
    }

    QString browserLog() const { return dir.path() + "/browser-urls"; }

    // The first start installs the runtime; the one returned starts signed out, at the setup
    // window, its tray icon registered.
    std::unique_ptr<QProcess> installThenStart() {
        {
            const std::unique_ptr<QProcess> installing = startApplication();
            if (!qvtest::waitUntil(
                    [&] { return QFileInfo::exists(home + "/.vantorix-quorvane/version"); },
                    240000)) {
                ADD_FAILURE() << "no install\n" << log().toStdString();
                return nullptr;
            }
            ::kill(pid_t(installing->processId()), SIGTERM);
            if (!installing->waitForFinished(60000) ||
                // Its tray icon went with it.
                !qvtest::waitUntil([&] { return tray.items().isEmpty(); }, 20000)) {
                ADD_FAILURE() << "the installing start did not quit";
                return nullptr;
            }
        }
        std::unique_ptr<QProcess> application = startApplication();
        if (!tray.waitForItem(60000)) {
            ADD_FAILURE() << "no tray icon registered\n" << log().toStdString();
            return nullptr;
        }
        if (!qvtest::waitUntil([&] { return log().contains("[AppDelegate] showSetupWindow"); },
                               60000)) {
            ADD_FAILURE() << "no setup window\n" << log().toStdString();
            return nullptr;
        }
        return application;
    }

    // "Sign In..." in the tray menu opens the service's login page; the user signs in there
    // and the page sends the browser to the application's listener with the account's key.
    bool signIn(const QString& apiKey) {
        if (!tray.click(qv::L10n::tr("menu.login")))
            return false;
        QUrl loginPage;
        qvtest::waitUntil(
            [&] {
                loginPage = QUrl(QString::fromUtf8(qvtest::readFile(browserLog())).trimmed());
                return loginPage.isValid() && !loginPage.isEmpty();
            },
            20000);
        // The browser is handed the application's one-time start address, which sends it on
        // to the login page.
        QNetworkAccessManager network;
        if (loginPage.path().startsWith("/auth/start/")) {
            QNetworkRequest start(loginPage);
            start.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                               QNetworkRequest::ManualRedirectPolicy);
            std::unique_ptr<QNetworkReply> reply(network.get(start));
            qvtest::waitUntil([&] { return reply->isFinished(); }, 20000);
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 303)
                return false;
            loginPage = QUrl::fromEncoded(reply->rawHeader("Location"));
        }
        QUrl callback(QUrlQuery(loginPage).queryItemValue("callback", QUrl::FullyDecoded));
        if (!callback.toString().startsWith("http://127.0.0.1:8790/"))
            return false;
        QUrlQuery query(callback);
        query.addQueryItem("apikey", apiKey);
        query.addQueryItem("username", "focus");
        callback.setQuery(query);
        std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(callback)));
        qvtest::waitUntil([&] { return reply->isFinished(); }, 20000);
        return reply->isFinished() && reply->error() == QNetworkReply::NoError;
    }

    QTemporaryDir dir;
    qvservice::Service service;
    QString home;
    QString app;
    std::unique_ptr<Display> display;
    qvtest::TrayHost tray;
    bool ready = false;
};

TEST_P(FocusUnderAWindowManager, TheDashboardComesToTheFrontOnEveryRoad) {
    const std::unique_ptr<QProcess> application = installThenStart();
    ASSERT_TRUE(application);

    // The sign-in's hand-over: the setup window gives way to the dashboard, its first show.
    ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
    const std::string apiKey = service.addAccount({"focus"});
    ASSERT_TRUE(signIn(QString::fromStdString(apiKey))) << tray.lastError();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(false); }, 60000))
        << "after the sign-in: " << describeActive() << "\n"
        << log().toStdString();
    // The page loads once the gateway answers; the window keeps the focus.
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 60000)) << describeActive();
    display->screenshot("1-sign-in");
    const QString dashboardWindow = display->activeWindow().id;

    const QString openDashboard = qv::L10n::tr("menu.open_dashboard");
    // "Open Dashboard" in the tray menu, the dashboard behind the other window, then
    // miniaturised.
    ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
    ASSERT_TRUE(tray.click(openDashboard)) << tray.lastError();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 20000))
        << "after the tray menu, from behind: " << describeActive();
    display->screenshot("2-tray-menu-behind");
    display->tool("xdotool", {"windowminimize", dashboardWindow});
    ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
    ASSERT_TRUE(tray.click(openDashboard)) << tray.lastError();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 20000))
        << "after the tray menu, miniaturised: " << describeActive();

    // quorvane://dashboard handed over by a second start, the dashboard miniaturised.
    display->tool("xdotool", {"windowminimize", dashboardWindow});
    ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
    const std::unique_ptr<QProcess> second = startApplication({"quorvane://dashboard"});
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitCode(), 0) << QString::fromUtf8(second->readAll()).toStdString();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 20000))
        << "after the handed-over URL: " << describeActive();
    display->screenshot("3-url");

    // Reopen (a second start without a URL), the dashboard on screen behind the other window.
    ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
    const std::unique_ptr<QProcess> reopen = startApplication();
    ASSERT_TRUE(reopen->waitForFinished(30000));
    EXPECT_EQ(reopen->exitCode(), 0) << QString::fromUtf8(reopen->readAll()).toStdString();
    EXPECT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 20000))
        << "after a reopen, covered: " << describeActive();
    display->screenshot("4-reopen");

    EXPECT_FALSE(log().contains(QString::fromStdString(apiKey))) << "the key reached the log";
    ::kill(pid_t(application->processId()), SIGTERM);
    EXPECT_TRUE(application->waitForFinished(60000));
}

// An alert of the application that is open while the dashboard shows ("无法打开技能" for a skill
// link) stays above the dashboard whichever road brings the dashboard forward again.
TEST_P(FocusUnderAWindowManager, AnAlertOfTheApplicationStaysAboveTheDashboardOnEveryRoad) {
    const std::unique_ptr<QProcess> application = installThenStart();
    ASSERT_TRUE(application);
    const QString openDashboard = qv::L10n::tr("menu.open_dashboard");
    // The menu is rebuilt while the start settles; a click on a row that went meanwhile is
    // lost, so the user clicks again.
    bool started = false;
    for (int click = 0; click < 3 && !started; ++click) {
        ASSERT_TRUE(tray.click(openDashboard)) << tray.lastError();
        started = qvtest::waitUntil(
            [&] { return !qv::ExecutableProcesses::find(dashboardExecutable()).empty(); }, 15000);
    }
    ASSERT_TRUE(started) << log().toStdString();
    ASSERT_TRUE(qvtest::waitUntil([&] { return dashboardIsActive(); }, 60000))
        << describeActive() << "\n"
        << log().toStdString();
    const QString dashboardWindow = display->activeWindow().id;

    const std::unique_ptr<QProcess> skill =
        startApplication({"quorvane://skill/use/no-such-skill"});
    ASSERT_TRUE(skill->waitForFinished(30000));
    QString alert;
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            const QStringList dialogs = display->dialogsOf(application->processId());
            alert = dialogs.value(0);
            return dialogs.size() == 1;
        },
        20000))
        << "no alert for the missing skill\n"
        << log().toStdString();
    EXPECT_TRUE(display->isAbove(alert, dashboardWindow)) << "as it opens";
    display->screenshot("alert-1-opened");

    struct Road {
        const char* name;
        std::function<bool()> take;
    };
    const Road roads[] = {
        {"the tray menu", [&] { return tray.click(openDashboard); }},
        {"a handed-over URL",
         [&] {
             const std::unique_ptr<QProcess> second = startApplication({"quorvane://dashboard"});
             return second->waitForFinished(30000) && second->exitCode() == 0;
         }},
        {"a reopen",
         [&] {
             const std::unique_ptr<QProcess> second = startApplication();
             return second->waitForFinished(30000) && second->exitCode() == 0;
         }},
    };
    int n = 2;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(display->workInAnotherWindow()) << describeActive();
        const QString other = display->otherWindow();
        ASSERT_TRUE(display->isAbove(other, dashboardWindow));
        ASSERT_TRUE(road.take());
        // The road has brought the dashboard over the other window ...
        ASSERT_TRUE(
            qvtest::waitUntil([&] { return display->isAbove(dashboardWindow, other); }, 20000))
            << describeActive();
        // ... and the alert with it, on top.
        EXPECT_TRUE(display->isAbove(alert, dashboardWindow)) << describeActive();
        EXPECT_EQ(display->dialogsOf(application->processId()), QStringList{alert})
            << "no alert piled up";
        display->screenshot("alert-" + QString::number(n++));
    }

    ::kill(pid_t(application->processId()), SIGTERM);
    EXPECT_TRUE(application->waitForFinished(60000));
}

INSTANTIATE_TEST_SUITE_P(Managers, FocusUnderAWindowManager,
                         ::testing::Values(WindowManager::openbox, WindowManager::metacity),
                         [](const ::testing::TestParamInfo<WindowManager>& info) {
                             return managerName(info.param);
                         });

} // namespace
