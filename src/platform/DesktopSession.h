#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace qv {

// Whether this process can reach the desktop a Qt application shows on, asked before the
// application object exists: without one, Qt aborts with its own message. A platform named
// explicitly (QT_QPA_PLATFORM, "-platform") is left to Qt, so "offscreen" runs anywhere.
class DesktopSession {
public:
    struct Verdict {
        bool usable = true;
        // Not usable: why, in a few words ("DISPLAY and WAYLAND_DISPLAY are not set").
        QString problem;
        // Usable through one of the two only: the platform Qt must take ("xcb", "wayland"),
        // so it does not try the other first and abort. Empty: Qt's own choice.
        QByteArray platform;
        // The X display's connection, open while the verdict lives: an X server resets once
        // its last client leaves, and may refuse a client that connects meanwhile. Release it
        // once the application object holds a connection of its own.
        std::shared_ptr<void> x11Connection;
    };

    // What the process is given: its arguments and environment, and the folders Qt's
    // platform plugins may lie in.
    struct Inputs {
        QStringList arguments;
        std::function<QByteArray(const char* name)> environment;
        QStringList pluginFolders;
    };

    // The line a user reads when there is no usable desktop.
    static QString explanation(const QString& problem);

    static Verdict check(const Inputs& inputs);
    // This process: its arguments (argv, before Qt takes its own), environment and Qt's
    // plugin folders.
    static Verdict checkThisProcess(int argc, char** argv);
};

} // namespace qv
