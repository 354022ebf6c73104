// The dashboard's executable ends when the application says so and when the application goes
// away, with its window shown: the window answers a close by miniaturising, so an ending that
// went through closing the windows would leave the process (and its web engine) behind. And
// the application sees the real window through the mirror the process keeps, early, and waits
// for a process that a loaded machine slows.
#include "app/Dashboard.h"
#include "app/DashboardChannel.h"
#include "platform/Alerts.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "qvservice/ServiceFixture.h"
#include "stand_in_site.h"
#include "support/ports.h"
#include "support/scoped_variable.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "updates/VersionChecker.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace qv {

void PrintTo(const DashboardWindowState& state, std::ostream* out) {
    *out << "{visible " << state.visible << ", miniaturised " << state.miniaturised << ", title \""
         << state.title.toStdString() << "\"}";
}

} // namespace qv

namespace {

using qvtest::ScopedVariable;

// The process `pid` and its descendants.
QList<pid_t> processTree(pid_t pid) {
    QList<pid_t> tree{pid};
    for (qsizetype i = 0; i < tree.size(); ++i) {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(tree[i]);
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks + '/' + task + "/children");
            if (children.open(QIODevice::ReadOnly))
                for (const QByteArray& child : children.readAll().split(' '))
                    if (const pid_t id = child.trimmed().toInt(); id > 0)
                        tree << id;
        }
    }
    return tree;
}

// The dashboard's process this test process started; 0 while there is none.
pid_t dashboardChild() {
    for (const pid_t pid : processTree(::getpid()))
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))
                .endsWith("/QuorvaneDashboard"))
            return pid;
    return 0;
}

// Slows a process and the ones it starts as a loaded machine does: stopped three quarters of
// the time, in short turns, while the event loop runs. They run on when this goes.
class Throttle {
public:
    explicit Throttle(pid_t pid) : pid_(pid) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            stopped_ = !stopped_;
            signalTree(stopped_ ? SIGSTOP : SIGCONT);
            timer_.start(stopped_ ? 150 : 50);
        });
        timer_.start(50);
    }
    ~Throttle() {
        timer_.stop();
        signalTree(SIGCONT);
    }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

private:
    void signalTree(int signal) {
        for (const pid_t pid : processTree(pid_))
            ::kill(pid, signal);
    }

    pid_t pid_;
    QTimer timer_;
    bool stopped_ = false;
};

struct RunningDashboard {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    std::unique_ptr<qv::DashboardChannel> channel;

    bool start() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return false;
        const int childEnd = fds[1];
        process->setProgram(qEnvironmentVariable("QV_BUNDLE_DIR") +
                            "/Contents/MacOS/QuorvaneDashboard");
        process->setProcessChannelMode(QProcess::ForwardedChannels);
        process->setChildProcessModifier([childEnd] { ::dup2(childEnd, 3); });
        process->start();
        ::close(childEnd);
        channel = std::make_unique<qv::DashboardChannel>(fds[0]);
        return process->waitForStarted(10000);
    }
};

TEST(DashboardExecutable, EndsWhenToldAndWhenTheApplicationGoesAway) {
    for (const bool told : {true, false}) {
        SCOPED_TRACE(told ? "told to end" : "the application went away");
        RunningDashboard dashboard;
        ASSERT_TRUE(dashboard.start());
        dashboard.channel->send("show", {{"seq", 1}});
        const auto ended = [&] { return dashboard.process->state() == QProcess::NotRunning; };
        // Long enough for the window and its engine to be up.
        EXPECT_FALSE(qvtest::waitUntil(ended, 3000));
        if (told)
            dashboard.channel->send("exit", {{"seq", 2}});
        else
            dashboard.channel->close();
        ASSERT_TRUE(qvtest::waitUntil(ended, 10000));
        EXPECT_EQ(dashboard.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(dashboard.process->exitCode(), 0);
    }
}

TEST(DashboardExecutable, RefusesToRunWithoutTheApplication) {
    QProcess process;
    // Whatever the test runner left open as descriptor 3 is not the application's link.
    process.setChildProcessModifier([] { ::close(3); });
    process.start(qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/QuorvaneDashboard");
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("started by Quorvane"));
}

// A private X server: the real window shows on it and is closed the way a window manager
// passes on a click on its close button.
class XServer {
public:
    ~XServer() {
        if (connection_ != nullptr)
            xcb_disconnect(connection_);
        server_.kill();
        server_.waitForFinished(5000);
    }

    bool start() {
        server_.setProgram(QStringLiteral("Xvfb"));
        // Only the abstract socket: the socket file under /tmp/.X11-unix for the number it
        // picks may be another server's (one in a network namespace of its own).
        server_.setArguments({"-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-screen",
                              "0", "1280x900x24"});
        server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_.start();
        if (!server_.waitForStarted(10000))
            return false;
        QByteArray number;
        qvtest::waitUntil(
            [&] {
                number += server_.readAllStandardOutput();
                return number.contains('\n');
            },
            10000);
        if (!number.contains('\n'))
            return false;
        display_ = ":" + QString::fromLatin1(number.trimmed());
        connection_ = xcb_connect(display_.toLatin1().constData(), nullptr);
        return xcb_connection_has_error(connection_) == 0;
    }

    QString display() const { return display_; }

    // The top-level window titled with `title`; XCB_NONE when there is none.
    xcb_window_t window(const QString& title) { return find(title); }

    // The process that owns the top-level window titled with `title`; 0 when there is none.
    pid_t owner(const QString& title) {
        const xcb_window_t window = find(title);
        if (window == XCB_NONE)
            return 0;
        const QByteArray value = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        quint32 pid = 0;
        if (value.size() == sizeof pid)
            std::memcpy(&pid, value.constData(), sizeof pid);
        return pid_t(pid);
    }

    // Sends WM_DELETE_WINDOW to the top-level window titled with `title`.
    bool close(const QString& title) {
        const xcb_window_t window = find(title);
        if (window == XCB_NONE)
            return false;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
        return true;
    }

private:
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    }

    QByteArray property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(connection_,
                                   xcb_get_property(connection_, 0, window, name, type, 0, 1024),
                                   nullptr),
            &std::free);
        if (!reply)
            return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          xcb_get_property_value_length(reply.get()));
    }

    xcb_window_t find(const QString& title) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr),
            &std::free);
        if (!tree)
            return XCB_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            const QString name =
                QString::fromUtf8(property(children[i], atom("_NET_WM_NAME"), atom("UTF8_STRING")));
            if (name.contains(title))
                return children[i];
        }
        return XCB_NONE;
    }

    QProcess server_;
    QString display_;
    xcb_connection_t* connection_ = nullptr;
};

