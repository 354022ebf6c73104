#pragma once

#include "channels/LarkRegistration.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QUrl>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qv {

class ChannelPanelController;

// Binds Feishu/Lark: a new bot made by a QR scan (a device-code registration polled until the
// user has confirmed on the phone, moving to the Lark service for a Lark tenant), or an
// existing bot's App ID and App Secret checked against the open API; then the channel's
// configuration through the runtime's command line, the gateway's restart and the final
// message. Runs on the controller's shared machinery; interface steps run on the main thread.
class LarkBinding {
public:
    explicit LarkBinding(ChannelPanelController& controller) : c_(controller) {}

    // Method choice and the QR path.
    void connectLark();
    void startLarkQRFlow();
    void larkBeginDeviceAuthorization(); // background
    // Blocking form post to the Feishu registration address; the reply when it is a JSON
    // object. Background only.
    std::optional<nlohmann::json> postLarkRegistration(const QByteArray& body);
    void showLarkQRAndPoll(const QString& verificationURI, int expiresIn, const QString& deviceCode,
                           int interval);
    void showLarkQRPanel(const QImage& image);
    void larkStartPolling(const QString& deviceCode, int interval, int expiresIn);
    void larkCancelQR();
    void showLarkQRExpired();
    void showLarkQRTimedOut();
    void onLarkAuthorized(const QString& clientId, const QString& clientSecret,
                          const std::optional<QString>& openId, bool isLark);

    // Existing bot and the configuration step.
    // `whyNotByScan`: what stopped the QR registration, said above the form; empty when the
    // user chose the form.
    void showLarkExistingBotForm(const QString& whyNotByScan = {});
    void verifyLarkBotCredentials(const QString& appId, const QString& appSecret); // background
    std::optional<QByteArray> postJSON(const QUrl& url, const nlohmann::json& object);
    std::optional<QByteArray> getWithBearer(const QUrl& url, const QString& token);
    void showLarkVerifyError(const QString& message);
    void onLarkBotVerified(const QString& botName, const QString& appId, const QString& appSecret);
    void writeLarkConfig(const std::optional<QString>& openId, const QString& appId,
                         const QString& appSecret, const QString& domain);
    void applyLarkConfigEntries(const std::vector<lark::ConfigEntry>& entries); // background
    void restartGatewayForLark();
    // The restart's success step (its time-out alert is the common restart's).
    void onLarkRestartFinished();

    // True while the polling task of this generation may go on: polling is active and no
    // newer QR display has started its own.
    bool larkPollIsCurrent(quint64 generation) const;
    bool larkPollActive() const;

    static constexpr int qrScale = 5;

private:
    // Ends the QR flow, then offers a new code or the existing-bot form.
    void offerLarkQRAgain(const QString& title, const QString& message);
    static void larkPollLoop(std::weak_ptr<ChannelPanelController> controller, quint64 generation,
                             lark::PollState poll, QString deviceCode, int expiresIn);
    void stopPolling();

    ChannelPanelController& c_;
    // Guards the two fields below and nothing else; the polling task reads them before each
    // sleep, before each poll and before acting on a reply.
    mutable std::mutex larkPollLock;
    bool larkPollActive_ = false;
    quint64 larkPollGeneration_ = 0;
};

} // namespace qv
