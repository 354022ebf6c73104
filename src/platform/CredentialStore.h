#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace qv {

struct CredentialResult {
    bool ok = false;
    std::optional<QString> value; // reads: the stored text, none when nothing is stored
    QString errorText;            // when !ok: why, in words a user can act on
};

// The secure credential store (the desktop's Secret Service) under the service name
// "ai.quorvane". Calls return at once; the completion runs on the main thread. There is no
// plain-text fallback: without a Secret Service the operation fails.
class CredentialStore {
public:
    using Completion = std::function<void(const CredentialResult&)>;

    static CredentialStore& shared();

    void read(const QString& account, Completion completion);
    void write(const QString& account, const QString& secret, Completion completion);
    void remove(const QString& account, Completion completion);

    static QString serviceName() { return QStringLiteral("ai.quorvane"); }

private:
    CredentialStore() = default;
};

} // namespace qv
