#pragma once

#include <QImage>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace qv {

class ChannelPanelController;

// Binds a Weixin bot account by QR login against the Weixin bot service: the code is shown,
// the service is polled until the phone has scanned and confirmed, the account's token goes
// into an account file the runtime's plug-in reads, the channel is switched on and the gateway
// restarts.
class WeixinBinding {
public:
    explicit WeixinBinding(ChannelPanelController& controller) : c_(controller) {}

    struct QRCodePair {
        QString qrcode;
        QString imageContent;
    };

    void connectWeixin();
    // Blocking, off the main thread.
    void runWeixinQRFlow();
    std::optional<QRCodePair> fetchWeixinQRCode(const QString& root) const;
    nlohmann::json fetchWeixinQRStatus(const QString& root, const QString& code) const;
    void showWeixinQRPanel(const QImage& image);
    void showWeixinQRImage(const QImage& image);
    void weixinCancelQR();
    void onWeixinConfirmed(const QString& token, const QString& id, const QString& base);
    void writeWeixinAccount(const QString& id, const QString& token, const QString& base);
    void restartGatewayForWeixin();

    // The account id as a file name: "@" and "." become "-"; then only letters, digits, "-"
    // and "_", at most 128 of them, or nothing.
    static std::optional<QString> safeAccountId(const QString& id);
    // The service may name another root for the account; only https, or http to loopback.
    static bool isAcceptableBaseURL(const QString& url);

    static constexpr int maxRefreshes = 3;
    static constexpr double flowSeconds = 300;
    static constexpr double minSecondsBetweenStatusRequests = 1;

private:
    void fail(const QString& message, bool isTimeout = false);
    ChannelPanelController& c_;
};

} // namespace qv
