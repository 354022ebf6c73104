// What the "cannot start" alert says for a dashboard process that ended before its web engine
// was up: the cause read from the error output as the engine, Qt and the loader write it, and
// the line that showed it kept as the detail.
#include "app/DashboardStartFailure.h"
#include "app/L10n.h"

#include <gtest/gtest.h>

namespace {

using Cause = qv::DashboardStartFailure::Cause;

TEST(DashboardStartFailure, NamesTheKnownCausesAndKeepsTheLineThatShowedThem) {
    struct Case {
        const char* name;
        const char* errorOutput;
        Cause cause;
        const char* detail;
        const char* library;
    };
    const Case cases[] = {
        {"root",
         "  *  use-gl disabled\n"
         "[81:81:1217/182812.567260:ERROR:zygote_host_impl_linux.cc(90)] Running as "
         "root without --no-sandbox is not supported. See https://crbug.com/638180.\n"
         "Trace/breakpoint trap\n",
         Cause::rootWithoutSandboxSwitch,
         "Running as root without --no-sandbox is not supported. See https://crbug.com/638180.",
         ""},
        {"user namespaces refused",
         "[12:12:0101/000000.000000:FATAL:credentials.cc(127)] Check failed: . : Permission "
         "denied (13)\nTrace/breakpoint trap\n",
         Cause::sandboxRefused, "Check failed: . : Permission denied (13)", ""},
        {"no usable sandbox",
         "[12:12:0101/000000.000000:FATAL:zygote_host_impl_linux.cc(127)] No usable sandbox! "
         "Update your kernel.\n",
         Cause::sandboxRefused, "No usable sandbox! Update your kernel.", ""},
        // The plugin's failure follows, and is not the cause.
        {"no display",
         "qt.qpa.xcb: could not connect to display :99\n"
         "qt.qpa.plugin: Could not load the Qt platform plugin \"xcb\" in \"\" even though it "
         "was found.\nThis application failed to start because no Qt platform plugin could be "
         "initialized. Reinstalling the application may fix this problem.\n\n"
         "Available platform plugins are: offscreen, xcb.\n",
         Cause::noDisplay, "qt.qpa.xcb: could not connect to display :99", ""},
        {"missing library",
         "/opt/Quorvane.app/Contents/MacOS/QuorvaneDashboard: error while loading shared "
         "libraries: libQt6WebEngineCore.so.6: cannot open shared object file: No such file or "
         "directory\n",
         Cause::missingLibrary,
         "/opt/Quorvane.app/Contents/MacOS/QuorvaneDashboard: error while loading shared "
         "libraries: libQt6WebEngineCore.so.6: cannot open shared object file: No such file or "
         "directory",
         "libQt6WebEngineCore.so.6"},
        {"platform plugin not loadable",
         "qt.qpa.plugin: Could not load the Qt platform plugin \"xcb\" in \"\" even though it "
         "was found.\nThis application failed to start because no Qt platform plugin could be "
         "initialized.\n",
         Cause::missingLibrary,
         "qt.qpa.plugin: Could not load the Qt platform plugin \"xcb\" in \"\" even though it "
         "was found.",
         ""},
        {"unknown: the failure line", "starting\nsomething went wrong: fatal state\nbye\n",
         Cause::other, "something went wrong: fatal state", ""},
        {"unknown, silent: the status", "", Cause::other, "status 139", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qv::DashboardStartFailure failure =
            qv::DashboardStartFailure::fromErrorOutput(c.errorOutput, 139);
        EXPECT_EQ(failure.cause, c.cause);
        EXPECT_EQ(failure.detail, c.detail);
        EXPECT_EQ(failure.library, c.library);
        // What to do first, then the line as it was written; the unknown keep their one text.
        if (c.cause == Cause::other)
            EXPECT_EQ(failure.informativeText(),
                      qv::L10n::format("dashboard.cannot_start_msg", c.detail));
        else
            EXPECT_TRUE(failure.informativeText().endsWith(QStringLiteral("\n\n") + c.detail));
    }
}

} // namespace
