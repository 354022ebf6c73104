/*
 * Collects log lines through the log observer, so that a test can search them or wait for one. The
 * observer appends under a mutex and each query takes the same one, returning a copy that later
 * lines do not change.
 */
#pragma once

#include "platform/Log.h"
#include "support/wait_until.h"

#include <QStringList>
#include <algorithm>
#include <mutex>

namespace qvtest {

// Every log line written while it lives, from any thread.
class LogLines {
public:
    LogLines() {
        // The observer holds `this`, which is why the object cannot be copied and clears the
        // observer when it goes.
        qv::setLogObserver([this](const QString& line) {
            const std::lock_guard lock(mutex_);
            lines_ << line;
        });
    }
    ~LogLines() { qv::setLogObserver({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    QString all() const {
        const std::lock_guard lock(mutex_);
        return lines_.join('\n');
    }
    // The lines holding `text`.
    QStringList matching(const QString& text) const {
        const std::lock_guard lock(mutex_);
        return lines_.filter(text);
    }
    QStringList starting(const QString& prefix) const {
        const std::lock_guard lock(mutex_);
        QStringList found;
        for (const QString& line : lines_)
            if (line.startsWith(prefix))
                found << line;
        return found;
    }
    // Takes no lock here: matching() does, and locking `mutex_` twice on one thread is undefined.
    int count(const QString& text) const { return int(matching(text).size()); }
    QString lastWith(const QString& text) const {
        const QStringList found = matching(text);
        return found.isEmpty() ? QString() : found.last();
    }
    bool waitFor(const QString& text, int atLeast = 1) const {
        // Lines logged before the call count towards `atLeast` too.
        return waitUntil([&] { return count(text) >= atLeast; }, 20000);
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

} // namespace qvtest
