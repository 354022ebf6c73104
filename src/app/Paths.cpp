#include "app/Paths.h"

#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/ToolPaths.h"

#include <QDesktopServices>
#include <QDir>
#include <QProcess>

namespace qv {

namespace {

// Values are fixed at first use for the life of the process.
#define QV_ONCE(expr)                                                                              \
    static const QString value = (expr);                                                           \
    return value

} // namespace

QString Paths::home() {
    QV_ONCE(QDir::homePath());
}
QString Paths::mainProfile() {
    return QStringLiteral("quorvane");
}
QString Paths::mainPlistLabel() {
    return QStringLiteral("ai.quorvane.gateway");
}
QString Paths::installDir() {
    QV_ONCE(home() + "/.vantorix-quorvane");
}
QString Paths::stateDir() {
    QV_ONCE(home() + "/.vantorix-" + mainProfile());
}
QString Paths::cliPath() {
    QV_ONCE(installDir() + "/bin/vantorix");
}
QString Paths::launchAgentPlistPath() {
    QV_ONCE(home() + "/Library/LaunchAgents/ai.quorvane.gateway.plist");
}
QUrl Paths::gatewayBaseURL() {
    static const QUrl url("http://127.0.0.1:" + QString::number(mainPort));
    return url;
}
QString Paths::loginCallbackURL() {
    QV_ONCE("http://127.0.0.1:" + QString::number(callbackPort) + "/auth/callback");
}
QString Paths::loginPageURL(const QString& webBase, const QString& callback) {
    // ":" and "/" keep the address readable; everything else that means something in a
    // query ("?" included: some servers refuse a second one) is escaped.
    const QByteArray encoded = QUrl::toPercentEncoding(callback, ":/");
    return webBase + "/login.html?callback=" + QString::fromLatin1(encoded);
}
QString Paths::webBaseURL() {
    QV_ONCE(DeploymentSettings::shared().webBaseURL);
}
QString Paths::apiBaseURL() {
    QV_ONCE(DeploymentSettings::shared().apiBaseURL);
}
QString Paths::providerBaseURL() {
    QV_ONCE(apiBaseURL() + "/v1");
}
QString Paths::versionURL() {
    QV_ONCE(DeploymentSettings::shared().versionURL);
}
QString Paths::mainToken() {
    QV_ONCE(InstallationTokens::mainToken());
}

QString Paths::runtimePackageDir() {
    QV_ONCE(installDir() + "/lib/node_modules/vantorix");
}
QString Paths::runtimeEntryPath() {
    QV_ONCE(runtimePackageDir() + "/vantorix.mjs");
}
QString Paths::versionStampPath() {
    QV_ONCE(installDir() + "/version");
}
QString Paths::privateNodePath() {
    QV_ONCE(installDir() + "/tools/node/bin/node");
}
QString Paths::logsDir() {
    QV_ONCE(stateDir() + "/logs");
}
QString Paths::gatewayLogPath() {
    QV_ONCE(stateDir() + "/logs/gateway.log");
}
QString Paths::gatewayConfigPath() {
    QV_ONCE(stateDir() + "/vantorix.json");
}
QString Paths::skillsDir() {
    QV_ONCE(stateDir() + "/skills");
}
QString Paths::extensionsDir() {
    QV_ONCE(stateDir() + "/extensions");
}
QString Paths::agentsDir() {
    QV_ONCE(stateDir() + "/agents");
}
QString Paths::errorBufferPath() {
    QV_ONCE(stateDir() + "/error-buffer.jsonl");
}
QString Paths::onboardingFlagPath() {
    QV_ONCE(stateDir() + "/workspace/onboarding_pending");
}
QString Paths::pendingDevicesPath() {
    QV_ONCE(stateDir() + "/devices/pending.json");
}
QString Paths::weixinAccountsDir() {
    QV_ONCE(stateDir() + "/weixin/accounts");
}
QString Paths::weixinAccountsIndexPath() {
    QV_ONCE(stateDir() + "/weixin/accounts.json");
}
QString Paths::whatsAppCredentialsDir() {
    QV_ONCE(home() + "/.vantorix-quorvane/credentials/whatsapp/default");
}

#undef QV_ONCE

void openWithDefaultBrowser(const QUrl& url) {
    dispatch::onMain([url] {
        // The desktop's URL handler honours BROWSER. Qt's own route ends in the same tool
        // where the platform has desktop services, and elsewhere prints the URL, which may
        // carry the account's key (the plan page).
        const QString opener = ToolPaths::path(Tool::XdgOpen);
        if (!opener.isEmpty() &&
            QProcess::startDetached(opener, {url.toString(QUrl::FullyEncoded)}))
            return;
        if (!QDesktopServices::openUrl(url))
            logLine("Paths", "无法打开浏览器");
    });
}

void openInSafari(const QUrl& url) {
    // No Safari on this system: the fallback of opening with the default browser applies.
    openWithDefaultBrowser(url);
}

} // namespace qv
