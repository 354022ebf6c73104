/*
 * Runs the bundled init-config.js to prepare the gateway's configuration and obtains the login URL
 * from its output. The static initConfig() builds the command, runs it and sorts the ways it can
 * fail; parseInitConfigOutput() accepts or rejects what the script printed. A URL comes back in
 * each case, the gateway's base URL when the script gave none, and a reason for failure is
 * attached only on a first run.
 */
#include "app/Paths.h"
#include "platform/Log.h"
#include "platform/ProcessRunner.h"
#include "runtime/CLIInstaller.h"
#include "runtime/InstallSupport.h"

#include <QFileInfo>
#include <nlohmann/json.hpp>

namespace qv {

std::optional<QUrl> CLIInstaller::parseInitConfigOutput(int exitCode, const QByteArray& output) {
    if (exitCode != 0)
        return std::nullopt;
    // Output that is not valid UTF-8 becomes empty text, which then fails to parse like any other
    // non-JSON.
    const QByteArray text =
        install_support::decodeUtf8(output).value_or(QString()).trimmed().toUtf8();
    const auto document = nlohmann::json::parse(text.constData(), text.constData() + text.size(),
                                                nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    for (const auto& [key, value] : document.items()) {
        if (!value.is_string())
            return std::nullopt;
    }
    const auto member = document.find("loginUrl");
    if (member == document.end())
        return std::nullopt;
    // Strict mode rejects a malformed address where the default mode would try to repair it.
    const QUrl url(QString::fromStdString(member->get<std::string>()), QUrl::StrictMode);
    if (url.isEmpty() || !url.isValid())
        return std::nullopt;
    return url;
}

InitConfigResult CLIInstaller::initConfig(const RuntimeLayout& layout, bool isFirstRun,
                                          double timeoutSeconds) {
    const QUrl fallback = Paths::gatewayBaseURL();
    // An update keeps whatever configuration exists; a first run without one cannot work,
    // so there the failure ends the install and the user can retry.
    const auto failed = [&](const QString& why) {
        return InitConfigResult{fallback, isFirstRun ? std::optional<QString>(why) : std::nullopt};
    };

    const QString script = layout.resource("init-config.js");
    if (script.isEmpty())
        return failed("The configuration script init-config.js is missing.");
    const QString mode = isFirstRun ? QStringLiteral("first-run") : QStringLiteral("update");
    logLine("CLIInstaller", "runInitConfig mode=" + mode);

    ProcessRequest request;
    // The paths and the port are passed by position, ahead of the --mode pair, so their order must
    // match what the script reads.
    request.program = nodePath(layout);
    request.arguments = {script,
                         layout.stateDir,
                         QString::number(Paths::mainPort),
                         Paths::mainProfile(),
                         layout.cliPath,
                         QFileInfo(script).path(),
                         "--mode",
                         mode};
    request.environment = install_support::scriptEnvironment(layout.home);
    request.timeoutSeconds = timeoutSeconds;
    const ProcessResult result = ProcessRunner::run(request);
    // The order of these tests picks the message: a run that never started has no status to
    // report, and one that hit the limit is described as a timeout whatever status it ended with.
    if (!result.started)
        return failed("Could not start " + request.program + ": " + result.errorText);
    if (result.timedOut)
        return failed("init-config.js did not finish within " + QString::number(timeoutSeconds) +
                      " s");
    if (result.crashed || result.exitCode != 0) {
        const QString status = result.crashed
                                   ? QStringLiteral("crashed")
                                   : "exited with status " + QString::number(result.exitCode);
        const QString detail =
            install_support::decodeUtf8(result.standardError).value_or(QString()).trimmed();
        // The end of the error output is quoted, at most 300 characters; undecodable output leaves
        // only the status.
        return failed("init-config.js " + status +
                      (detail.isEmpty() ? QString() : ": " + lastCharacters(detail, 300)));
    }
    // What the script reports while succeeding (a corrupt file it kept aside, and under which
    // name) is for the log.
    const QString notes = install_support::decodeUtf8(result.standardError).value_or(QString());
    for (const QString& line : notes.split('\n', Qt::SkipEmptyParts)) {
        if (!line.trimmed().isEmpty())
            logLine("CLIInstaller", line.trimmed());
    }
    // Exit status 0 counts as success even if the output holds no usable URL: the fallback is
    // returned without an error, on a first run too.
    return InitConfigResult{
        parseInitConfigOutput(result.exitCode, result.standardOutput).value_or(fallback),
        std::nullopt};
}

InitConfigResult CLIInstaller::initConfig(bool isFirstRun) const {
    return initConfig(layout_, isFirstRun, scriptTimeoutSeconds_);
}

} // namespace qv
