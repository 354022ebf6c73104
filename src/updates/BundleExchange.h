#pragma once

// Plain C++ on purpose: the same code runs in the application and in the small tool that the
// swap script calls once the application has quit.
namespace qv::bundle_exchange {

enum class Outcome {
    exchanged, // the two paths traded places in one step
    refused,   // the file system (or kernel) has no such step: nothing changed
    failed,    // nothing changed, for another reason (a path is missing, another device...)
};

struct Result {
    Outcome outcome = Outcome::failed;
    int error = 0; // errno when not exchanged
};

// Swaps what `first` and `second` name in one rename, so at every moment each name holds one
// whole bundle; then syncs both folders so the swap outlives a power cut.
Result exchange(const char* first, const char* second);

} // namespace qv::bundle_exchange
