/*
 * Runs a child process through QProcess and folds the way it ended into one ProcessResult, or
 * launches one detached and reports only whether it started. A run goes through start, input, wait
 * and collection in that order. The time-out and the caller's stop share one routine that kills
 * the child's process group, and the flags they set decide the exit code and error text at the
 * end.
 */
#include "platform/ProcessRunner.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <unistd.h>

namespace qv {

ProcessResult ProcessRunner::run(const ProcessRequest& request) {
    ProcessResult result;
    QProcess process;
    process.setProgram(request.program);
    process.setArguments(request.arguments);
    if (!request.workingDirectory.isEmpty())
        process.setWorkingDirectory(request.workingDirectory);
    if (request.environment) {
        // A default-constructed environment is empty: nothing is inherited.
        QProcessEnvironment env;
        for (auto it = request.environment->cbegin(); it != request.environment->cend(); ++it)
            env.insert(it.key(), it.value());
        process.setProcessEnvironment(env);
    }
    process.setProcessChannelMode(request.mergeOutput ? QProcess::MergedChannels
                                                      : QProcess::SeparateChannels);
    // Its own process group, so a time-out also ends what the child started (a grandchild
    // that holds the pipes open would otherwise live on).
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(QIODevice::ReadWrite);
    // The start is waited for without a limit, and the time-out counts only from after it. A
    // program that cannot be started returns here with exitCode still -1.
    if (!process.waitForStarted(-1)) {
        result.errorText = process.errorString();
        return result;
    }
    result.started = true;
    if (!request.standardInput.isEmpty())
        process.write(request.standardInput);
    // Closed even when there was no input, so a child that reads to the end of its input is not
    // left waiting.
    process.closeWriteChannel();

    // waitForFinished keeps reading both pipes into QProcess's buffers while it waits.
    const int timeoutMs = request.timeoutSeconds
                              ? static_cast<int>(std::llround(*request.timeoutSeconds * 1000.0))
                              : -1;
    // A negative pid signals the whole group. The check for pid > 0 matters because 0 would signal
    // this process's own group.
    const auto endGroup = [&process] {
        if (const qint64 pid = process.processId(); pid > 0)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        process.kill();
        process.waitForFinished(5000);
    };
    if (request.keepRunning) {
        QElapsedTimer clock;
        clock.start();
        // At least 1 ms, since a zero interval would make the loop spin.
        const int sliceMs =
            std::max(1, static_cast<int>(std::llround(request.watchIntervalSeconds * 1000.0)));
        for (;;) {
            // The last slice shrinks to fit: with a 1000 ms time-out and 250 ms slices, 900 ms
            // elapsed leaves a wait of 100 ms.
            const qint64 left = timeoutMs < 0 ? sliceMs : timeoutMs - clock.elapsed();
            if (process.waitForFinished(int(std::clamp<qint64>(left, 0, sliceMs))) ||
                process.state() == QProcess::NotRunning)
                break;
            // Checked before keepRunning, so a run that is out of time counts as timed out and the
            // callback is not asked again.
            if (timeoutMs >= 0 && clock.elapsed() >= timeoutMs) {
                result.timedOut = true;
                endGroup();
                break;
            }
            if (!request.keepRunning()) {
                result.stopped = true;
                endGroup();
                break;
            }
        }
    } else if (!process.waitForFinished(timeoutMs)) {
        // waitForFinished also returns false for a child that has already ended, which is no
        // time-out.
        if (process.state() != QProcess::NotRunning) {
            result.timedOut = true;
            endGroup();
        }
    }
    result.standardOutput = process.readAllStandardOutput();
    if (!request.mergeOutput)
        result.standardError = process.readAllStandardError();
    // The SIGKILL sent by endGroup reads as a crash exit too, so runs ended here are excluded.
    result.crashed =
        !result.timedOut && !result.stopped && process.exitStatus() == QProcess::CrashExit;
    result.exitCode = result.timedOut || result.crashed || result.stopped ? -1 : process.exitCode();
    if (result.timedOut)
        result.errorText = QStringLiteral("timed out");
    else if (result.stopped)
        result.errorText = QStringLiteral("stopped");
    else if (result.crashed)
        result.errorText = process.errorString();
    return result;
}

bool ProcessRunner::startDetached(const QString& program, const QStringList& arguments,
                                  const QString& workingDirectory) {
    return QProcess::startDetached(program, arguments, workingDirectory);
}

bool ProcessRunner::openApplication(const QString& executable, const QStringList& arguments) {
    // This object only carries the settings: a detached child is not tied to it and survives its
    // destruction on return.
    QProcess process;
    process.setProgram(executable);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

} // namespace qv
