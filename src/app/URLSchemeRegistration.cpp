#include "app/URLSchemeRegistration.h"

#include "platform/AtomicFile.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "updates/AppSwapRecovery.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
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

// A string value of the entry: a backslash is the only character to escape in a path
// (line breaks are refused before).
QString stringValue(const QString& text) {
    return QString(text).replace("\\", "\\\\");
}

QString dataHome() {
    const QString configured = qEnvironmentVariable("XDG_DATA_HOME");
    if (configured.isEmpty() || !QDir::isAbsolutePath(configured))
        return QDir::homePath() + "/.local/share";
    return configured;
}

QByteArray pngOf(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    return image.save(&buffer, "PNG") ? png : QByteArray();
}

} // namespace

QString URLSchemeRegistration::desktopEntry(const QString& executablePath) {
    if (executablePath.contains('\n') || executablePath.contains('\r'))
        return {};
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quorvane\n"
                          "GenericName=AI Agent Gateway\n"
                          "Comment=Local AI agent gateway and its dashboard\n"
                          "Comment[zh_CN]=本地 AI 智能体网关及其控制台\n"
                          "Comment[zh_TW]=本機 AI 智慧代理閘道及其控制台\n"
                          "Icon=%1\n"
                          "TryExec=%2\n"
                          "Exec=%3 %u\n"
                          "Terminal=false\n"
                          "Categories=Network;Utility;\n"
                          "StartupNotify=true\n"
                          "StartupWMClass=%4\n"
                          "MimeType=%5;\n")
        .arg(QString::fromLatin1(iconName), stringValue(executablePath),
             execArgument(executablePath), QString::fromLatin1(windowClass),
             QString::fromLatin1(mimeType));
}

QString URLSchemeRegistration::applicationsFolder() {
    return dataHome() + "/applications";
}

QString URLSchemeRegistration::iconThemeFolder() {
    return dataHome() + "/icons/hicolor";
}

bool URLSchemeRegistration::installIcons(const QString& sourcePng) {
    const QImage source(sourcePng);
    if (source.isNull())
        return false;
    const QImage square = source.convertToFormat(QImage::Format_ARGB32);
    bool written = true;
    for (const int size : iconSizes) {
        if (size > std::max(square.width(), square.height()))
            continue;
        const QImage icon =
            square.width() == size && square.height() == size
                ? square
                : square.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QByteArray png = pngOf(icon);
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(iconThemeFolder()).arg(size);
        const QString path = folder + "/" + iconName + ".png";
        // Rewriting the same image would only make icon caches stale.
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly) && existing.size() == png.size() &&
            existing.readAll() == png)
            continue;
        if (png.isEmpty() || !QDir().mkpath(folder) || !writeFileAtomically(path, png, 0644))
            written = false;
    }
    return written;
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
    // The icon first: a menu that sees the new entry finds its icon already there.
    if (!installIcons(bundlePath + "/Contents/Resources/AppIcon.png"))
        logLine("AppDelegate", "the application's icon was not installed into " +
                                   iconThemeFolder() + "; menus show a generic one");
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
