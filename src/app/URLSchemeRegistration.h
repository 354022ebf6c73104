#pragma once

#include <QString>
#include <array>

namespace qv {

// Makes this copy of the application the one the desktop starts: a launcher entry for the
// bundle's executable in the user's XDG applications folder, listed by the menus with the
// application's icon (installed into the user's icon theme folders), and the default handler
// of "quorvane://" URLs (xdg-mime, when the tool is there). Each start rewrites both, so they
// follow the bundle when it moves or is replaced; the entry names the executable as its
// TryExec, so menus and launchers drop it once the bundle is gone.
class URLSchemeRegistration {
public:
    static constexpr const char* desktopFileName = "quorvane.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/quorvane";
    static constexpr const char* iconName = "quorvane";
    // Qt names the X11 window class after the application: "Quorvane" in both processes.
    static constexpr const char* windowClass = "Quorvane";
    static constexpr std::array<int, 7> iconSizes = {16, 24, 32, 48, 64, 128, 256};

    // The entry's text, or "" when the path cannot stand in an Exec line (a line break).
    static QString desktopEntry(const QString& executablePath);
    // $XDG_DATA_HOME/applications, by default ~/.local/share/applications.
    static QString applicationsFolder();
    // $XDG_DATA_HOME/icons/hicolor: the icon of each size goes to <N>x<N>/apps/quorvane.png.
    static QString iconThemeFolder();
    // Writes the icon in every size from `sourcePng` (sizes above the source's are left out);
    // a file that already holds the same image is not touched. False when the source cannot
    // be read or a file cannot be written.
    static bool installIcons(const QString& sourcePng);
    // Blocking: writes the icons and the entry and runs `xdgMimePath` ("" skips that step).
    // Reports nothing. A bundle inside an update's staging folder is never registered.
    static void reRegister(const QString& bundlePath, const QString& xdgMimePath);
};

} // namespace qv
