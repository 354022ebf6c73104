#pragma once

#include <QByteArray>
#include <QString>

namespace qv {

// Why the dashboard's process could not start, as the "cannot start" alert tells it: what the
// user can do about the cause, and the raw line that showed it.
struct DashboardStartFailure {
    enum class Cause {
        // The web engine refuses root without its sandbox switch.
        rootWithoutSandboxSwitch,
        // The system refused the web engine's sandbox (user namespaces restricted, ...).
        sandboxRefused,
        noDisplay,
        missingLibrary,
        // It ran but did not answer, nor did the one started in its place.
        notAnswering,
        other,
    };

    Cause cause = Cause::other;
    // The line that showed it (or what was seen), shown as the alert's detail.
    QString detail;
    // For a missing library: its file name.
    QString library;

    // From the error output of a process that ended before its window showed; `exitStatus`
    // stands in when it wrote nothing.
    static DashboardStartFailure fromErrorOutput(const QByteArray& errorOutput, int exitStatus);
    // A process that could not even be started (no executable, no permission).
    static DashboardStartFailure notStarted(const QString& error);
    static DashboardStartFailure notAnswered(const QString& seen);

    // The alert's text: what the user can do, then the detail.
    QString informativeText() const;
};

} // namespace qv
