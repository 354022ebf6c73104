// Whether the application finds a desktop to show on, before Qt would abort without one. Runs
// on an X server of its own (DISPLAY); a Wayland compositor is played by a listening socket.
#include "platform/DesktopSession.h"
#include "support/temp_home.h"

#include <QDir>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

using qv::DesktopSession;

namespace {

// The folder is declared first because the two paths are built from it. Members are destroyed in
// reverse, so the socket closes before the folder is removed.
struct Session {
    QTemporaryDir dir;
    QLocalServer compositor;
    QString noPlugins = dir.filePath("no-plugins");
    QString bothPlugins = dir.filePath("plugins");

    Session() {
        QDir().mkpath(noPlugins);
        QDir().mkpath(bothPlugins);
        // Empty files are enough: the cases below expect a usable verdict with them, so the check
        // does not depend on loading a plugin.
        qvtest::writeFile(bothPlugins + "/libqxcb.so", "");
        qvtest::writeFile(bothPlugins + "/libqwayland-generic.so", "");
        // Given a full path, Qt creates the socket exactly there, where a Wayland client would
        // look with this folder as XDG_RUNTIME_DIR.
        compositor.listen(dir.filePath("wayland-7"));
    }
};

DesktopSession::Verdict check(const std::map<QByteArray, QByteArray>& environment,
                              const QString& plugins, const QStringList& arguments = {"Quorvane"}) {
    DesktopSession::Inputs inputs;
    inputs.arguments = arguments;
    // The lookup answers from the case's own map, so the variables of the test process do not leak
    // in through it. An unset variable reads as an empty value.
    inputs.environment = [environment](const char* name) {
        const auto found = environment.find(name);
        return found == environment.end() ? QByteArray() : found->second;
    };
    inputs.pluginFolders = {plugins};
    return DesktopSession::check(inputs);
}

} // namespace

