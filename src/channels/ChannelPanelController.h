#pragma once

#include "runtime/GatewayManager.h"
#include "telemetry/EventTracker.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qv {

class TelegramBinding;
class LarkBinding;
class WhatsAppBinding;
struct WhatsAppBindingHost;
class WeixinBinding;

// Where the channel flows read and write, and the few outside components they call. The app
// uses fromApp(); tests point everything at a temporary home, their own gateway port and
// recording hooks.
struct ChannelEnvironment {
    QString gatewayConfigPath;
    QString weixinAccountsDir;
    QString weixinAccountsIndexPath;
    QString cliPath;          // only tested for existence
    QString runtimeEntryPath; // handed to Node.js
    QString nodePath;
    QString launchctlPath;
    QString launchAgentPlistPath;
    quint16 gatewayPort = 8789;
    QString weixinBotBaseURL;
    QString feishuAccountsURL; // the Feishu/Lark app registration, Feishu side
    QString larkAccountsURL;   // and Lark side
    QString feishuOpenAPIURL;
    QUrl botFatherURL;
    // The WhatsApp binding: the main gateway's token for its WebSocket login, the
    // credentials it may clear and the log that tells whether they still work.
    QString gatewayToken;
    QString whatsAppCredentialsDir;
    QString gatewayLogPath;
    // A child that hangs must not hold a flow forever.
    double cliTimeoutSeconds = 120;

    std::function<void(EventTracker::Event, const EventTracker::Params&)> track;
    std::function<void(GatewayStatus)> setGatewayStatus; // main thread
    std::function<void()> refreshGatewayStatus;          // main thread, returns at once
    std::function<void(const QUrl&)> openURL;
    std::function<void()> restoreGatewayToken; // blocking, off the main thread

    static ChannelEnvironment fromApp();
};

// What one run of the runtime's command line gave: exit status 0, and everything it printed
// on standard output and standard error, in order.
struct CLIResult {
    bool success = false;
    QString output;
};

// One row of the channel panel, read from disk each time the panel is built.
struct ChannelRowState {
    QString id;   // "whatsapp", "telegram", "lark", "weixin"
    QString name; // as shown
    bool bound = false;
    QString statusText; // shown under the name when bound
};

// The channel panel and the machinery every binding flow shares: the runtime's command line,
// the restart of the main gateway with a readiness wait, the progress and QR panels and the
// shared alerts. One instance for the app; widgets live on the main thread, background steps
// hold the controller weakly and stop when it is gone.
class ChannelPanelController : public std::enable_shared_from_this<ChannelPanelController> {
public:
    static ChannelPanelController& shared();
    // Tests make their own; the last reference may drop on any thread, the widgets still go
    // on the main one.
    static std::shared_ptr<ChannelPanelController> create(ChannelEnvironment environment);
    ~ChannelPanelController();
    ChannelPanelController(const ChannelPanelController&) = delete;
    ChannelPanelController& operator=(const ChannelPanelController&) = delete;

    const ChannelEnvironment& environment() const { return env_; }

    // Panel.
    void togglePopover(QWidget* anchor);
    void closePopover();
    std::unique_ptr<QWidget> makePanelContent();
    std::vector<ChannelRowState> rowStates() const;
    QWidget* popover() const { return popover_.data(); }

    // Bound state, read from disk every time; anything unreadable counts as not bound.
    std::optional<QString> readWhatsAppAllowFrom() const;
    std::optional<QString> readChannelConfig(const QString& channel, const QString& key) const;
    bool hasWeixinAccounts() const;

    // Row actions.
    void connectWhatsApp();
    void connectTelegram();
    void connectLark();
    void connectWeixin();

