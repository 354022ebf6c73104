#pragma once

#include "channels/WhatsAppGatewayClient.h"
#include "telemetry/EventTracker.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace qv {

class CancelToken;

// What the WhatsApp binding needs from the channel panel's shared machinery and from the
// rest of the application. The channel panel controller fills it with its own panels,
// runner and restart pieces; tests fill it with recorders and the runtime stand-in.
struct WhatsAppBindingHost {
    // Main thread: the one progress or QR panel at a time.
    std::function<void()> closePopover;
    // A new WhatsApp progress panel, shown and kept as the current panel.
    std::function<void(const QString& message)> showProgressPanel;
    // The current panel's status label, when there is one.
    std::function<void(const QString& text)> setPanelLabel;
    // Closes the current panel; `clear` also forgets it.
    std::function<void(bool clear)> closePanel;
    // Builds and shows the QR panel (it becomes the current panel); its cancel button and
    // its closing call WhatsAppBinding::cancelQRPanel and WhatsAppBinding::qrPanelClosed.
    std::function<void(const QImage& qr)> showQRPanel;
    // The QR image gives way to a spinner and the text.
    std::function<void(const QString& text)> showQRPanelStatus;
    // GatewayManager.status becomes starting and the label says the service restarts.
    std::function<void()> setRestartingMessage;
    // The critical "错误" alert (the dashboard reloads afterwards).
    std::function<void(const QString& message)> showChannelError;
    // A progress panel that is not the current panel; the returned function closes it.
    std::function<std::function<void()>(const QString& message)> showSideProgress;
    // The phone prompt: the button pressed (0 confirm, 1 skip) and the field's text.
    std::function<std::pair<int, QString>()> askPhone;
    // The success alert.
    std::function<void()> showBindSuccess;
    std::function<void()> refreshGatewayStatus;
    std::function<void(EventTracker::Event, const EventTracker::Params&)> track;

    // Any thread but the main one, blocking.
    // One "config set" through the runtime's command line, the value as JSON on standard
    // input (never an argument: a phone number would show in the process list); (exit
    // status 0, merged output).
    std::function<std::pair<bool, QString>(const QString& key, const nlohmann::json& value)>
        setConfigValue;
    std::function<void(const QStringList& arguments)> runLaunchctlSync;
    std::function<bool()> isGatewayUp;
    std::function<void()> restoreGatewayToken;

    GatewayEndpoint endpoint;
    QString gatewayConfigPath;
    QString whatsAppCredentialsDir;
    QString gatewayLogPath;
    QString launchAgentPlistPath;
    QString cliPath;
};

// Links a personal WhatsApp account to the main gateway through the gateway's web login:
// enables the channel, restarts the gateway, shows the login QR code, waits for the
// phone, verifies the channel (after one more restart when needed) and writes the sender
// allowlist. One login flow runs at a time; each press allows one automatic restart of
// the whole flow.
//
// Main-thread entries: connectWhatsApp, cancelQRPanel, qrPanelClosed. The login flow runs
// on a thread of its own and hops to the main thread for every change of the interface.
class WhatsAppBinding : public std::enable_shared_from_this<WhatsAppBinding> {
public:
    static std::shared_ptr<WhatsAppBinding> create(WhatsAppBindingHost host);
    ~WhatsAppBinding();

    // Entries (main thread).
    void connectWhatsApp();
    void cancelQRPanel();
    // The QR panel is closing, by its close button or by the code.
    void qrPanelClosed();

    bool isWhatsAppEnabled() const;
    // Synchronous: may empty the credentials folder when the gateway's log says the
    // stored link does not work.
    void clearBrokenWhatsAppCredentials() const;
    static bool isQRTimeoutMessage(const QString& message) {
        return WhatsAppGatewayClient::isQRTimeoutMessage(message);
    }
    // The allowlist entries for the phone prompt's answer.
    using ConfigPairs = std::vector<std::pair<QString, nlohmann::json>>;
    static ConfigPairs allowlistPairs(bool confirmed, const QString& phone);
    // A strict base64 PNG (optionally behind the data-URL prefix) as an image; null when
    // either step fails.
    static QImage decodeQRDataUrl(const QString& qrDataUrl);

    // State, for the panel and tests (main thread).
    bool qrShown() const { return qrShown_; }
    // A login flow's thread is still running (a stopped one until it has ended).
    bool loginFlowRunning() const;
    int fullFlowRetriesRemaining() const { return retriesRemaining_.load(); }

    // Fixed values of the flow (product seconds).
    static constexpr int qrStartAttempts = 12;
    static constexpr double phaseOneWindowSeconds = 170;
    static constexpr double statusWindowSeconds = 90;

    struct LoginFlow;

private:
    explicit WhatsAppBinding(WhatsAppBindingHost host);

    void writeWhatsAppConfig();
    void restartGatewayForWhatsApp();
    void startWhatsAppLoginFlow();
    void stopLoginFlow();
    void restartWhatsAppFullFlow();
    void showWhatsAppQRPanel(const QImage& qr);
    void onWhatsAppLinked();
    void writeWhatsAppAllowlist(const ConfigPairs& pairs,
                                const std::function<void()>& closeProgress);
    void showWhatsAppRestartTimeout();
    void showWhatsAppScanTimeout();

    // The flow's body and its halves, on the flow's thread.
    void runWhatsAppLogin(const std::shared_ptr<LoginFlow>& flow);
    void waitForWhatsAppLink(const std::shared_ptr<LoginFlow>& flow, GatewaySocket& ws);
    bool phaseTwo(const std::shared_ptr<LoginFlow>& flow, GatewaySocket& ws);
    // True when the run must end: a retry was granted, or the run was stopped meanwhile.
    bool retryWhatsAppFullFlow(const std::shared_ptr<LoginFlow>& flow, const QString& reason);
    void alertFromFlow(const std::shared_ptr<LoginFlow>& flow, const QString& text);
    // Runs `fn` on the main thread and waits, unless the flow was stopped; false then.
    bool onMainForFlow(const std::shared_ptr<LoginFlow>& flow, const std::function<void()>& fn);
    bool stopped(const std::shared_ptr<LoginFlow>& flow) const;

    WhatsAppBindingHost host_;
    bool qrShown_ = false;
    std::atomic<bool> linkedHandled_{false};
    std::atomic<int> retriesRemaining_{1};
    // Flow threads still running, the stopped ones included until they have ended.
    std::atomic<int> runningFlows_{0};
    // wsLoginFlowTask, with the cancel token of its login connection (wsLoginTask).
    std::shared_ptr<LoginFlow> loginFlow_;
};

} // namespace qv
