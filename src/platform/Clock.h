#pragma once

#include <QDateTime>
#include <functional>
#include <memory>

namespace qv {

// The one seam through which every fixed pause is taken, so tests can run the product's
// pauses faster (or record them) without changing what they check. The product uses the
// real durations unless QUORVANE_CLOCK_SCALE is set in the environment.
class Clock {
public:
    static Clock& shared();

    // Blocks the calling thread for `seconds` (scaled).
    void sleep(double seconds);
    // The same pause taken by `wait`, given the scaled milliseconds; it may end early.
    void sleep(double seconds, const std::function<void(int milliseconds)>& wait);
    // Milliseconds a timer should wait for `seconds` (scaled), for main-thread delays.
    int timerMilliseconds(double seconds) const;
    // Milliseconds of a deadline for work outside this process (a peer's answer, a page's
    // load): real time whatever scale() is, so that running the pauses faster never takes a
    // peer's time to answer away. Only a test about the deadline itself scales it, apart.
    int deadlineMilliseconds(double seconds) const;
    QDateTime now() const;

    double scale() const;
    void setScale(double scale);
    double deadlineScale() const;
    void setDeadlineScale(double scale);
    // Tests: called with every pause before it is taken (in seconds, unscaled).
    void setPauseObserver(std::function<void(double)> observer);

public:
    ~Clock();

private:
    Clock();
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace qv
