/*
 * Runs one of two window managers as a child process on the X display and drives the windows there
 * through command-line X tools. The constructor writes a configuration, launches the process and
 * polls until a manager shows itself on the root window; the destructor ends the process. The
 * queries and the click keep no state of their own: they run a program to its end through tool()
 * and read what it printed. A program that fails or hangs therefore reaches them as an empty
 * string, which they pass on as an empty id, rectangle or list.
 */
#include "support/window_manager.h"

#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSize>
#include <optional>

namespace qvtest {

namespace {

// A click gives focus, raises and reaches the window, as by default; new windows take focus
// when the manager lets them.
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
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
  </mouse>
</openbox_config>
)";

// Metacity's strictest choice for new windows.
constexpr char kMetacitySettings[] = "[org/gnome/desktop/wm/preferences]\n"
                                     "focus-new-windows='strict'\n";

} // namespace

WindowManager::WindowManager(Kind kind, const QString& folder) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    manager_.setProcessChannelMode(QProcess::MergedChannels);
    // Both output channels, merged above, are thrown away, since nothing here reads them.
    manager_.setStandardOutputFile(QProcess::nullDevice());
    if (kind == Kind::openbox) {
        const QString config = folder + "/openbox-rc.xml";
        writeFile(config, kOpenboxConfig);
        manager_.setProcessEnvironment(env);
        manager_.start("openbox", {"--sm-disable", "--config-file", config});
    } else {
        const QString config = folder + "/metacity-config";
        QDir().mkpath(config + "/glib-2.0/settings");
        writeFile(config + "/glib-2.0/settings/keyfile", kMetacitySettings);
        // The keyfile backend of GSettings looks under XDG_CONFIG_HOME for
        // glib-2.0/settings/keyfile, so both variables are needed for metacity to find the file
        // just written.
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("GSETTINGS_BACKEND", "keyfile");
        manager_.setProcessEnvironment(env);
        manager_.start("metacity", {"--sm-disable"});
    }
    // xprop prints a "#" before a window id only when the property is set. If that doesn't happen
    // in time, ready_ stays false and no error is raised: callers must ask isReady().
    ready_ = waitUntil(
        [] {
            return tool("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains('#');
        },
        20000);
}

WindowManager::~WindowManager() {
    if (manager_.state() == QProcess::NotRunning)
        return;
    manager_.terminate();
    if (!manager_.waitForFinished(5000)) {
        manager_.kill();
        manager_.waitForFinished(5000);
    }
}

// Blocks the caller. A program that can't be started also makes waitForFinished() return false, so
// a tool that isn't installed reads as empty too.
QString WindowManager::tool(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    if (p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// xdotool takes a regular expression, so the title is escaped and anchored: the parentheses in
// "Save (1)" stand for themselves, and longer titles don't match.
QString WindowManager::visibleWindow(const QString& title) {
    return tool("xdotool", {"search", "--onlyvisible", "--name",
                            "^" + QRegularExpression::escape(title) + "$"})
        .section('\n', 0, 0);
}

QString WindowManager::activeWindow() {
    return tool("xdotool", {"getactivewindow"});
}

QString WindowManager::titleOf(const QString& window) {
    return window.isEmpty() ? QString() : tool("xdotool", {"getwindowname", window});
}

void WindowManager::click(const QString& window, int x, int y) {
    // The pointer arrives first: a press without the motion before it reaches a toolkit as a
    // press somewhere else.
    tool("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y),
                     "sleep", "0.2", "click", "1"});
}

QSize WindowManager::sizeOf(const QString& window) {
    return geometryOf(window).size();
}

QRect WindowManager::geometryOf(const QString& window) {
    const QString info = tool("xwininfo", {"-id", window});
    // Case matters in the pattern: "Width" must not match the "Border width" line. The optional
    // minus admits windows that reach past the left or top edge of the screen.
    const auto field = [&info](const char* name) -> std::optional<int> {
        const QRegularExpression pattern(QString::fromLatin1(name) + ":\\s+(-?\\d+)");
        const auto match = pattern.match(info);
        if (!match.hasMatch())
            return std::nullopt;
        return match.captured(1).toInt();
    };
    const auto x = field("Absolute upper-left X");
    const auto y = field("Absolute upper-left Y");
    const auto width = field("Width");
    const auto height = field("Height");
    if (!x || !y || !width || !height)
        return {};
    return {*x, *y, *width, *height};
}

// A window that closes between the search and its xprop call yields empty text and is left out.
QStringList WindowManager::dialogsOf(qint64 pid) {
    QStringList dialogs;
    const QString windows =
        tool("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid)});
    for (const QString& id : windows.split('\n', Qt::SkipEmptyParts))
        if (tool("xprop", {"-id", id, "_NET_WM_WINDOW_TYPE"})
                .contains("_NET_WM_WINDOW_TYPE_DIALOG"))
            dialogs << id;
    return dialogs;
}

} // namespace qvtest