    // The runtime's command line: Node.js with the runtime's entry, the profile and the
    // arguments. `standardInput` carries a secret so it never appears in a process list;
    // every occurrence of `secret` is cut out of the output before anyone sees it.
    void runCLI(const QStringList& arguments, std::function<void(const CLIResult&)> completion,
                const QByteArray& standardInput = {}, const QString& secret = {});
    // Blocking; never on the main thread.
    CLIResult runCLISync(const QStringList& arguments, const QByteArray& standardInput = {},
                         const QString& secret = {});
    // A "config" "set" of one value: the value is written as JSON text by a serializer and
    // sent on standard input, never pasted into an argument.
    CLIResult setConfigValueSync(const QString& key, const nlohmann::json& value,
                                 bool secret = false);
    QString nodePath() const { return env_.nodePath; }
    static QString defaultNodePath(const QString& unameMachine, const QString& bundlePath);
    bool hasCLI() const;

    // Restart of the main gateway.
    void runLaunchctlSync(const QStringList& arguments) const;
    bool isGatewayUp() const;
    void setRestartingMessage();
    // `onReady` runs on the main thread once the gateway answers; the timeout alert otherwise.
    void restartChannelGateway(const QString& label, std::function<void()> onReady);

    // Panels: built here, shown by showPanel, which stores the panel in qrPanel and closes the
    // one shown before.
    std::unique_ptr<QWidget> makeProgressPanel(const QString& message, const QString& title);
    std::unique_ptr<QWidget> makeWhatsAppProgressPanel(const QString& message);
    std::unique_ptr<QWidget> makeTelegramProgressPanel(const QString& message);
    std::unique_ptr<QWidget> makeLarkProgressPanel(const QString& message);
    std::unique_ptr<QWidget> makeWeixinProgressPanel(const QString& message);
    void showPanel(std::unique_ptr<QWidget> panel);
    // Closes the current panel; `clear` also forgets it.
    void closeQRPanel(bool clear = true);
    void setPanelMessage(const QString& text);
    void showQRPanelStatus(const QString& text);
    // A new code in the current QR panel's image view, in place of the waiting state.
    void showQRPanelImage(const QPixmap& image);
    // The text as a QR code (level M), every module `scale` pixels; null when it cannot be made.
    static QImage makeQRImage(const QString& text, int scale);
    void updateWhatsAppQRStatus(const QString& text);

    // Shared alerts.
    void showChannelError(const QString& message);
    void showCLINotFound();
    void showConfigWriteFailed(const QString& key);
    void showError(const QString& message); // critical "错误" with "好的"

    // Set by the dashboard each time it opens the panel; the channel error reloads its page.
    void setDashboardController(QPointer<QObject> dashboard, std::function<void()> reload);

    void track(EventTracker::Event event, const EventTracker::Params& params = {}) const;

    // Runs `step` with the controller on a user-initiated worker, when it still exists.
    void inBackground(std::function<void(ChannelPanelController&)> step);
    // Runs `step` with the controller on the main thread, when it still exists.
    void onMainThread(std::function<void(ChannelPanelController&)> step);

    // Shared state (main thread unless noted).
    QPointer<QWidget> qrPanel;
    QPointer<QLabel> qrPanelLabel;
    QPointer<QLabel> qrPanelImageView;
    bool qrShown = false;
    std::atomic<bool> linkedHandled{false}; // read by flow loops off the main thread

    // The flows, each in a class of its own.
    TelegramBinding& telegram() { return *telegram_; }
    LarkBinding& lark() { return *lark_; }
    WhatsAppBinding& whatsApp();

    // WhatsApp entries of the QR panel.
    void cancelQRPanel();
    bool isWhatsAppEnabled();
    WeixinBinding& weixin() { return *weixin_; }

    static constexpr const char* logTag = "ChannelPanel";

private:
    explicit ChannelPanelController(ChannelEnvironment environment);

    ChannelEnvironment env_;
    QPointer<QWidget> popover_;
    QElapsedTimer popoverDismissed_;
    QPointer<QObject> dashboard_;
    std::function<void()> reloadDashboard_;
    std::unique_ptr<TelegramBinding> telegram_;
    std::unique_ptr<LarkBinding> lark_;
    std::shared_ptr<WhatsAppBinding> whatsApp_; // made at first use: it needs this object's owner
    WhatsAppBindingHost makeWhatsAppHost();
    std::unique_ptr<WeixinBinding> weixin_;
};

} // namespace qv