TEST(DesktopSession, FindsTheDisplaysThatOpenAndPinsTheOnlyOne) {
    Session session;
    ASSERT_TRUE(session.compositor.isListening());
    const QByteArray x11 = qgetenv("DISPLAY");
    ASSERT_FALSE(x11.isEmpty()) << "runs on an X server of its own";
    // One client stays, as the application's own connection does once Qt has made it: the
    // server does not reset between two checks.
    const DesktopSession::Verdict held = check({{"DISPLAY", x11}}, session.bothPlugins);
    ASSERT_TRUE(held.x11Connection) << "the X server did not take a connection";
    const QByteArray runtime = session.dir.path().toLocal8Bit();
    // Nothing creates this socket, so connecting to it fails.
    const QByteArray absent = session.dir.filePath("wayland-gone").toLocal8Bit();
    const QString both = session.bothPlugins;
    const QString none = session.noPlugins;

    // The platform is filled in only when exactly one display can be used; it stays empty when Qt
    // is to choose or nothing works. For example, with DISPLAY ":4711" dead and the socket
    // "wayland-7" listening, the verdict is usable, pinned to "wayland", and mentions no problem.
    // With both dead the two problems are joined by "; ", X11 first. The texts are compared in
    // full, so a change of wording must be made here too.
    const struct {
        const char* name;
        std::map<QByteArray, QByteArray> environment;
        QString plugins;
        bool usable;
        QByteArray platform;
        QString problem;
    } cases[] = {
        {"nothing", {}, both, false, "", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"empty values",
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         both,
         false,
         "",
         "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {"an X display nobody serves",
         {{"DISPLAY", ":4711"}},
         both,
         false,
         "",
         "cannot open the X display \":4711\""},
        {"X11", {{"DISPLAY", x11}}, both, true, "xcb", ""},
        {"X11 without its plugin",
         {{"DISPLAY", x11}},
         none,
         false,
         "",
         "Qt's X11 platform plugin is not installed (qt6-qpa-plugins)"},
        {"Wayland by name",
         {{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", runtime}},
         both,
         true,
         "wayland",
         ""},
        {"Wayland by path",
         {{"WAYLAND_DISPLAY", runtime + "/wayland-7"}},
         both,
         true,
         "wayland",
         ""},
        {"Wayland with no runtime folder",
         {{"WAYLAND_DISPLAY", "wayland-7"}},
         both,
         false,
         "",
         "cannot connect to the Wayland display \"wayland-7\""},
        {"a Wayland socket nobody listens on",
         {{"WAYLAND_DISPLAY", absent}},
         both,
         false,
         "",
         "cannot connect to the Wayland display \"" + QString::fromLocal8Bit(absent) + '"'},
        {"Wayland without its plugin",
         {{"WAYLAND_DISPLAY", runtime + "/wayland-7"}},
         none,
         false,
         "",
         "Qt's Wayland platform plugin is not installed (qt6-wayland)"},
        {"both: Qt chooses",
         {{"DISPLAY", x11}, {"WAYLAND_DISPLAY", runtime + "/wayland-7"}},
         both,
         true,
         "",
         ""},
        {"a dead X display beside Wayland",
         {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", runtime + "/wayland-7"}},
         both,
         true,
         "wayland",
         ""},
        {"both dead",
         {{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", absent}},
         both,
         false,
         "",
         "cannot open the X display \":4711\"; cannot connect to the Wayland display \"" +
             QString::fromLocal8Bit(absent) + '"'},
        {"a platform named in the environment",
         {{"QT_QPA_PLATFORM", "offscreen"}},
         none,
         true,
         "",
         ""},
    };
    for (const auto& c : cases) {
        // Names the case in each failure, as the expectations below do not stop the loop.
        SCOPED_TRACE(c.name);
        const DesktopSession::Verdict verdict = check(c.environment, c.plugins);
        EXPECT_EQ(verdict.usable, c.usable);
        EXPECT_EQ(verdict.platform, c.platform);
        EXPECT_EQ(verdict.problem, c.problem);
    }
    // A platform on the command line is Qt's business as well.
    for (const QString option : {"-platform", "--platform"}) {
        // With no display variables and no plugins, only the option can make this usable.
        const DesktopSession::Verdict verdict = check({}, none, {"Quorvane", option, "offscreen"});
        EXPECT_TRUE(verdict.usable) << option.toStdString();
        EXPECT_TRUE(verdict.platform.isEmpty());
    }
    // Without a value the option does not count, and the check falls back to the displays, of
    // which there are none.
    EXPECT_FALSE(check({}, none, {"Quorvane", "-platform"}).usable) << "an option without value";
}

// The built application in a shell without a desktop: one line saying what it needs, status 1,
// not Qt's abort.
TEST(DesktopSession, TheApplicationWithoutADesktopSaysWhatItNeedsAndExits1) {
    qvtest::TempHome home;
    const QString executable = qEnvironmentVariable("QV_BUNDLE_DIR") + "/Contents/MacOS/Quorvane";
    ASSERT_TRUE(QFileInfo(executable).isExecutable()) << executable.toStdString();
    // Two ways to have no desktop: no variable at all, and a display that nobody serves.
    for (const QString& display : {QString(), QStringLiteral(":4711")}) {
        SCOPED_TRACE(display.isEmpty() ? "no DISPLAY" : "DISPLAY=:4711");
        // Starts empty rather than as a copy of the test's environment, so a DISPLAY,
        // WAYLAND_DISPLAY or QT_QPA_PLATFORM set for the test run cannot reach the application.
        // Only the names listed are passed on.
        QProcessEnvironment environment;
        for (const char* name : {"HOME", "PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_CACHE_HOME", "XDG_STATE_HOME", "QUORVANE_UPDATE_MARKER"})
            environment.insert(name, qEnvironmentVariable(name));
        if (!display.isEmpty())
            environment.insert("DISPLAY", display);
        QProcess app;
        app.setProcessEnvironment(environment);
        // Both streams are read as one, so a stray warning on either would add a line and fail the
        // count below.
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(executable, {});
        ASSERT_TRUE(app.waitForFinished(60000)) << "the application did not end";
        const QString output = QString::fromLocal8Bit(app.readAll()).trimmed();
        // An abort ends the process by a signal, which Qt reports as CrashExit; the exit code
        // means something only after a normal exit.
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(app.exitCode(), 1) << output.toStdString();
        // The trailing newline was trimmed, so a single line contains none.
        EXPECT_EQ(output.count('\n'), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("needs a desktop session (X11 or Wayland, with a tray host)"))
            << output.toStdString();
    }
}
