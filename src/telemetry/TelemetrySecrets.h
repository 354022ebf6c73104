#pragma once

#include <QStringList>

namespace qv {

// The secrets of this installation that must never leave the machine in a report or an
// event: the account's API key and both gateway tokens.
QStringList telemetrySecrets();

} // namespace qv
