#pragma once

#include <QString>

namespace qv {

class ChannelPanelController;

// Binds a Telegram bot: the bot token goes into the gateway's configuration, the gateway
// restarts, the user messages the bot and types the pairing code it answered with, and the
// runtime approves that pairing. Runs on the controller's shared machinery; every step that
// shows something runs on the main thread.
class TelegramBinding {
public:
    explicit TelegramBinding(ChannelPanelController& controller) : c_(controller) {}

    void connectTelegram();
    void openBotFather();
    void submitTelegramToken(const QString& token);
    void restartGatewayForTelegram();
    void askTelegramFirstMessage();
    void promptTelegramApproveCode();
    void submitTelegramApproveCode(const QString& code);
    void onTelegramApproveResult(bool success, const QString& output);
    void onTelegramLinked();

    // Bot tokens are "<digits>:<letters, digits, '_' and '-'>"; approve codes digits, a
    // hyphen and letters. Neither shape can start an option.
    static bool isBotTokenShape(const QString& token);
    static bool isApproveCodeShape(const QString& code);
    // Only spaces and tabs: a line break the user pasted stays and fails the shape check.
    static QString trimmedInput(const QString& text);

private:
    void askForToken();
    ChannelPanelController& c_;
};

} // namespace qv
