/*
 * Gathers both gateway tokens and, if there is an API key, its stored and trimmed forms, since
 * either may turn up in text.
 */
#include "telemetry/TelemetrySecrets.h"

#include "account/AuthManager.h"
#include "platform/Settings.h"

namespace qv {

QStringList telemetrySecrets() {
    QStringList secrets = {InstallationTokens::mainToken(), InstallationTokens::guardToken()};
    if (const std::optional<QString> key = AuthManager::shared().apiKey.get()) {
        secrets << *key;
        secrets << key->trimmed();
    }
    return secrets;
}

} // namespace qv
