#include "support/temp_home.h"

#include <QApplication>
#include <gtest/gtest.h>

// Widgets, timers and queued calls need an application object; offscreen keeps it headless.
int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    // Each test binary gets its own home before anything computes a path from it.
    qvtest::TempHome home;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
