#include "platform/Log.h"

#include <cstdio>
#include <mutex>

namespace qv {

void logLine(const QString& tag, const QString& message) {
    static std::mutex mutex;
    const QByteArray line = ("[" + tag + "] " + message + "\n").toUtf8();
    const std::lock_guard lock(mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace qv
