#include "platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <mutex>

#ifndef QV_APP_VERSION
#define QV_APP_VERSION "0.0.0"
#endif

namespace qv {

namespace {

std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}

QString& overridePath() {
    static QString path;
    return path;
}

QString detectedBundlePath() {
    const QString dir = QCoreApplication::applicationDirPath();
    QDir macos(dir);
    if (macos.dirName() != "MacOS")
        return {};
    macos.cdUp();
    if (macos.dirName() != "Contents")
        return {};
    macos.cdUp();
    if (!macos.dirName().endsWith(".app"))
        return {};
    return macos.absolutePath();
}

} // namespace

QString Bundle::bundlePath() {
    {
        const std::lock_guard lock(overrideMutex());
        if (!overridePath().isEmpty())
            return overridePath();
    }
    static const QString detected = detectedBundlePath();
    return detected;
}

QString Bundle::executableDir() {
    const QString bundle = bundlePath();
    return bundle.isEmpty() ? QCoreApplication::applicationDirPath() : bundle + "/Contents/MacOS";
}

QString Bundle::resourcesDir() {
    const QString bundle = bundlePath();
    return bundle.isEmpty() ? QString() : bundle + "/Contents/Resources";
}

QString Bundle::resourcePath(const QString& name) {
    const QString dir = resourcesDir();
    if (dir.isEmpty())
        return {};
    const QString path = dir + "/" + name;
    return QFileInfo::exists(path) ? path : QString();
}

QString Bundle::shortVersion() {
    const QString bundle = bundlePath();
    if (!bundle.isEmpty()) {
        QFile plist(bundle + "/Contents/Info.plist");
        if (plist.open(QIODevice::ReadOnly)) {
            static const QRegularExpression re(
                R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]*)</string>)");
            const auto match = re.match(QString::fromUtf8(plist.readAll()));
            if (match.hasMatch())
                return match.captured(1).trimmed();
        }
    }
    return QStringLiteral(QV_APP_VERSION);
}

void Bundle::setBundlePathForTesting(const QString& appBundlePath) {
    const std::lock_guard lock(overrideMutex());
    overridePath() = appBundlePath;
}

} // namespace qv
