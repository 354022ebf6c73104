#pragma once

#include <QString>
#include <functional>

namespace qv {

// Writes one line "[tag] message" to standard output and to the private log file
// (LogFile::defaultPath()). The message is inserted as is, never used as a format, so a
// percent sign in it stays a percent sign.
void logLine(const QString& tag, const QString& message);

// Writes a line already formed as "[tag] message" (a helper process's line, relayed) the
// same way.
void logFormedLine(const QString& text);

// A helper process whose lines its parent relays writes to standard output only.
void setLogFileEnabled(bool enabled);

// Path of the log file the lines go to (fixed at the first line).
QString logFilePath();

// Tests: called with every line ("[tag] message", no line break) after it is written.
void setLogObserver(std::function<void(const QString&)> observer);

} // namespace qv
