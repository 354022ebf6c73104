#include "platform/Log.h"

#include "platform/LogFile.h"
#include "platform/Redactor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qv {

namespace {

struct LogState {
    std::mutex mutex;
    std::unique_ptr<LogFile> file;
    std::function<void(const QString&)> observer;
    bool fileEnabled = true;
    // Its own lock: asking for the secrets must not hold up the lines being written.
    std::mutex secretsMutex;
    std::shared_ptr<const std::function<QStringList()>> secrets;
};

LogState& state() {
    static LogState value;
    return value;
}

// Set while this thread asks the provider, whose own log lines then do without it.
thread_local bool askingForSecrets = false;

QStringList knownSecrets() {
    if (askingForSecrets)
        return {};
    LogState& s = state();
    std::shared_ptr<const std::function<QStringList()>> provider;
    {
        const std::lock_guard lock(s.secretsMutex);
        provider = s.secrets;
    }
    if (!provider || !*provider)
        return {};
    askingForSecrets = true;
    QStringList secrets = (*provider)();
    askingForSecrets = false;
    return secrets;
}

const Redactor& redactor() {
    // Never destroyed: threads may log while the process exits.
    static const Redactor* const instance = new Redactor(knownSecrets);
    return *instance;
}

LogFile& file(LogState& s) {
    if (!s.file)
        s.file = std::make_unique<LogFile>(LogFile::defaultPath());
    return *s.file;
}

bool needsEscape(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString escapeControlCharacters(const QString& text) {
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return needsEscape(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        if (!needsEscape(c)) {
            out += qc;
            continue;
        }
        switch (c) {
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        case u'\0':
            out += u"\\0";
            break;
        default:
            out += c < 0x80 ? QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0'))
                            : QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
        }
    }
    return out;
}

QString logTimestamp(const QDateTime& time) {
    const int offsetMinutes = time.offsetFromUtc() / 60;
    const int magnitude = std::abs(offsetMinutes);
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) +
           (offsetMinutes < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
               .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

QString maskedLogText(const QString& text) {
    return escapeControlCharacters(redactor().masked(text));
}

void logLine(const QString& tag, const QString& message) {
    logFormedLine("[" + tag + "] " + message);
}

void logFormedLine(const QString& text) {
    // Masked and escaped here, where every line is written, and not by the callers: lines
    // carry what came from outside (addresses, replies, helpers' output). Masked first, so
    // that an escape does not join a secret to the letter before it. A relayed line was
    // masked and escaped by its writer already; both are idempotent.
    const QString safe = maskedLogText(text);
    const QByteArray line = (safe + u'\n').toUtf8();
    LogState& s = state();
    const std::lock_guard lock(s.mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
    // The file is read later, often elsewhere: its lines say when, in local time.
    if (s.fileEnabled)
        file(s).append(logTimestamp(QDateTime::currentDateTime()).toUtf8() + ' ' + line);
    if (s.observer)
        s.observer(safe);
}

void setLogSecrets(std::function<QStringList()> secrets) {
    LogState& s = state();
    auto provider = std::make_shared<const std::function<QStringList()>>(std::move(secrets));
    const std::lock_guard lock(s.secretsMutex);
    s.secrets = std::move(provider);
}

void setLogFileEnabled(bool enabled) {
    LogState& s = state();
    const std::lock_guard lock(s.mutex);
    s.fileEnabled = enabled;
}

QString logFilePath() {
    LogState& s = state();
    const std::lock_guard lock(s.mutex);
    return file(s).path();
}

void setLogObserver(std::function<void(const QString&)> observer) {
    LogState& s = state();
    const std::lock_guard lock(s.mutex);
    s.observer = std::move(observer);
}

} // namespace qv
