#pragma once

#include <QString>

namespace qv {

// Where the service lives: Contents/Resources/deployment.json, overridden per value by
// QUORVANE_API_BASE_URL, QUORVANE_WEB_BASE_URL, QUORVANE_VERSION_URL and
// QUORVANE_WEIXIN_BOT_BASE_URL.
struct DeploymentSettings {
    QString apiBaseURL;
    QString webBaseURL;
    QString versionURL;
    // The Feishu/Lark app registration (Feishu and Lark accounts services) and the Feishu
    // open API; QUORVANE_FEISHU_ACCOUNTS_URL, QUORVANE_LARK_ACCOUNTS_URL and
    // QUORVANE_FEISHU_OPEN_API_URL override them.
    QString feishuAccountsURL;
    QString larkAccountsURL;
    QString feishuOpenAPIURL;
    QString weixinBotBaseURL; // the Weixin bot service's root
    QString botFatherURL;     // Telegram's page of the bot that makes bots

    static const DeploymentSettings& shared();
    static DeploymentSettings load(const QString& deploymentJsonPath);
};

// Secrets of this installation, created at first use from a cryptographic source and kept
// in a file only the owner can read. Never logged.
class InstallationTokens {
public:
    struct Values {
        QString main;
        QString guard;
    };

    static QString mainToken();
    static QString guardToken();
    // 48 lowercase hex digits.
    static bool isWellFormed(const QString& token);
    static QString filePath();
    // Reads the tokens kept at `path`, creating the file or replacing a token that is missing
    // or malformed. The process-wide tokens come from this, once, with `filePath()`.
    static Values loadOrCreate(const QString& path);
};

} // namespace qv
