#include "platform/Log.h"

#include "platform/LogFile.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace qv {

namespace {

struct LogState {
    std::mutex mutex;
    std::unique_ptr<LogFile> file;
    std::function<void(const QString&)> observer;
    bool fileEnabled = true;
};

LogState& state() {
    static LogState value;
    return value;
}

LogFile& file(LogState& s) {
    if (!s.file)
        s.file = std::make_unique<LogFile>(LogFile::defaultPath());
    return *s.file;
}

} // namespace

void logLine(const QString& tag, const QString& message) {
    logFormedLine("[" + tag + "] " + message);
}

void logFormedLine(const QString& text) {
    const QByteArray line = (text + "\n").toUtf8();
    LogState& s = state();
    const std::lock_guard lock(s.mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
    if (s.fileEnabled)
        file(s).append(line);
    if (s.observer)
        s.observer(text);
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
