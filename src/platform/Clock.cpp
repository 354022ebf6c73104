/*
 * Turns seconds into scaled milliseconds for pauses, timers and deadlines. Pauses and timers share
 * one scale while deadlines have their own, and both scales are atomic so threads can read them
 * without a lock. Both sleep() forms report the unscaled seconds to the observer first, then wait
 * only if at least 1 ms is left.
 */
#include "platform/Clock.h"

#include <QThread>
#include <atomic>
#include <cmath>
#include <mutex>

namespace qv {

struct Clock::State {
    std::atomic<double> scale{1.0};
    std::atomic<double> deadlineScale{1.0};
    std::mutex observerMutex;
    std::function<void(double)> observer;
};

Clock::Clock() : state_(std::make_unique<State>()) {
    bool ok = false;
    const double envScale = qEnvironmentVariable("QUORVANE_CLOCK_SCALE").toDouble(&ok);
    // An unset variable, text that is no number or a value outside 0 to 1 leaves the scale at 1.0;
    // 0 is allowed and skips the pauses.
    if (ok && envScale >= 0.0 && envScale <= 1.0)
        state_->scale = envScale;
}

Clock::~Clock() = default;

Clock& Clock::shared() {
    static Clock clock;
    return clock;
}

void Clock::sleep(double seconds) {
    {
        // The observer runs with the mutex held, so it must not pause through this clock or
        // replace itself: either would lock the mutex again.
        const std::lock_guard lock(state_->observerMutex);
        if (state_->observer)
            state_->observer(seconds);
    }
    const auto ms = static_cast<unsigned long>(std::llround(seconds * 1000.0 * scale()));
    if (ms > 0)
        QThread::msleep(ms);
}

void Clock::sleep(double seconds, const std::function<void(int)>& wait) {
    {
        const std::lock_guard lock(state_->observerMutex);
        if (state_->observer)
            state_->observer(seconds);
    }
    const int ms = timerMilliseconds(seconds);
    if (ms > 0)
        wait(ms);
}

int Clock::timerMilliseconds(double seconds) const {
    // Rounded to the nearest millisecond: 1.5 s at scale 0.1 gives 150.
    return static_cast<int>(std::llround(seconds * 1000.0 * scale()));
}

int Clock::deadlineMilliseconds(double seconds) const {
    return static_cast<int>(std::llround(seconds * 1000.0 * deadlineScale()));
}

QDateTime Clock::now() const {
    return QDateTime::currentDateTimeUtc();
}

double Clock::scale() const {
    return state_->scale.load();
}

void Clock::setScale(double scale) {
    state_->scale = scale;
}

double Clock::deadlineScale() const {
    return state_->deadlineScale.load();
}

void Clock::setDeadlineScale(double scale) {
    state_->deadlineScale = scale;
}

void Clock::setPauseObserver(std::function<void(double)> observer) {
    const std::lock_guard lock(state_->observerMutex);
    state_->observer = std::move(observer);
}

} // namespace qv
