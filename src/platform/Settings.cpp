/*
 * Resolves the service's addresses from a JSON file and the environment, and keeps two random
 * tokens for the installation in a file of their own. The process-wide copies of both are built on
 * first use in function-local statics, so a later change to a file or variable goes unseen until
 * the next start. A file that cannot be read or written never stops the caller: it gets fallback
 * addresses, which may be empty, or freshly made tokens.
 */
#include "platform/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/JsonFields.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace qv {

namespace {

QString trimmedSlash(QString url) {
    // Removes every trailing slash, so "host/api//" becomes "host/api". Text made only of slashes
    // ends up empty, which also ends the loop.
    while (url.endsWith('/'))
        url.chop(1);
    return url;
}

// A variable that is set but empty counts as unset, so the environment can replace a value but not
// blank it.
QString envOr(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString newToken() {
    // QRandomGenerator::system() draws from the operating system's cryptographic source.
    QByteArray bytes(24, Qt::Uninitialized);
    // fillRange counts 32-bit words: 24 bytes are 6 words. The size must stay a multiple of 4, or
    // the last bytes would remain uninitialized. Hex doubles it to the 48 characters isWellFormed
    // demands, so the two change together.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

using Tokens = InstallationTokens::Values;

Tokens loadOrCreateTokens(const QString& path) {
    Tokens tokens;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        if (const auto json = JsonFields::parseObject(file.readAll(), "Settings", path)) {
            const JsonFields fields(*json, "Settings", path);
            tokens.main = fields.string("mainToken").value_or(QString());
            tokens.guard = fields.string("guardToken").value_or(QString());
        }
    }
    // A file that is missing or does not parse leaves both tokens empty, and empty fails this
    // check. Each token is then judged alone, so a damaged one is replaced while a good one
    // survives.
    const bool complete = InstallationTokens::isWellFormed(tokens.main) &&
                          InstallationTokens::isWellFormed(tokens.guard);
    if (complete)
        return tokens;
    if (!InstallationTokens::isWellFormed(tokens.main))
        tokens.main = newToken();
    if (!InstallationTokens::isWellFormed(tokens.guard))
        tokens.guard = newToken();
    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    const nlohmann::json out = {{"mainToken", tokens.main.toStdString()},
                                {"guardToken", tokens.guard.toStdString()}};
    // A failed write is only logged: the new tokens still serve this process, but the next start
    // will not find them in the file.
    if (!writeFileAtomically(path, QByteArray::fromStdString(out.dump(2)), kOwnerOnlyFileMode))
        logLine("Settings", "❌ cannot store the installation tokens in " + path);
    return tokens;
}

const Tokens& tokens() {
    // Initialization of a local static runs once even with several threads, so both getters draw
    // from the same pair.
    static const Tokens value = InstallationTokens::loadOrCreate(InstallationTokens::filePath());
    return value;
}

} // namespace

DeploymentSettings DeploymentSettings::load(const QString& deploymentJsonPath) {
    DeploymentSettings settings;
    QFile file(deploymentJsonPath);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine("Settings", "⚠️ cannot read the deployment settings " + deploymentJsonPath +
                                ": " + file.errorString());
    } else if (const auto json =
                   JsonFields::parseObject(file.readAll(), "Settings", deploymentJsonPath)) {
        const JsonFields fields(*json, "Settings", deploymentJsonPath);
        settings.apiBaseURL = fields.string("apiBaseURL").value_or(QString());
        settings.webBaseURL = fields.string("webBaseURL").value_or(QString());
        settings.versionURL = fields.string("versionURL").value_or(QString());
        settings.feishuAccountsURL = fields.string("feishuAccountsURL").value_or(QString());
        settings.larkAccountsURL = fields.string("larkAccountsURL").value_or(QString());
        settings.feishuOpenAPIURL = fields.string("feishuOpenAPIURL").value_or(QString());
        settings.weixinBotBaseURL = fields.string("weixinBotBaseURL").value_or(QString());
        settings.botFatherURL =
            fields.string("botFatherURL").value_or(QStringLiteral("https://t.me/BotFather"));
    }
    // The overrides run whether or not the file could be read, so the environment alone can supply
    // these addresses.
    settings.apiBaseURL = trimmedSlash(envOr("QUORVANE_API_BASE_URL", settings.apiBaseURL));
    settings.webBaseURL = trimmedSlash(envOr("QUORVANE_WEB_BASE_URL", settings.webBaseURL));
    // Unlike the base addresses around it, this one keeps any trailing slash.
    settings.versionURL = envOr("QUORVANE_VERSION_URL", settings.versionURL);
    settings.feishuAccountsURL =
        trimmedSlash(envOr("QUORVANE_FEISHU_ACCOUNTS_URL", settings.feishuAccountsURL));
    settings.larkAccountsURL =
        trimmedSlash(envOr("QUORVANE_LARK_ACCOUNTS_URL", settings.larkAccountsURL));
    settings.feishuOpenAPIURL =
        trimmedSlash(envOr("QUORVANE_FEISHU_OPEN_API_URL", settings.feishuOpenAPIURL));
    settings.weixinBotBaseURL =
        trimmedSlash(envOr("QUORVANE_WEIXIN_BOT_BASE_URL", settings.weixinBotBaseURL));
    // Covers what value_or above cannot: a file that was not read, or a field present but empty.
    if (settings.botFatherURL.isEmpty())
        settings.botFatherURL = QStringLiteral("https://t.me/BotFather");
    return settings;
}

const DeploymentSettings& DeploymentSettings::shared() {
    // The path even when the file is missing, so the log says where it was looked for.
    static const DeploymentSettings settings = load(Bundle::resourcesDir() + "/deployment.json");
    return settings;
}

InstallationTokens::Values InstallationTokens::loadOrCreate(const QString& path) {
    return loadOrCreateTokens(path);
}

QString InstallationTokens::mainToken() {
    return tokens().main;
}

QString InstallationTokens::guardToken() {
    return tokens().guard;
}

bool InstallationTokens::isWellFormed(const QString& token) {
    // The whole text: a pattern ending in '$' would also take a final line break.
    return token.size() == 48 && std::all_of(token.begin(), token.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString InstallationTokens::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/Quorvane/installation-tokens.json";
}

} // namespace qv
