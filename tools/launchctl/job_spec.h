#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

namespace lctl {

enum class KeepAlive { None, Always, Conditional };

// One launch agent as its property list describes it; only the keys this stand-in supports.
struct JobSpec {
    QString label;
    QString program; // "Program"; empty means ProgramArguments[0]
    QStringList arguments;
    std::vector<std::pair<QString, QString>> environment; // exactly the job's environment, in order
    QString workingDirectory;
    QString standardInPath;
    QString standardOutPath;
    QString standardErrorPath;
    bool runAtLoad = false;
    bool disabled = false;
    KeepAlive keepAlive = KeepAlive::None;
    std::optional<bool> successfulExit; // KeepAlive dictionary keys
    std::optional<bool> crashed;
    int throttleInterval = 10; // seconds between starts, as launchd
    int exitTimeout = 5;       // seconds from SIGTERM to SIGKILL (launchd: 20)

    // launchd starts a job at load for RunAtLoad, KeepAlive true, or a SuccessfulExit rule.
    bool startsAtLoad() const;
    // KeepAlive rules for a job that ended on its own: exitCode when it exited, else the signal.
    bool shouldRestart(bool exited, int exitCode, int signal) const;
    QString executable() const { return program.isEmpty() ? arguments.value(0) : program; }

    QJsonObject toJson() const;
    static JobSpec fromJson(const QJsonObject& o);
};

// Reads an XML property list (comments and the Apple DOCTYPE allowed). Returns nullopt with a
// one-line reason in *error when the file cannot be read or is not a usable launch agent.
std::optional<JobSpec> readJobSpec(const QString& path, QString* error);

} // namespace lctl
