#pragma once

#include <QString>
#include <QUrl>

namespace qv {

// Process-wide names of the private gateway installation, the ports, the service endpoints
// and the main gateway token, so every component composes the same paths and addresses.
// Each value is computed once, at its first use.
class Paths {
public:
    static constexpr int mainPort = 8789;
    static constexpr int guardPort = 8799;
    static constexpr quint16 callbackPort = 8790;

    static QString home();
    static QString mainProfile();    // "quorvane"
    static QString mainPlistLabel(); // "ai.quorvane.gateway"
    static QString installDir();
    static QString stateDir();
    static QString cliPath();
    static QString launchAgentPlistPath();
    static QUrl gatewayBaseURL();
    static QString loginCallbackURL();
    static QString webBaseURL();
    static QString apiBaseURL();
    static QString providerBaseURL();
    static QString versionURL();
    static QString mainToken();

    static QString runtimePackageDir();
    static QString runtimeEntryPath();
    static QString versionStampPath();
    static QString privateNodePath();
    static QString logsDir();
    static QString gatewayLogPath();
    static QString gatewayConfigPath();
    static QString skillsDir();
    static QString extensionsDir();
    static QString agentsDir();
    static QString errorBufferPath();
    static QString onboardingFlagPath();
    static QString pendingDevicesPath();
    static QString weixinAccountsDir();
    static QString weixinAccountsIndexPath();
    static QString whatsAppCredentialsDir();

    // The service's login page sending the browser back to `callback` (which has a query of
    // its own): the callback is one query value, so "&", "=", "+" and "#" are escaped.
    static QString loginPageURL(const QString& webBase, const QString& callback);
};

// Opens a web page, preferably in Safari; there is none on this system, so the default
// browser takes it. Returns at once.
void openInSafari(const QUrl& url);
// Opens the URL with the desktop's default handler.
void openWithDefaultBrowser(const QUrl& url);

} // namespace qv
