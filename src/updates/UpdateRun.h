#pragma once

#include <QString>
#include <atomic>
#include <functional>

namespace qv {

// Runs one updater's blocking work on a utility thread unless a run of that updater is already
// going; `done` follows on the main thread, queued after the run's last state change.
bool startUpdateRun(std::atomic<bool>& running, const QString& tag, const QString& what,
                    std::function<void()> work, std::function<void()> done);

} // namespace qv