// The application's mirror of the real window, through the application's own side of the
// link: shown, miniaturised with the close button, discarded (the process ends) and killed.
TEST(DashboardExecutable, TheApplicationMirrorsTheRealWindow) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome home;
    XServer x;
    ASSERT_TRUE(x.start()) << "Xvfb is installed by scripts/deps";
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(8789));
    gateway.page("/", qvtest::titledPage("Vantorix Dashboard", "chat"));
    // The process draws on the X server; its miniaturised page is discarded after 1.5 s,
    // while this side keeps real time for its pings.
    const ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
    const ScopedVariable display("DISPLAY", x.display().toLatin1());
    const ScopedVariable scale("QUORVANE_CLOCK_SCALE", "0.05");
    qv::Clock::shared().setScale(1.0);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    const auto state = [] { return qv::Dashboard::windowState(); };
    qv::Dashboard::show();
    ASSERT_TRUE(qvtest::waitUntil([] { return qv::Dashboard::isWindowVisible(); }, 30000))
        << ::testing::PrintToString(state()) << " running " << qv::Dashboard::isRunning();
    const quint64 windowId = state().windowId;
    EXPECT_EQ(state(), (qv::DashboardWindowState{true, false, "Vantorix Dashboard", windowId}));
    EXPECT_EQ(windowId, x.window("Vantorix Dashboard")) << "the id of its window on the X server";

    ASSERT_NE(x.owner("Vantorix Dashboard"), 0) << "the window is on the X server";
    ASSERT_TRUE(x.close("Vantorix Dashboard"));
    ASSERT_TRUE(qvtest::waitUntil([&] { return state().miniaturised; }, 10000));
    EXPECT_EQ(state(), (qv::DashboardWindowState{false, true, "Vantorix Dashboard", windowId}));
    EXPECT_FALSE(qv::Dashboard::isWindowVisible());

    // Discarded: the process ends, and its window with it.
    ASSERT_TRUE(qvtest::waitUntil([] { return !qv::Dashboard::isRunning(); }, 20000));
    EXPECT_EQ(state(), qv::DashboardWindowState{});

    qv::Dashboard::show();
    ASSERT_TRUE(qvtest::waitUntil([] { return qv::Dashboard::isWindowVisible(); }, 30000));
    const pid_t second = x.owner("Vantorix Dashboard");
    ASSERT_GT(second, 0);
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    ASSERT_TRUE(qvtest::waitUntil([] { return !qv::Dashboard::isRunning(); }, 10000));
    EXPECT_EQ(state(), qv::DashboardWindowState{});
    EXPECT_FALSE(qv::Dashboard::isWindowVisible());
    qv::Dashboard::release();
    qv::Bundle::setBundlePathForTesting({});
}

