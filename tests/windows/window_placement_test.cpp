// Every window the application opens by itself, and the update panels, appear in the
// middle of the screen rather than in its corner.
#include "platform/Bundle.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"
#include "windows/InstallProgressView.h"
#include "windows/SetupWindow.h"
#include "windows/UpdateProgressPanel.h"
#include "windows/UpdateProgressView.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

TEST(WindowPlacement, WindowsOpenCentredOnTheScreen) {
    qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    QTemporaryDir home;
    // An installer whose run fails at once, should the window live long enough to start it.
    const auto installer = [&] {
        auto layout = qv::RuntimeLayout::under(home.path(), {}, "1.0.0");
        qvtest::writeFile(layout.installDir, "not a folder");
        return std::make_unique<qv::CLIInstaller>(layout, qv::InstallHooks{});
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<QWidget>()> make;
    } cases[] = {
        {"install window",
         [&] { return std::make_unique<qv::InstallWindow>(installer(), nullptr); }},
        {"setup window, signed out",
         [] { return std::make_unique<qv::SetupWindow>(false, qv::SetupWindow::Hooks{}); }},
        {"setup window, signed in",
         [] { return std::make_unique<qv::SetupWindow>(true, qv::SetupWindow::Hooks{}); }},
        {"move window",
         [] {
             return std::make_unique<qv::MoveToApplicationsWindow>(
                 true, [] {}, qv::UpdateProgressView::Actions{});
         }},
        {"update panel", [] { return std::make_unique<qv::UpdateProgressPanel>("Quorvane 9.9"); }},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<QWidget> window = c.make();
        window->show();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QRect frame = window->frameGeometry();
        ASSERT_LT(frame.width(), screen.width());
        // Within the frame's decorations, which nobody knows before the window first shows.
        EXPECT_LE((frame.center() - screen.center()).manhattanLength(), 32)
            << "at " << frame.x() << "," << frame.y() << " on a screen of " << screen.width() << "x"
            << screen.height();
    }
}
