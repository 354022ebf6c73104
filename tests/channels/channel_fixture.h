#pragma once

#include "channels/ChannelPanelController.h"
#include "channels/ChannelPrompt.h"
#include "platform/Alerts.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace qvtest {

// A controller of the test's own under a temporary home: pauses run 100 times faster, alerts
// and prompts are answered from queues and recorded, events and gateway states recorded.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QString home() const { return home_->path(); }
    QString stateDir() const { return home_->path() + "/.vantorix-quorvane"; }
    void writeConfig(const nlohmann::json& config) const;
    nlohmann::json readConfig() const;

    // Creates the controller from `env` (call after changing env).
    qv::ChannelPanelController& controller();

    // A launchctl that only records its arguments, one call a line.
    void useRecordingLaunchctl();
    QStringList launchctlCalls() const;
    // The runtime stand-in's command line as the app runs it, the wrapper file present.
    void useRuntimeCLI();
    // The real launch-agent tool supervising the runtime stand-in's gateway on a free port
    // (with its test peers switched on); false when it does not come up.
    bool startGatewayAgent();
    int gatewayPort() const { return env.gatewayPort; }
    // POSTs JSON to the gateway's test-only peer routes; the reply's body.
    nlohmann::json postToGateway(const QString& path, const nlohmann::json& body) const;

    // Answers, in order, for the alerts and prompts to come; an alert without a queued
    // answer gets its first button, a prompt without one is cancelled.
    void answerAlert(int button);
    void answerPrompt(int button, QStringList values);
    // A prompt answer worked out when the prompt shows (the event loop keeps running).
    void answerPromptWith(std::function<qv::PromptAnswer(const qv::PromptSpec&)> answer);
    std::vector<qv::AlertSpec> alerts() const;
    std::vector<qv::PromptSpec> prompts() const;
    std::vector<std::pair<QString, qv::EventTracker::Params>> events() const;
    QStringList eventNames() const;
    std::vector<qv::GatewayStatus> statuses() const;

    // Spins the event loop until `done` or the time runs out.
    static bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
        return qvtest::waitUntil(done, timeoutMs);
    }

    qv::ChannelEnvironment env;

private:
    std::unique_ptr<TempHome> home_;
    std::shared_ptr<qv::ChannelPanelController> controller_;
    mutable std::mutex mutex_;
    std::deque<int> alertAnswers_;
    std::deque<std::function<qv::PromptAnswer(const qv::PromptSpec&)>> promptAnswers_;
    std::vector<qv::AlertSpec> alerts_;
    std::vector<qv::PromptSpec> prompts_;
    std::vector<std::pair<QString, qv::EventTracker::Params>> events_;
    std::vector<qv::GatewayStatus> statuses_;
    bool agentLoaded_ = false;
};

} // namespace qvtest
