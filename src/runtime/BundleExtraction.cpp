/*
 * Unpacks the bundled runtime archive into the runtime package directory by running a Node script,
 * and tries again after growing pauses when that fails. extractBundle() spends one time budget on
 * up to five attempts; each is an extractAttempt(), which finds the archive and script, empties
 * the target and runs the script. An empty StepResult means success throughout. Runs and pauses
 * hold up the calling thread.
 */
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "runtime/CLIInstaller.h"
#include "runtime/InstallSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace qv {

namespace {

constexpr int kAttempts = 5;

// Starts from an empty directory, so files left by an earlier version or a broken attempt cannot
// mix with the new ones. A directory that does not exist yet is no error for remove_all, and
// missing parents are created.
StepResult recreateDirectory(const QString& dir) {
    const std::filesystem::path path = QFile::encodeName(dir).toStdString();
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return StepFailure::system("Could not remove " + dir + ": " +
                                   QString::fromStdString(error.message()));
    std::filesystem::create_directories(path, error);
    if (error)
        return StepFailure::system("Could not create the folder " + dir + ": " +
                                   QString::fromStdString(error.message()));
    return std::nullopt;
}

// The time-out flag travels beside the failure because extractBundle() stops on a time-out but
// retries after every other failure, a missing archive included.
struct Attempt {
    StepResult failure;
    bool timedOut = false;
};

Attempt extractAttempt(const RuntimeLayout& layout, double timeoutSeconds) {
    QString archive = layout.resource("vantorix-bundle-" + layout.architecture + ".tar.gz");
    // The archive without an architecture in its name serves only when none is found for this one.
    if (archive.isEmpty())
        archive = layout.resource("vantorix-bundle.tar.gz");
    if (archive.isEmpty())
        return {InstallError::bundleNotFound()};
    const QString script = layout.resource("extract-bundle.js");
    if (script.isEmpty())
        return {InstallError::extractScriptNotFound()};

    // Comes after both lookups, so a missing archive or script leaves the existing runtime
    // untouched. From here on a failure can leave the directory empty or half filled.
    if (auto failure = recreateDirectory(layout.runtimePackageDir))
        return {failure};

    ProcessRequest request;
    request.program = CLIInstaller::nodePath(layout);
    request.arguments = {script, archive, layout.runtimePackageDir};
    request.environment = install_support::scriptEnvironment(layout.home);
    request.timeoutSeconds = timeoutSeconds;
    const ProcessResult result = ProcessRunner::run(request);
    if (!result.started)
        return {
            StepFailure::system("Could not start " + request.program + ": " + result.errorText)};
    if (result.timedOut)
        return {StepFailure::system("extract-bundle.js did not finish within " +
                                    QString::number(timeoutSeconds) + " s"),
                true};
    if (result.exitCode == 0 && !result.crashed)
        return {};
    return {InstallError::extractFailed(
        install_support::decodeUtf8(result.standardError).value_or("unknown error"))};
}

} // namespace

StepResult CLIInstaller::extractBundleOnce(const RuntimeLayout& layout, double timeoutSeconds) {
    return extractAttempt(layout, timeoutSeconds).failure;
}

StepResult CLIInstaller::extractBundle(const RuntimeLayout& layout, double timeoutSeconds) {
    // `timeoutSeconds` bounds the whole step, retries and pauses included. A script that hung
    // once would hang again, so a time-out ends the step at once.
    QElapsedTimer elapsed;
    elapsed.start();
    StepResult failure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const double left = timeoutSeconds - static_cast<double>(elapsed.elapsed()) / 1000.0;
        // The first attempt runs even with no time left: breaking before it would return the still
        // empty failure, which callers read as success.
        if (attempt > 1 && left <= 0)
            break;
        const Attempt result = extractAttempt(layout, std::max(left, 0.0));
        if (!result.failure) {
            if (attempt > 1)
                logLine("CLIInstaller",
                        "extractBundle success after retry #" + QString::number(attempt));
            return std::nullopt;
        }
        failure = result.failure;
        // The attempt's own text names only the time it had left. With a budget of 60 s and 45 s
        // already spent it would say 15 s, so the whole budget is named instead.
        if (result.timedOut)
            failure = StepFailure::system("extract-bundle.js did not finish within " +
                                          QString::number(timeoutSeconds) + " s");
        logLine("CLIInstaller", "extractBundle attempt " + QString::number(attempt) + "/" +
                                    QString::number(kAttempts) +
                                    " failed: " + failure->localizedDescription());
        if (result.timedOut || attempt == kAttempts)
            break;
        // The pause doubles up to a cap: 0.8, 1.6, 3.2, then 5 s in place of 6.4. The time left is
        // measured again after it.
        Clock::shared().sleep(std::min(0.8 * std::pow(2.0, attempt - 1), 5.0));
    }
    return failure;
}

StepResult CLIInstaller::extractBundleOnce() const {
    return extractBundleOnce(layout_, scriptTimeoutSeconds_);
}

StepResult CLIInstaller::extractBundle() const {
    return extractBundle(layout_, scriptTimeoutSeconds_);
}

} // namespace qv
