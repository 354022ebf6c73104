#pragma once

#include <QString>

namespace qv {

// Writes one line "[tag] message" to standard output. The message is inserted as is,
// never used as a format, so a percent sign in it stays a percent sign.
void logLine(const QString& tag, const QString& message);

} // namespace qv
