/*
 * Decides whether an X11 or Wayland desktop can be reached, before any application object exists.
 * checkThisProcess() gathers arguments, environment and plugin folders into Inputs, and check()
 * judges only those and the displays they name. A display counts when it both accepts a connection
 * and has a Qt plugin file in one of the folders. The verdict then carries either the platform to
 * use or the collected problems.
 */
#include "platform/DesktopSession.h"

#include <QDir>
#include <QLibraryInfo>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace qv {

namespace {

bool namesPlatform(const DesktopSession::Inputs& inputs) {
    if (!inputs.environment("QT_QPA_PLATFORM").isEmpty())
        return true;
    // Starts after the program name and stops before the last argument, so a closing "-platform"
    // with no value after it does not count.
    for (qsizetype i = 1; i + 1 < inputs.arguments.size(); ++i) {
        const QString& argument = inputs.arguments.at(i);
        if (argument == "-platform" || argument == "--platform")
            return true;
    }
    return false;
}

bool hasPlugin(const QStringList& folders, const QString& pattern) {
    for (const QString& folder : folders) {
        if (!QDir(folder).entryList({pattern}, QDir::Files).isEmpty())
            return true;
    }
    return false;
}

// The X server answers the connection's set-up or refuses it; none when it refused.
std::shared_ptr<void> x11Connection(const QByteArray& display) {
    // xcb_connect() returns an object even when it fails, so the error has to be asked for
    // separately, and a failed connection still needs xcb_disconnect(), which the pointer's
    // deleter calls.
    std::shared_ptr<xcb_connection_t> connection(xcb_connect(display.constData(), nullptr),
                                                 &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0)
        return {};
    return connection;
}

// As the Wayland client library finds the compositor: an absolute WAYLAND_DISPLAY is the
// socket, else it names one in XDG_RUNTIME_DIR.
bool waylandConnects(const QByteArray& name, const QByteArray& runtimeDir) {
    QByteArray path = name;
    if (!name.startsWith('/')) {
        if (runtimeDir.isEmpty())
            return false;
        path = runtimeDir + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path completely is refused too, which leaves room for the ending zero
    // that the zeroed address supplies.
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Only tests that something is listening; the socket is closed again at once.
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

} // namespace

QString DesktopSession::explanation(const QString& problem) {
    return "❌ Quorvane needs a desktop session (X11 or Wayland, with a tray host) and has "
           "none: " +
           problem;
}

DesktopSession::Verdict DesktopSession::check(const Inputs& inputs) {
    // The default verdict is usable with no platform set, which leaves the choice to Qt.
    if (namesPlatform(inputs))
        return {};
    const QByteArray display = inputs.environment("DISPLAY");
    const QByteArray waylandName = inputs.environment("WAYLAND_DISPLAY");
    // A compositor that started this process may hand it a connected socket instead.
    const bool waylandSocket = !inputs.environment("WAYLAND_SOCKET").isEmpty();
    if (display.isEmpty() && waylandName.isEmpty() && !waylandSocket)
        return {false, QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set"), {}, {}};

    QStringList problems;
    std::shared_ptr<void> x11;
    if (!display.isEmpty()) {
        // Held locally first, so the connection closes again when the plugin turns out to be
        // missing.
        std::shared_ptr<void> connection = x11Connection(display);
        if (!connection)
            problems << "cannot open the X display \"" + QString::fromLocal8Bit(display) + '"';
        else if (!hasPlugin(inputs.pluginFolders, "libqxcb.so"))
            problems << QStringLiteral("Qt's X11 platform plugin is not installed "
                                       "(qt6-qpa-plugins)");
        else
            x11 = std::move(connection);
    }
    bool wayland = false;
    if (!waylandName.isEmpty() || waylandSocket) {
        // With WAYLAND_SOCKET set no connection is tried, and the plugin check alone decides.
        if (!waylandSocket && !waylandConnects(waylandName, inputs.environment("XDG_RUNTIME_DIR")))
            problems << "cannot connect to the Wayland display \"" +
                            QString::fromLocal8Bit(waylandName) + '"';
        else if (!hasPlugin(inputs.pluginFolders, "libqwayland-*.so"))
            problems << QStringLiteral("Qt's Wayland platform plugin is not installed "
                                       "(qt6-wayland)");
        else
            wayland = true;
    }
    // With both reachable the platform stays empty, but the X connection is still handed over to
    // be kept open.
    if (x11 && wayland)
        return {true, {}, {}, x11};
    // A problem found on the other side is dropped once one side works.
    if (x11)
        return {true, {}, "xcb", x11};
    if (wayland)
        return {true, {}, "wayland", {}};
    // At least one display was named to get here, and each one that failed added its reason, so
    // the text is never empty; two reasons are joined as "first; second".
    return {false, problems.join("; "), {}, {}};
}

DesktopSession::Verdict DesktopSession::checkThisProcess(int argc, char** argv) {
    Inputs inputs;
    // The program name stays at index 0, where namesPlatform() expects to skip it.
    for (int i = 0; i < argc; ++i)
        inputs.arguments << QString::fromLocal8Bit(argv[i]);
    inputs.environment = [](const char* name) { return qgetenv(name); };
    // Where Qt looks for its platform plugins, its own folder last.
    const QByteArray platformPath = qgetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
    // This folder is searched as it stands, whereas QT_PLUGIN_PATH names parent folders: "/a:/b"
    // adds /a/platforms and /b/platforms.
    if (!platformPath.isEmpty())
        inputs.pluginFolders << QString::fromLocal8Bit(platformPath);
    for (const QString& folder :
         QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")).split(':', Qt::SkipEmptyParts))
        inputs.pluginFolders << folder + "/platforms";
    inputs.pluginFolders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
    return check(inputs);
}

} // namespace qv
