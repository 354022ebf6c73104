#pragma once

#include "guardian/GatewayLogScanner.h"

#include <QThread>
#include <functional>
#include <memory>

namespace qv {

class ErrorReporter;

// The thread that, for the rest of the process's life, feeds the main gateway's new log
// lines to the error reporter, uploads buffered reports and probes the main gateway every
// 30 s, and starts the guardian's repair once the gateway has been offline for 120 s.
class GuardianWatchdog {
public:
    // What the watchdog drives. The offline count and the repair flag belong to the guardian
    // (its manual repair uses them too); each call is one critical section of its lock.
    struct Hooks {
        QString logPath;
        // Classifies UTF-8 log text (`cut`: whether it begins or ends inside a line), at most
        // `linesLeft` lines that may match a rule (each one lowers it), and returns how many
        // bytes it went through.
        std::function<qsizetype(QByteArrayView utf8Text, Redactor::Cut cut, qsizetype& linesLeft)>
            classify;
        // Writes the cycle's reports into the buffer and starts an upload.
        std::function<void()> flush;
        std::function<bool()> isMainInstanceAlive;
        std::function<qint64()> offlineSeconds;
        std::function<void(qint64)> setOfflineSeconds;
        // Sets the repair-in-progress flag when it was clear; false when a repair runs.
        std::function<bool()> beginRepair;
        // Runs the three-stage repair on the calling thread; it clears the flag itself.
        std::function<void()> performRepair;
    };

    static constexpr double firstCycleDelaySeconds = 5;
    static constexpr double cycleSeconds = 30;
    static constexpr qint64 repairAfterSeconds = 120;
    // Lines that may match a rule classified in one cycle, beside the scanner's bytes: a
    // gateway that logs errors faster than this is caught up with over later cycles, and the
    // probe keeps its beat.
    static constexpr qsizetype maxLinesPerCycle = 20000;

    // Classification into `reporter`, as the application's watchdog does it.
    static std::function<qsizetype(QByteArrayView, Redactor::Cut, qsizetype&)>
    classifyInto(ErrorReporter& reporter);

    static GuardianWatchdog& shared();
    explicit GuardianWatchdog(Hooks hooks);
    ~GuardianWatchdog();

    // Starts the thread "GuardianWatchdog" at low priority and returns at once; once only.
    void start();

    // One cycle after its pause, as the thread runs it.
    void firstCycle();
    void cycle();
    void scanGatewayLog();

private:
    [[noreturn]] void watchdogLoop();

    Hooks hooks_;
    // Touched by the watchdog's thread only.
    qsizetype linesLeft_ = 0;
    GatewayLogScanner scanner_;
    std::unique_ptr<QThread> thread_;
};

} // namespace qv
