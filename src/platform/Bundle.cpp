/*
 * Finds the .app folder around the running executable and takes paths, the icon and Info.plist
 * texts from it. Nearly every lookup starts at bundlePath(), which prefers the override and
 * otherwise uses the detected folder. An empty path means there is no bundle, and callers turn
 * that into their own fallback: the executable's folder, a null icon, "0.0.0" or no value. The
 * override is shared between threads under one mutex.
 */
#include "platform/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>
#include <mutex>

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

// Walks up from the executable's folder and checks each name: /opt/X.app/Contents/MacOS passes all
// three checks and gives /opt/X.app, while a different name at any level gives "".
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
        // An empty override counts as none, so setting "" brings detection back.
        if (!overridePath().isEmpty())
            return overridePath();
    }
    // Detected once and kept for the life of the process, so the application object must exist
    // before the first call that gets here.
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

QIcon Bundle::appIcon() {
    const QString path = resourcePath("AppIcon.png");
    return path.isEmpty() ? QIcon() : QIcon(path);
}

QString Bundle::shortVersion() {
    const QString bundle = bundlePath();
    if (bundle.isEmpty())
        return QStringLiteral("0.0.0");
    return versionFromInfoPlist(bundle + "/Contents/Info.plist");
}

QString Bundle::versionFromInfoPlist(const QString& infoPlistPath) {
    return stringFromInfoPlist(infoPlistPath, QStringLiteral("CFBundleShortVersionString"))
        .value_or(QStringLiteral("0.0.0"));
}

std::optional<QString> Bundle::stringFromInfoPlist(const QString& infoPlistPath,
                                                   const QString& key) {
    QFile file(infoPlistPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The top-level dictionary's own key only, its value taken as it stands (no trimming)
    // and only when it is text.
    QXmlStreamReader xml(&file);
    // Counts the open elements, so a key of the same name inside a nested dictionary is passed
    // over.
    int depth = 0;
    bool keyFound = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        ++depth;
        // plist (1) > dict (2) > key or value (3)
        if (depth != 3) {
            keyFound = false;
            continue;
        }
        if (keyFound) {
            if (xml.name() == u"string")
                return xml.readElementText();
            return std::nullopt;
        }
        if (xml.name() == u"key") {
            // With `<key>A</key><string>1</string>` and "A" wanted, the key matches at depth 3,
            // the depth falls back to 2, and the next element at depth 3 is its value, so "1" is
            // returned.
            keyFound = xml.readElementText() == key;
            --depth; // readElementText consumed the end element
        }
    }
    // Also reached on malformed XML, because atEnd() turns true after a parse error.
    return std::nullopt;
}

std::optional<QString> Bundle::infoString(const QString& key) {
    const QString bundle = bundlePath();
    if (bundle.isEmpty())
        return std::nullopt;
    return stringFromInfoPlist(bundle + "/Contents/Info.plist", key);
}

void Bundle::setBundlePathForTesting(const QString& appBundlePath) {
    const std::lock_guard lock(overrideMutex());
    overridePath() = appBundlePath;
}

} // namespace qv
