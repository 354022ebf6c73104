#pragma once

#include <QProcess>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

namespace qvtest {

// A window manager on the X server that DISPLAY names (with-xvfb.sh starts one), and the X
// tools a test drives it with as a person would: clicks, the active window, geometries. What
// it starts ends with it.
class WindowManager {
public:
    enum class Kind { openbox, metacity };

    // Starts the manager with a private configuration in `folder`: a click focuses and raises,
    // new windows take the focus when the manager lets them (metacity: its strictest choice).
    WindowManager(Kind kind, const QString& folder);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // The manager named itself on the root window.
    bool isReady() const { return ready_; }

    // What an X tool prints, trimmed; empty when it fails or takes more than 10 s.
    static QString tool(const QString& program, const QStringList& arguments);
    // The first visible window titled exactly `title`, as xdotool prints its id; empty when none.
    static QString visibleWindow(const QString& title);
    // The window with the input focus, as the manager says.
    static QString activeWindow();
    static QString titleOf(const QString& window);
    // Presses and releases the first button at (x, y) of `window`'s own area.
    static void click(const QString& window, int x, int y);
    // Width and height of `window`'s own area; 0 x 0 when it is unknown.
    static QSize sizeOf(const QString& window);
    // Where `window`'s own area is on the screen; empty when it is unknown.
    static QRect geometryOf(const QString& window);
    // The dialog windows (an alert is one) of process `pid` on screen.
    static QStringList dialogsOf(qint64 pid);

private:
    QProcess manager_;
    bool ready_ = false;
};

} // namespace qvtest
