#include "app/URLSchemeRegistration.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "updates/AppSwapRecovery.h"

#include <QDir>
#include <QStandardPaths>
#include <algorithm>

namespace qv {

namespace {

// One argument of an Exec key. Quoted only when it holds a reserved character (some
// openers take the first word as it stands), with the characters the desktop-entry rules
// reserve inside quotes escaped, then the string value's own backslash escaping; "%" is
// doubled so a path can never become a field code.
QString execArgument(const QString& argument) {
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    const bool needsQuotes =
        std::any_of(argument.begin(), argument.end(), [](QChar c) { return reserved.contains(c); });
    if (!needsQuotes)
        return QString(argument).replace("%", "%%");
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted.replace("%", "%%");
    quoted.replace("\\", "\\\\");
    return '"' + quoted + '"';
}

} // namespace

QString URLSchemeRegistration::desktopEntry(const QString& executablePath) {
    if (executablePath.contains('\n') || executablePath.contains('\r'))
        return {};
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quorvane\n"
                          "Exec=%1 %u\n"
                          "Terminal=false\n"
                          "NoDisplay=true\n"
                          "MimeType=%2;\n")
        .arg(execArgument(executablePath), QString::fromLatin1(mimeType));
}

QString URLSchemeRegistration::applicationsFolder() {
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + "/.local/share";
    return dataHome + "/applications";
}

void URLSchemeRegistration::reRegister(const QString& bundlePath, const QString& xdgMimePath) {
    // A copy in an update's staging folder is gone once the update is settled.
    if (AppSwapRecovery::stagingFolderHolding(bundlePath)) {
        logLine("AppDelegate", "URL scheme not registered: the bundle lies in an update folder");
        return;
    }
    const QString executable = bundlePath + "/Contents/MacOS/Quorvane";
    const QString entry = desktopEntry(executable);
    if (entry.isEmpty()) {
        logLine("AppDelegate", "URL scheme not registered: the bundle path holds a line break");
        return;
    }
    const QString folder = applicationsFolder();
    const QString path = folder + "/" + desktopFileName;
    if (!QDir().mkpath(folder) || !writeFileAtomically(path, entry.toUtf8(), 0644)) {
        logLine("AppDelegate", "URL scheme not registered: cannot write " + path);
        return;
    }
    if (!xdgMimePath.isEmpty()) {
        ProcessRequest request;
        request.program = xdgMimePath;
        request.arguments = {"default", desktopFileName, mimeType};
        request.timeoutSeconds = 30;
        ProcessRunner::run(request);
    }
    logLine("AppDelegate", "URL scheme re-registered for: " + bundlePath);
}

} // namespace qv
