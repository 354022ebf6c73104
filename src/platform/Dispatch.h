#pragma once

#include <functional>

namespace qv::dispatch {

enum class Qos { Background, Utility, Default, UserInitiated };

bool isMainThread();
// Queues `fn` on the main thread's event loop (also when called from the main thread).
void onMain(std::function<void()> fn);
// Runs `fn` on the main thread after `seconds`, measured through the clock seam.
void onMainAfter(double seconds, std::function<void()> fn);
// Runs `fn` on a shared worker pool; blocking work belongs here, never on the main thread.
void onGlobal(Qos qos, std::function<void()> fn);
// Runs `fn` on the main thread and waits for it; runs it at once when already there.
void onMainSync(const std::function<void()>& fn);

} // namespace qv::dispatch
