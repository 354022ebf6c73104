#pragma once

#include "channels/WhatsAppBinding.h"
#include "support/wait_until.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace qvtest {

// The runtime stand-in as the main gateway of a private home: profile "quorvane", its
// standard output in the state folder's logs/gateway.log as its launch agent writes it,
// the test phone switched on. "unload" and "load" of the binding stop and start it.
class WhatsAppGateway {
public:
    WhatsAppGateway();
    ~WhatsAppGateway();

    bool start();
    void stop();
    bool running() const;
    int port() const { return port_; }
    QString token() const;
    QString home() const { return home_.path(); }
    QString stateDir() const;
    QString configPath() const { return stateDir() + "/vantorix.json"; }
    QString logPath() const { return stateDir() + "/logs/gateway.log"; }
    QString credentialsDir() const { return stateDir() + "/credentials/whatsapp/default"; }
    void writeConfig(const nlohmann::json& config) const;
    nlohmann::json config() const;

    // The runtime's command line on this home; (exit status 0, merged output).
    std::pair<bool, QString> runCLI(const QStringList& arguments,
                                    const QByteArray& standardInput = {}) const;
    // A POST to the test phone's switch ("scan", "refuse", "expire", "provider"); the
    // HTTP status, 0 when there was no answer.
    int phone(const QString& what, const nlohmann::json& body = nlohmann::json::object()) const;

private:
    QTemporaryDir home_;
    int port_;
    std::unique_ptr<QProcess> process_;
};

// The binding's host: the panel and alerts recorded, the runtime stand-in behind the
// command line, the launch agent and the probes.
class RecordingHost {
public:
    explicit RecordingHost(WhatsAppGateway& gateway);
    qv::WhatsAppBindingHost host();

    // Main thread only.
    QStringList ui;
    QStringList events;
    QImage lastQR;
    std::pair<int, QString> phoneAnswer{1, QString()};
    // Runs on the main thread when the QR panel is shown.
    std::function<void()> whenQRShown;

    // Any thread.
    QStringList launchctlCalls() const;
    std::function<void(const QStringList&)> beforeLaunchctl;
    int countUi(const QString& prefix) const;

private:
    WhatsAppGateway& gateway_;
    mutable std::mutex mutex_;
    QStringList launchctl_;
};

} // namespace qvtest
