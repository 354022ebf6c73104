#include "guardian/GuardianWatchdog.h"

#include "app/Paths.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "telemetry/ErrorReporter.h"

namespace qv {

namespace {

constexpr const char* kTag = "Guardian";

} // namespace

GuardianWatchdog::GuardianWatchdog(Hooks hooks)
    : hooks_(std::move(hooks)), scanner_(hooks_.logPath, hooks_.classify) {}

GuardianWatchdog::~GuardianWatchdog() {
    // The thread never ends: its object stays to the process's end rather than being
    // destroyed while it runs.
    if (thread_)
        thread_.release();
}

bool GuardianWatchdog::isMainInstanceAlive() {
    return Reachability::httpResponds(static_cast<quint16>(Paths::mainPort), probeTimeoutSeconds);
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
    offline += static_cast<qint64>(cycleSeconds);
    hooks_.setOfflineSeconds(offline);
    logLine(kTag, "主实例离线，累计 " + QString::number(offline) + " 秒");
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
