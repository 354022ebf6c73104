/*
 * Drives a background thread that scans the gateway log, flushes the reporter, probes the main
 * gateway and, when that stays silent long enough, runs the repair on this same thread. shared()
 * binds the hooks to the real singletons, while the cycles reach the outside world through the
 * hooks, the scanner and the clock. The offline count sits behind the hooks and is read afresh in
 * each cycle, so a change made elsewhere takes effect at the next probe.
 */
#include "guardian/GuardianWatchdog.h"

#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "telemetry/ErrorReporter.h"

namespace qv {

namespace {

constexpr const char* kTag = "Guardian";

} // namespace

std::function<qsizetype(QByteArrayView, Redactor::Cut, qsizetype&)>
GuardianWatchdog::classifyInto(ErrorReporter& reporter) {
    return [&reporter](QByteArrayView text, Redactor::Cut cut, qsizetype& linesLeft) {
        const ErrorReporter::Classified done = reporter.classifyGatewayLog(text, linesLeft, cut);
        // The caller's reference is lowered here, so the chunks of one scan share a single budget
        // of lines.
        linesLeft -= done.lines;
        return done.bytes;
    };
}

GuardianWatchdog& GuardianWatchdog::shared() {
    // Never destroyed: its thread runs until the process ends.
    static GuardianWatchdog* const instance = [] {
        Hooks h;
        h.logPath = Paths::gatewayLogPath();
        h.classify = classifyInto(ErrorReporter::shared());
        h.flush = [] { ErrorReporter::shared().flush(); };
        h.isMainInstanceAlive = [] { return GuardianManager::isMainInstanceAlive(); };
        h.offlineSeconds = [] { return GuardianManager::shared().offlineSeconds(); };
        h.setOfflineSeconds = [](qint64 seconds) {
            GuardianManager::shared().setOfflineSeconds(seconds);
        };
        h.beginRepair = [] { return GuardianManager::shared().beginRepair(); };
        // Started here, the repair reports its progress to nobody.
        h.performRepair = [] { GuardianManager::shared().performRepair({}); };
        return new GuardianWatchdog(std::move(h));
    }();
    return *instance;
}

GuardianWatchdog::GuardianWatchdog(Hooks hooks)
    : hooks_(std::move(hooks)),
      scanner_(hooks_.logPath, [this](QByteArrayView text, Redactor::Cut cut) {
          // Without a classifier the whole text counts as gone through, so the scanner can move
          // on. hooks_ is declared before scanner_, which needs its log path during construction.
          return hooks_.classify ? hooks_.classify(text, cut, linesLeft_) : text.size();
      }) {}

GuardianWatchdog::~GuardianWatchdog() {
    // The thread never ends: its object stays to the process's end rather than being
    // destroyed while it runs.
    if (thread_)
        thread_.release();
}

void GuardianWatchdog::start() {
    if (thread_)
        return;
    logLine(kTag, "startWatchdog 启动");
    thread_.reset(QThread::create([this] { watchdogLoop(); }));
    thread_->setObjectName("GuardianWatchdog");
    thread_->start(QThread::LowPriority);
}

void GuardianWatchdog::scanGatewayLog() {
    // Refilled before each scan, since classification runs it down.
    linesLeft_ = maxLinesPerCycle;
    scanner_.scan();
}

void GuardianWatchdog::firstCycle() {
    Clock::shared().sleep(firstCycleDelaySeconds);
    scanGatewayLog();
    if (hooks_.flush)
        hooks_.flush();
}

void GuardianWatchdog::cycle() {
    Clock::shared().sleep(cycleSeconds);
    scanGatewayLog();
    if (hooks_.flush)
        hooks_.flush();
    const bool alive = hooks_.isMainInstanceAlive && hooks_.isMainInstanceAlive();
    qint64 offline = hooks_.offlineSeconds();
    if (alive) {
        if (offline > 0) {
            logLine(kTag, "主实例恢复正常，重置离线计数");
            hooks_.setOfflineSeconds(0);
        }
        return;
    }
    // With 30 s cycles, failed probes in a row give 30, 60, 90 and 120, so the fourth is the first
    // to ask for a repair.
    offline += static_cast<qint64>(cycleSeconds);
    hooks_.setOfflineSeconds(offline);
    logLine(kTag, "主实例离线，累计 " + QString::number(offline) + " 秒");
    // The threshold is tested first because a successful beginRepair sets a flag that only
    // performRepair clears.
    if (offline < repairAfterSeconds || !hooks_.beginRepair())
        return;
    logLine(kTag, "主实例离线超过 2 分钟，触发修复...");
    if (hooks_.performRepair)
        hooks_.performRepair();
}

void GuardianWatchdog::watchdogLoop() {
    logLine(kTag, "watchdog 循环开始");
    firstCycle();
    for (;;)
        cycle();
}

} // namespace qv
