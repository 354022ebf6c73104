#pragma once

#include <QString>
#include <functional>

namespace qv {

// Writes one line "[tag] message" to standard output and to the private log file
// (LogFile::defaultPath()). The message is inserted as is, never used as a format, so a
// percent sign in it stays a percent sign.
void logLine(const QString& tag, const QString& message);

// Path of the log file the lines go to (fixed at the first line).
QString logFilePath();

// Tests: called with every line ("[tag] message", no line break) after it is written.
void setLogObserver(std::function<void(const QString&)> observer);

} // namespace qv
