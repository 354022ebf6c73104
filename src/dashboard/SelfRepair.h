#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace qv {

class RepairProgressPanel;
struct AlertSpec;

// The dashboard's self-repair: after the user confirms, checks the main gateway over HTTP
// and with the start of a WebSocket handshake, and when a check fails runs the guardian's
// three-stage repair while a progress panel shows each step. Main thread only; the probes
// run on worker threads.
class SelfRepair : public QObject {
    Q_OBJECT
public:
    using Progress = std::function<void(const QString& step, const QString& message)>;

    struct Options {
        int port = 0;
        std::function<QString()> token;
        // Starts the guardian's repair with the progress callback; false when it refused
        // because a repair already runs.
        std::function<bool(Progress)> triggerRepair;
        std::function<void(const QString& event, const QVariantMap& params)> track;
    };

    static constexpr double httpTimeoutSeconds = 3;
    static constexpr int firstFrameMs = 5000;
    static constexpr int replyDeadlineMs = 8000;

    // The main gateway, the installation's token, the guardian and the event tracker.
    static Options productOptions();
    // The dashboard's self-repair on the product's options, created on first use; released
    // on the quit path, while the application object still exists.
    static SelfRepair& shared();
    static void releaseShared();
    explicit SelfRepair(Options options, QObject* parent = nullptr);
    ~SelfRepair() override;

    // The repair button's action. While a flow's panel or one of its alerts shows, it only
    // brings that forward: one flow at a time, so no panel is left behind without its flow
    // and presses made meanwhile never come back as more alerts.
    void start();

    // Blocking probes, never on the main thread. An HTTP answer counts only from a listener
    // of the user's own: any user's process may listen on loopback.
    static bool probeHTTP(int port);
    static bool probeWebSocketHandshake(int port, const QString& token);
    static bool portHeldByOtherUser(int port);

    void showRepairProgressPanel();
    void closeRepairProgressPanel();
    void onRepairProgress(const QString& step, const QString& message);

    RepairProgressPanel* panel() const { return panel_.get(); }

private:
    void setLines(const QString& step, const QString& message);
    int runAlert(const AlertSpec& spec);
    // What a check found: another user's process on the port is neither a pass nor an
    // ordinary failure, and is said as its own cause.
    enum class Check { passed, failed, portHeld };
    void httpProbed(Check check);
    void handshakeProbed(Check check);
    void portHeld();
    void startGuardianRepair();
    // A success alert, unless one is open already.
    void showResultAlert(const AlertSpec& alert);
    // Runs `probe` off the main thread and hands what it found to `then` on the main thread;
    // a failed check looks at who holds the port.
    void probe(std::function<bool()> probe, void (SelfRepair::*then)(Check));

    Options options_;
    std::unique_ptr<RepairProgressPanel> panel_;
    int alertsOpen_ = 0;
};

} // namespace qv