// The real process slowed as on a loaded machine: its window shows at once with the starting
// cover, before its web engine is up, and the application waits for the engine's slow start:
// the dashboard shows, the process neither ended nor replaced, and no alert comes.
TEST(DashboardExecutable, ASlowedProcessShowsItsWindowEarlyAndIsWaitedFor) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome home;
    XServer x;
    ASSERT_TRUE(x.start()) << "Xvfb is installed by scripts/deps";
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(8789));
    gateway.page("/", qvtest::titledPage("Vantorix Dashboard", "chat"));
    const ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
    const ScopedVariable display("DISPLAY", x.display().toLatin1());
    // Spans without a sign of life of 2.5 s (5 s before the first answer), a ceiling of 45 s:
    // the slowed engine takes longer than a span, and less than the ceiling.
    qv::Clock::shared().setScale(0.5);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    std::vector<qv::AlertSpec> alerts;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts.push_back(spec);
        return 1;
    });
    bool engineStarted = false;
    bool notAnswered = false;
    qv::setLogObserver([&](const QString& line) {
        engineStarted = engineStarted || line.contains("the dashboard's web engine started");
        notAnswered = notAnswered || line.contains("did not answer");
    });
    bool shownBeforeEngine = false;
    QObject context;
    qv::Dashboard::observeWindowState(&context, [&] {
        shownBeforeEngine =
            shownBeforeEngine || (qv::Dashboard::windowState().visible && !engineStarted);
    });

    qv::Dashboard::show();
    pid_t pid = 0;
    ASSERT_TRUE(qvtest::waitUntil([&] { return (pid = dashboardChild()) != 0; }, 10000))
        << "awaited: the dashboard's process";
    {
        const Throttle slowed(pid);
        EXPECT_TRUE(qvtest::waitUntil(
            [&] { return qv::Dashboard::isWindowVisible() || !alerts.empty() || notAnswered; },
            120000))
            << "awaited: the dashboard's page in its window";
    }
    EXPECT_TRUE(qv::Dashboard::isWindowVisible());
    EXPECT_TRUE(shownBeforeEngine) << "the window came before the web engine was up";
    EXPECT_FALSE(notAnswered);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(dashboardChild(), pid) << "the same process";

    qv::Dashboard::release();
    qv::setLogObserver({});
    qv::Alerts::setResponder({});
    qv::Clock::shared().setScale(1.0);
    qv::Bundle::setBundlePathForTesting({});
}

// An automatic check, with a newer runtime in the manifest, asks only when the user can see
// the dashboard: with its real window shown, the alert comes.
TEST(DashboardExecutable, AnAutomaticOfferAsksOverTheOpenDashboard) {
    if (qvtest::somethingListensOn(8789))
        GTEST_SKIP() << "a listener this test did not start holds port 8789";
    qvtest::TempHome home;
    XServer x;
    ASSERT_TRUE(x.start()) << "Xvfb is installed by scripts/deps";
    qvtest::StandInSite gateway;
    ASSERT_TRUE(gateway.listen(8789));
    gateway.page("/", qvtest::titledPage("Vantorix Dashboard", "chat"));
    qvservice::TestService manifest;
    manifest.service().publishManifest(
        {{"vantorix-intel",
          {{"version", "2.1.0"},
           {"downloadUrl", manifest.service().objectURL("downloads/vantorix.tar.gz")},
           {"sha256", std::string(64, 'c')}}}});
    const ScopedVariable platform("QT_QPA_PLATFORM", "xcb");
    const ScopedVariable display("DISPLAY", x.display().toLatin1());
    qv::Clock::shared().setScale(1.0);
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));

    std::vector<qv::AlertSpec> alerts;
    qv::Alerts::setResponder([&](const qv::AlertSpec& spec) {
        alerts.push_back(spec);
        return 1; // later
    });
    int offersPublished = 0;
    qv::VersionChecker::Environment e;
    e.versionURL = QString::fromStdString(manifest.service().versionURL());
    e.runningAppVersion = [] { return QStringLiteral("1.0.0"); };
    e.installedRuntimeVersion = [] { return std::optional<QString>("2.0.0"); };
    e.installedSkillsVersion = [] { return std::optional<QString>(); };
    e.isAppleSilicon = [] { return false; };
    e.isDashboardVisible = [] { return qv::VersionChecker::isDashboardWindowVisible(); };
    qv::VersionChecker checker(e);
    QObject context;
    checker.bundleUpdateAvailable.subscribe(
        [&](const auto& offer) { offersPublished += bool(offer); }, &context);

    // No dashboard on screen: the offer is published and nobody is asked.
    checker.checkForUpdates();
    ASSERT_TRUE(qvtest::waitUntil([&] { return offersPublished == 1; }, 30000));
    EXPECT_TRUE(alerts.empty());

    qv::Dashboard::show();
    ASSERT_TRUE(qvtest::waitUntil([] { return qv::Dashboard::isWindowVisible(); }, 30000));
    ASSERT_NE(x.owner("Vantorix Dashboard"), 0) << "the window is on the X server";
    checker.checkForUpdates();
    EXPECT_TRUE(qvtest::waitUntil([&] { return !alerts.empty(); }, 30000));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "发现新版本 v2.1.0");

    qv::Alerts::setResponder({});
    qv::Dashboard::release();
    qv::Bundle::setBundlePathForTesting({});
}

} // namespace
