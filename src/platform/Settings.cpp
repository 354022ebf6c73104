#include "platform/Settings.h"

#include "platform/AtomicFile.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace qv {

namespace {

QString trimmedSlash(QString url) {
    while (url.endsWith('/'))
        url.chop(1);
    return url;
}

QString envOr(const char* name, const QString& fallback) {
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString newToken() {
    // QRandomGenerator::system() draws from the operating system's cryptographic source.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()),
                                          bytes.size() / 4);
    return QString::fromLatin1(bytes.toHex());
}

struct Tokens {
    QString main;
    QString guard;
};

Tokens loadOrCreateTokens() {
    const QString path = InstallationTokens::filePath();
    Tokens tokens;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const auto json = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (json.is_object()) {
            tokens.main = QString::fromStdString(json.value("mainToken", ""));
            tokens.guard = QString::fromStdString(json.value("guardToken", ""));
        }
    }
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
    if (!writeFileAtomically(path, QByteArray::fromStdString(out.dump(2)), kOwnerOnlyFileMode))
        logLine("Settings", "❌ cannot store the installation tokens in " + path);
    return tokens;
}

const Tokens& tokens() {
    static const Tokens value = loadOrCreateTokens();
    return value;
}

} // namespace

DeploymentSettings DeploymentSettings::load(const QString& deploymentJsonPath) {
    DeploymentSettings settings;
    QFile file(deploymentJsonPath);
    if (file.open(QIODevice::ReadOnly)) {
        const auto json = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (json.is_object()) {
            settings.apiBaseURL = QString::fromStdString(json.value("apiBaseURL", ""));
            settings.webBaseURL = QString::fromStdString(json.value("webBaseURL", ""));
            settings.versionURL = QString::fromStdString(json.value("versionURL", ""));
        }
    }
    settings.apiBaseURL = trimmedSlash(envOr("QUORVANE_API_BASE_URL", settings.apiBaseURL));
    settings.webBaseURL = trimmedSlash(envOr("QUORVANE_WEB_BASE_URL", settings.webBaseURL));
    settings.versionURL = envOr("QUORVANE_VERSION_URL", settings.versionURL);
    return settings;
}

const DeploymentSettings& DeploymentSettings::shared() {
    static const DeploymentSettings settings = load(Bundle::resourcePath("deployment.json"));
    return settings;
}

QString InstallationTokens::mainToken() {
    return tokens().main;
}

QString InstallationTokens::guardToken() {
    return tokens().guard;
}

bool InstallationTokens::isWellFormed(const QString& token) {
    static const QRegularExpression re("^[0-9a-f]{48}$");
    return re.match(token).hasMatch();
}

QString InstallationTokens::filePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/Quorvane/installation-tokens.json";
}

} // namespace qv
