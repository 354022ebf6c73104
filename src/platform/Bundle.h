#pragma once

#include <QIcon>
#include <QString>
#include <optional>

namespace qv {

// The application bundle (Quorvane.app) this process runs from: Contents/MacOS holds the
// executables, Contents/Resources the resources looked up by name.
class Bundle {
public:
    // Path of the .app folder, or "" when the executable does not lie in one.
    static QString bundlePath();
    static QString executableDir();
    static QString resourcesDir();
    // Contents/Resources/<name>, or "" when it does not exist.
    static QString resourcePath(const QString& name);
    // The application's image "AppIcon" from the resources, for every window and the
    // dashboard's bar; a null icon when it is missing.
    static QIcon appIcon();
    // CFBundleShortVersionString of Contents/Info.plist as it stands, or "0.0.0" when the
    // key is missing or not text.
    static QString shortVersion();
    static QString versionFromInfoPlist(const QString& infoPlistPath);
    // A text entry of the top-level dictionary as it stands; nothing when the key is absent
    // or its value is not text.
    static std::optional<QString> stringFromInfoPlist(const QString& infoPlistPath,
                                                      const QString& key);
    // A text entry of Info.plist as it stands, or nothing when the key is absent or not text.
    static std::optional<QString> infoString(const QString& key);

    static void setBundlePathForTesting(const QString& appBundlePath);
};

} // namespace qv
