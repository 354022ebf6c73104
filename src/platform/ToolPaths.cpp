/*
 * Turns a tool into the first of its fixed candidate paths that is an executable file, so PATH is
 * never searched. path() walks the list from candidates() in order and asks the file system anew
 * at each call, so a tool installed meanwhile is found the next time; name() gives the bare
 * command name without touching the disk.
 */
#include "platform/ToolPaths.h"

#include "platform/Bundle.h"

#include <QFileInfo>
#include <QStringList>

namespace qv {

namespace {

QStringList candidates(Tool tool) {
    switch (tool) {
    case Tool::Launchctl:
        // The one tool with a single candidate, built from Bundle::executableDir(); no system
        // directory is tried after it.
        return {Bundle::executableDir() + "/launchctl"};
    case Tool::Lsof:
        return {"/usr/bin/lsof", "/usr/sbin/lsof", "/bin/lsof"};
    case Tool::Kill:
        return {"/bin/kill", "/usr/bin/kill"};
    case Tool::Tar:
        return {"/usr/bin/tar", "/bin/tar"};
    case Tool::Unzip:
        return {"/usr/bin/unzip", "/bin/unzip"};
    case Tool::Pkill:
        return {"/usr/bin/pkill", "/bin/pkill"};
    case Tool::Chmod:
        return {"/bin/chmod", "/usr/bin/chmod"};
    case Tool::Bash:
        return {"/bin/bash", "/usr/bin/bash"};
    case Tool::XdgOpen:
        return {"/usr/bin/xdg-open", "/bin/xdg-open"};
    case Tool::XdgMime:
        return {"/usr/bin/xdg-mime", "/bin/xdg-mime"};
    }
    return {};
}

} // namespace

QString ToolPaths::path(Tool tool) {
    for (const QString& candidate : candidates(tool)) {
        const QFileInfo info(candidate);
        // isFile() follows links, so a link to a binary passes, while a directory, whose execute
        // bit is usually set, does not.
        if (info.isFile() && info.isExecutable())
            return candidate;
    }
    return {};
}

QString ToolPaths::name(Tool tool) {
    switch (tool) {
    case Tool::Launchctl:
        return "launchctl";
    case Tool::Lsof:
        return "lsof";
    case Tool::Kill:
        return "kill";
    case Tool::Tar:
        return "tar";
    case Tool::Unzip:
        return "unzip";
    case Tool::Pkill:
        return "pkill";
    case Tool::Chmod:
        return "chmod";
    case Tool::Bash:
        return "bash";
    case Tool::XdgOpen:
        return "xdg-open";
    case Tool::XdgMime:
        return "xdg-mime";
    }
    return {};
}

} // namespace qv
