#pragma once

#include <QString>

class QWidget;

namespace qv {

// The application's way to the dashboard window, whose library (and web engine) is loaded
// the first time the dashboard is shown.
class Dashboard {
public:
    // Shows the dashboard; main thread; returns at once.
    static void show();
    // The dashboard's window, or nullptr while it has never been shown.
    static QWidget* window();
    // Tears the dashboard down while the application object still exists; call after the
    // event loop has ended.
    static void release();
    static QString libraryPath();
};

} // namespace qv
