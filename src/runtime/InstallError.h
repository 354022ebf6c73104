#pragma once

#include <QString>
#include <optional>
#include <variant>

namespace qv {

// The installer's own errors; errorDescription is what the user reads inside "install.error".
class InstallError {
public:
    enum class Case { extractFailed, bundleNotFound, extractScriptNotFound };

    static InstallError extractFailed(QString scriptStandardError);
    static InstallError bundleNotFound() { return InstallError(Case::bundleNotFound, {}); }
    static InstallError extractScriptNotFound() {
        return InstallError(Case::extractScriptNotFound, {});
    }

    Case kind() const { return kind_; }
    const QString& payload() const { return payload_; }
    QString errorDescription() const;

    friend bool operator==(const InstallError&, const InstallError&) = default;

private:
    InstallError(Case kind, QString payload) : kind_(kind), payload_(std::move(payload)) {}

    Case kind_;
    QString payload_;
};

// Why a step failed: one of the installer's errors, or the system's own description of a
// file-system or process failure.
class StepFailure {
public:
    StepFailure(InstallError error) : value_(std::move(error)) {}
    static StepFailure system(QString description) { return StepFailure(System{description}); }

    QString localizedDescription() const;
    const InstallError* installError() const { return std::get_if<InstallError>(&value_); }

private:
    struct System {
        QString description;
        friend bool operator==(const System&, const System&) = default;
    };
    explicit StepFailure(System system) : value_(std::move(system)) {}

    std::variant<InstallError, System> value_;
};

// Success, or why not.
using StepResult = std::optional<StepFailure>;

// The last `count` user-perceived characters of `text` (all of it when shorter).
QString lastCharacters(const QString& text, int count);

} // namespace qv
