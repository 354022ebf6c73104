#pragma once

#include "platform/Observable.h"
#include "runtime/InstallError.h"
#include "runtime/RuntimeLayout.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace qv {

enum class GatewayStatus { unknown, starting, running, stopped };

QString toString(GatewayStatus status);

// Supervises the main gateway through its launch agent: publishes its status from a probe
// every 3 s, restarts it and announces the restart, writes the agent's property list, frees
// its port and puts the installation's token back into its configuration.
class GatewayManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* willRestart = "GatewayManager.willRestart";
    static constexpr const char* didRestart = "GatewayManager.didRestart";

    // Created on first use, on the main thread.
    static GatewayManager& shared();

    Observable<GatewayStatus> status{GatewayStatus::unknown};
    // The gateways' port (the main one's, else the guardian's) that another user's process
    // listens on, or 0. Set with every status update.
    Observable<int> heldPort{0};

    void startStatusPolling();
    // One probe, then the status update on the main thread.
    void refreshStatus();
    // Blocking probe, never on the main thread: true when the user's own gateway answers (any
    // HTTP response from a listener of the user's on the main port).
    static bool checkStatus();
    // "port 8789 is held by another user's process" while one listens on the main port, else
    // empty: why no gateway of the user's can answer there. Blocking.
    static QString mainPortHeldReason();
    // Returns at once from any thread.
    void restartGateway(bool silent);

    // Blocking file work; any thread.
    static void restoreGatewayToken();
    // Writes the agent's property list (and the folders it names); a failure is the step's.
    static StepResult installLaunchAgent();
    static StepResult installLaunchAgent(const RuntimeLayout& layout);
    static QString launchAgentPlistText();
    static QString launchAgentPlistText(const RuntimeLayout& layout);
    // Frees the port of the user's own stray processes (the log names each one ended).
    static void killProcesses(int port);
    // Whether any socket listens on the TCP port, on any address.
    static bool anyListenerOn(int port);
    // The first of the gateways' ports that another user's process listens on, or 0.
    static int portHeldByOtherUser();
    // Process ids listening on the port, this process left out, whoever they belong to;
    // blocking.
    static QList<qint64> listenerPids(int port);
    // Sends SIGKILL to the process when it is the user's own; true when it went.
    static bool killPid(qint64 pid);
    // What a port clean-up did: the user's own listeners it ended, and whether another user's
    // process listens there. That one is left running: it is not the user's to end, even for
    // an application run as root; it is the held port that the roads name instead.
    struct PortCleanup {
        QList<qint64> ended;
        bool heldByOtherUser = false;
    };
    // Every clean-up of a gateway's port goes through here; blocking.
    static PortCleanup endOwnListeners(int port);
    // Process ids from the port-listing tool's output, one per line.
    static QList<qint64> parsePidList(const QByteArray& output);

    ~GatewayManager() override;

private:
    GatewayManager();
    void beginRestart(bool silent);
    void performRestart();
    void finishRestart();

    std::unique_ptr<QTimer> statusTimer_;
};

// Runs the launch-agent tool with list[1...] as arguments (list[0] is the word "launchctl");
// blocking; returns the tool's exit status, or -1 when it cannot be started.
int runLaunchctl(const QStringList& list);

} // namespace qv
