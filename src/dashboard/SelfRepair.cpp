/*
 * Runs the repair flow as a chain of main-thread steps. start() asks the user, then probe() runs a
 * blocking check on a worker and hands its result to httpProbed and, if that passed, to
 * handshakeProbed; these lead to a result alert or to startGuardianRepair. Progress returns
 * through onRepairProgress, where the step's text decides when the panel closes. The steps share
 * panel_ and alertsOpen_, which are touched on the main thread only. Delayed and cross-thread
 * callbacks hold a QPointer, so they do nothing once the object is gone.
 */
#include "dashboard/SelfRepair.h"

#include "app/Paths.h"
#include "dashboard/RepairProgressPanel.h"
#include "guardian/GuardianManager.h"
#include "platform/Alerts.h"
#include "platform/Dispatch.h"
#include "platform/PortOwner.h"
#include "platform/Reachability.h"
#include "runtime/GatewaySocket.h"
#include "telemetry/EventTracker.h"

#include <QPointer>
#include <QWidget>

namespace qv {

SelfRepair::Options SelfRepair::productOptions() {
    Options options;
    options.port = Paths::mainPort;
    // Kept as a function, not a value: httpProbed asks for the token just before each handshake.
    options.token = &Paths::mainToken;
    options.triggerRepair = [](Progress progress) {
        return GuardianManager::shared().triggerManualRepair(std::move(progress));
    };
    options.track = &EventTracker::trackNamed;
    return options;
}

namespace {

struct SharedRepair {
    std::unique_ptr<SelfRepair> repair;
    // Static destruction comes after the application object; never delete widgets then.
    ~SharedRepair() { (void)repair.release(); }
};

SharedRepair& sharedRepair() {
    static SharedRepair holder;
    return holder;
}

} // namespace

SelfRepair& SelfRepair::shared() {
    auto& holder = sharedRepair();
    if (!holder.repair)
        holder.repair = std::make_unique<SelfRepair>(productOptions());
    return *holder.repair;
}

// Destroys the panel along with the object, and callbacks still pending find their QPointer null.
// A later shared() call would create a new instance.
void SelfRepair::releaseShared() {
    sharedRepair().repair.reset();
}

SelfRepair::SelfRepair(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// Defined here because the header only forward-declares RepairProgressPanel, and unique_ptr needs
// the complete type to delete it.
SelfRepair::~SelfRepair() = default;

bool SelfRepair::probeHTTP(int port) {
    // Checked before the narrowing cast: 65536 would otherwise wrap to port 0.
    if (port <= 0 || port > 65535)
        return false;
    return Reachability::ownListenerResponds(static_cast<quint16>(port), httpTimeoutSeconds);
}

bool SelfRepair::portHeldByOtherUser(int port) {
    return port > 0 && port <= 65535 &&
           PortOwner::listener(static_cast<quint16>(port)) == PortOwner::Holder::otherUser;
}

// Passes only when the socket opens, the connect request is sent and its reply carries a boolean
// "ok" that is true. The waits are given 5000 ms and 8000 ms, hence the worker thread.
bool SelfRepair::probeWebSocketHandshake(int port, const QString& token) {
    GatewaySocket socket(port);
    if (!socket.open())
        return false;
    // Normally the challenge; neither its content nor its absence matters. A frame that
    // comes after this wait stays for the reads below.
    (void)socket.receiveJSONMessage(firstFrameMs);
    const std::optional<QString> id =
        socket.send(QStringLiteral("connect"),
                    GatewaySocket::connectParams(GatewayClientIdentity::appOnMain(), token));
    if (!id) {
        socket.close();
        return false;
    }
    const std::optional<nlohmann::json> reply = socket.waitForResponse(*id, replyDeadlineMs);
    socket.close();
    if (!reply)
        return false;
    const auto ok = reply->find("ok");
    // The type is tested before get<bool>(), which throws on a non-boolean; a reply with "ok" as
    // the string "true" therefore counts as a failure.
    return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
}

void SelfRepair::start() {
    // One alert of the flow at a time: the press brings the open one forward instead (the
    // dashboard's button stays pressable while an alert of this process is open).
    if (alertsOpen_ > 0) {
        Alerts::bringOpenAlertForward();
        return;
    }
    // Placed between the two tests: a press that only raises the panel is tracked, one that only
    // raises an alert is not.
    if (options_.track)
        options_.track(QStringLiteral("open_self_repair"), {});
    if (panel_ && panel_->isVisible()) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    const int answer = runAlert(
        {QStringLiteral("自主排障"),
         QStringLiteral("将自动执行以下检测步骤：\n\n  1. 检测 HTTP 连通性（port 8789）\n  2. 检测 "
                        "WebSocket 握手是否正常\n  3. 如有异常，自动触发三阶段修复\n\n预计耗时："
                        "10-30 秒"),
         {QStringLiteral("开始"), QStringLiteral("取消")},
         AlertStyle::Informational});
    // 0 is the first button; any other answer ends the flow before a panel or probe exists.
    if (answer != 0)
        return;
    showRepairProgressPanel();
    setLines(QStringLiteral("第 1 步 / 3"), QStringLiteral("正在检测 HTTP 连通性（port 8789）..."));
    // Copied out so that the worker's lambda does not touch this object.
    const int port = options_.port;
    probe([port] { return probeHTTP(port); }, &SelfRepair::httpProbed);
}

int SelfRepair::runAlert(const AlertSpec& spec) {
    ++alertsOpen_;
    // The alert runs a nested event loop in which this object can be destroyed; the counter is
    // then left alone. Callers that go on using the object after the call must make the same test.
    const QPointer self(this);
    const int answer = Alerts::run(spec);
    if (self)
        --alertsOpen_;
    return answer;
}

void SelfRepair::probe(std::function<bool()> probe, void (SelfRepair::*then)(Check)) {
    // The worker only carries this pointer; it is tested and used back on the main thread, where
    // the object lives.
    const QPointer self(this);
    const int port = options_.port;
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [self, probe = std::move(probe), then, port] {
        // The port's holder is looked up only after the probe failed, so a passing check is never
        // reported as portHeld.
        const Check result = probe()                     ? Check::passed
                             : portHeldByOtherUser(port) ? Check::portHeld
                                                         : Check::failed;
        dispatch::onMain([self, then, result] {
            if (self)
                (self.data()->*then)(result);
        });
    });
}

void SelfRepair::portHeld() {
    setLines(QStringLiteral("检测结果"),
             "❌ 端口 " + QString::number(options_.port) +
                 " 被其他用户的进程占用，Quorvane 服务无法运行，开始自动修复...");
    const QPointer self(this);
    // The finding stays on screen for 0.8 s before the repair's own lines can replace it.
    dispatch::onMainAfter(0.8, [self] {
        if (self)
            self->startGuardianRepair();
    });
}

void SelfRepair::httpProbed(Check check) {
    if (check == Check::portHeld)
        return portHeld();
    if (check == Check::failed) {
        setLines(QStringLiteral("检测结果"),
                 QStringLiteral("❌ HTTP 不通，服务离线，开始自动修复..."));
        const QPointer self(this);
        dispatch::onMainAfter(0.8, [self] {
            if (self)
                self->startGuardianRepair();
        });
        return;
    }
    setLines(QStringLiteral("第 2 步 / 3"),
             QStringLiteral("HTTP 正常，正在检测 WebSocket 握手..."));
    const int port = options_.port;
    // Read here on the main thread and handed to the worker by value.
    const QString token = options_.token ? options_.token() : QString();
    probe([port, token] { return probeWebSocketHandshake(port, token); },
          &SelfRepair::handshakeProbed);
}

void SelfRepair::handshakeProbed(Check check) {
    if (check == Check::portHeld)
        return portHeld();
    const QPointer self(this);
    if (check == Check::passed) {
        setLines(QStringLiteral("第 3 步 / 3"), QStringLiteral("✅ 所有检测通过，服务运行正常！"));
        dispatch::onMainAfter(1.5, [self] {
            if (!self)
                return;
            self->closeRepairProgressPanel();
            self->showResultAlert({QStringLiteral("✅ 服务运行正常"),
                                   QStringLiteral("Quorvane 主服务（port 8789）HTTP 和 WebSocket "
                                                  "均正常，无需修复。"),
                                   {QStringLiteral("好的")},
                                   AlertStyle::Informational});
        });
        return;
    }
    // HTTP answered, so unlike the other failures this one does not start the repair by itself:
    // the user is asked first.
    setLines(
        QStringLiteral("检测结果"),
        QStringLiteral(
            "⚠️ WebSocket 握手未响应，但 HTTP 正常，服务可能仍在运行..."));
    dispatch::onMainAfter(1.5, [self] {
        if (!self)
            return;
        self->closeRepairProgressPanel();
        const int answer = self->runAlert(
            {QStringLiteral("⚠️ WebSocket 检测异常"),
             QStringLiteral("HTTP 连通正常，但 WebSocket 握手未成功响应。\n\n可能原因：\n• "
                            "服务刚启动尚未就绪\n• 连接数过多，握手超时\n\n如果聊天功能异常，可"
                            "点击「强制重启服务」；如果一切正常请忽略。"),
             {QStringLiteral("强制重启服务"), QStringLiteral("忽略，服务正常")},
             AlertStyle::Warning});
        if (answer != 0 || !self)
            return;
        // The first panel was closed before the alert, and setLines drops text when there is none,
        // so the repair needs a new one.
        self->showRepairProgressPanel();
        self->startGuardianRepair();
    });
}

void SelfRepair::startGuardianRepair() {
    const QPointer self(this);
    // An empty triggerRepair is treated like a refusal. The callback updates widgets, so it has to
    // be called on the main thread.
    const bool started =
        options_.triggerRepair &&
        options_.triggerRepair([self](const QString& step, const QString& message) {
            if (self)
                self->onRepairProgress(step, message);
        });
    if (started)
        return;
    // A repair of the guardian's own (or another flow's) is under way and reports elsewhere:
    // say so and close, rather than leave a panel nothing will ever close.
    setLines(QStringLiteral("检测结果"), QStringLiteral("已有修复正在进行，请稍后再试"));
    dispatch::onMainAfter(1.5, [self] {
        if (self)
            self->closeRepairProgressPanel();
    });
}

// Only the start of the step matters: "✅" closes the panel after 1.5 s and reports success, "阶段 3"
// closes it after 0.5 s, and a step such as "阶段 1" just updates the lines.
void SelfRepair::onRepairProgress(const QString& step, const QString& message) {
    setLines(step, message);
    const QPointer self(this);
    if (step.startsWith(QStringLiteral("✅"))) {
        dispatch::onMainAfter(1.5, [self] {
            if (!self)
                return;
            self->closeRepairProgressPanel();
            self->showResultAlert({QStringLiteral("✅ 修复成功"),
                                   QStringLiteral("Quorvane 服务已恢复正常运行。"),
                                   {QStringLiteral("好的")},
                                   AlertStyle::Informational});
        });
    } else if (step.startsWith(QStringLiteral("阶段 3"))) {
        // The guardian shows its own alert for the failed repair.
        dispatch::onMainAfter(0.5, [self] {
            if (self)
                self->closeRepairProgressPanel();
        });
    }
}

// An alert held back here is dropped, not queued for later.
void SelfRepair::showResultAlert(const AlertSpec& alert) {
    // A repair that ends while an alert's modal loop runs would stack a second one on it.
    if (alertsOpen_ > 0)
        return;
    runAlert(alert);
}

void SelfRepair::showRepairProgressPanel() {
    // A panel this replaces is closed, never left on screen without its flow.
    closeRepairProgressPanel();
    panel_ = std::make_unique<RepairProgressPanel>();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void SelfRepair::closeRepairProgressPanel() {
    // Delayed callbacks may come when the panel is already closed, so a missing one is normal.
    if (!panel_)
        return;
    panel_->close();
    panel_.reset();
}

void SelfRepair::setLines(const QString& step, const QString& message) {
    // Progress can still arrive after the panel has closed; it is then ignored.
    if (!panel_)
        return;
    panel_->setStep(step);
    panel_->setMessage(message);
}

} // namespace qv
