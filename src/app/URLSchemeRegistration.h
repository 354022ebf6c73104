#pragma once

#include <QString>

namespace qv {

// Makes "quorvane://" URLs open this copy of the application: a desktop entry for the
// bundle's executable in the user's XDG applications folder, made the scheme's default
// handler with xdg-mime when the tool is there.
class URLSchemeRegistration {
public:
    static constexpr const char* desktopFileName = "quorvane.desktop";
    static constexpr const char* mimeType = "x-scheme-handler/quorvane";

    // The entry's text, or "" when the path cannot stand in an Exec line (a line break).
    static QString desktopEntry(const QString& executablePath);
    // $XDG_DATA_HOME/applications, by default ~/.local/share/applications.
    static QString applicationsFolder();
    // Blocking: writes the entry and runs `xdgMimePath` ("" skips that step). Reports nothing.
    // A bundle inside an update's staging folder is never registered.
    static void reRegister(const QString& bundlePath, const QString& xdgMimePath);
};

} // namespace qv
