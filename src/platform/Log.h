#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

// Writes one line "[tag] message" to standard output and to the private log file
// (LogFile::defaultPath()), where it is preceded by the local time and a blank. The message is
// inserted as is, never used as a format, so a percent sign in it stays a percent sign; its
// control characters are written as visible escapes, so no text can break or forge a line.
// Secrets and personal data are masked as in error reports (Redactor::masked), the secrets
// named by setLogSecrets among them: logs are attached to support requests.
void logLine(const QString& tag, const QString& message);

// Writes a line already formed as "[tag] message" (a helper process's line, relayed) the
// same way. A line the helper escaped already is written unchanged.
void logFormedLine(const QString& text);

// `text` as a line of this log shows it: masked (the known secrets among them), then its control
// characters escaped. For the logs of a component's own, which follow the same rules.
QString maskedLogText(const QString& text);

// `text` with its control characters (and the Unicode line and paragraph separators) as
// visible escapes: \n, \r, \t, \0, \x1b, \u0085, \u2028. Backslashes stay as they are, so
// escaping an escaped text changes nothing.
QString escapeControlCharacters(const QString& text);

// "2026-12-17T11:02:03.123+01:00": the time as it reads where it was taken, with its offset.
QString logTimestamp(const QDateTime& time);

// The secrets known by value (the API key, the gateway tokens), asked for every line. The
// provider may itself log: its own lines are masked without it.
void setLogSecrets(std::function<QStringList()> secrets);

// A helper process whose lines its parent relays writes to standard output only.
void setLogFileEnabled(bool enabled);

// Path of the log file the lines go to (fixed at the first line).
QString logFilePath();

// Tests: called with every line ("[tag] message", escaped, no time, no line break) after it is
// written.
void setLogObserver(std::function<void(const QString&)> observer);

} // namespace qv
