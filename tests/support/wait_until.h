#pragma once

#include <functional>

namespace qvtest {

// Turns the Qt event loop, sleeping a few ms between turns, until `done` holds or
// `timeoutMs` passes; true when it held.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

} // namespace qvtest
