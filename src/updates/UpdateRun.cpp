/*
 * Hands blocking work to a utility thread, with an atomic flag owned by the caller as the gate: a
 * second request during a run gets a log line and false.
 */
#include "updates/UpdateRun.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace qv {

bool startUpdateRun(std::atomic<bool>& running, const QString& tag, const QString& what,
                    std::function<void()> work, std::function<void()> done) {
    if (running.exchange(true)) {
        logLine(tag, what + " is already running; this one is not started");
        return false;
    }
    dispatch::onGlobal(dispatch::Qos::Utility,
                       [&running, work = std::move(work), done = std::move(done)] {
                           work();
                           // Cleared before `done` is queued, so `done` can start the next run.
                           running = false;
                           dispatch::onMain([done] {
                               if (done)
                                   done();
                           });
                       });
    return true;
}

} // namespace qv
