#pragma once

#include <QString>

namespace qv {

// The system tools the application runs, each by an explicit path: where the tool lives on
// this system, or where our own stand-in lives in the bundle.
enum class Tool { Launchctl, Lsof, Kill, Tar, Unzip, Pkill, Chmod, Bash, XdgOpen, XdgMime };

class ToolPaths {
public:
    // The absolute path of the tool, or "" when it is not installed.
    static QString path(Tool tool);
    static QString name(Tool tool);
};

} // namespace qv
