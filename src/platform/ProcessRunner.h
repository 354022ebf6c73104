#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace qv {

struct ProcessRequest {
    QString program; // an absolute path, never a name looked up on PATH
    QStringList arguments;
    // When set, the child's whole environment; otherwise it inherits this process's.
    std::optional<QMap<QString, QString>> environment;
    QString workingDirectory;
    QByteArray standardInput;
    bool mergeOutput = false; // standard error into standard output
    std::optional<double> timeoutSeconds;
    // Asked every `watchIntervalSeconds` while the child runs; false ends it (and what it
    // started) at once.
    std::function<bool()> keepRunning;
    double watchIntervalSeconds = 0.25;
};

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    bool crashed = false;
    bool stopped = false; // ended because `keepRunning` said so
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
    QString errorText;

    bool succeeded() const { return started && !timedOut && !crashed && !stopped && exitCode == 0; }
};

// Runs a child to its end on the calling thread (never the main thread), draining both
// pipes while it runs so a chatty child cannot block on a full pipe.
class ProcessRunner {
public:
    static ProcessResult run(const ProcessRequest& request);
    // Starts a child that outlives this process; returns whether it started.
    static bool startDetached(const QString& program, const QStringList& arguments,
                              const QString& workingDirectory = {});
    // Starts an application as the desktop would open it: detached, its standard streams on
    // the null device, so it does not die with the pipe or terminal of the process that
    // started it.
    static bool openApplication(const QString& executable, const QStringList& arguments = {});
};

} // namespace qv
