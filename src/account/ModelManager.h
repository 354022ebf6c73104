#pragma once

#include "platform/HttpClient.h"
#include "platform/Observable.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {

// The service's model ids ("AUTO" first), cached in the user defaults and refreshed
// hourly, the selected model, and the switch that rewrites the gateway configuration's
// model references, restarts the gateway silently and waits for it, posting each phase.
class ModelManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* cacheKey = "ai.quorvane.modelList";
    static constexpr const char* selectedKey = "ai.quorvane.selectedModel";
    static constexpr const char* cacheTimeKey = "ai.quorvane.modelListFetchedAt";
    static constexpr double refreshInterval = 3600;
    // The service offers a handful of models; a longer list is a broken answer.
    static constexpr qsizetype maxModelIds = 256;
    static constexpr const char* modelChanged = "ModelManager.modelChanged";
    static constexpr const char* modelSwitchProgress = "ModelManager.modelSwitchProgress";

    // What the manager reaches outside itself; tests give their own.
    struct Environment {
        std::function<QString()> apiBaseURL;
        std::function<std::optional<QString>()> apiKey;
        std::function<QString()> configPath;
        std::function<void()> restartGatewaySilently; // returns at once
        // Blocking, 2 s at most: whether the user's own gateway answers.
        std::function<bool()> probeGateway;
        // Blocking: why no gateway of the user's can answer (another user's process holds its
        // port), or empty.
        std::function<QString()> gatewayHeldReason;
        std::function<void(const QUrl&, const HttpClient::Headers&, double, HttpClient::Completion)>
            httpGet;
        static Environment production();
    };

    static ModelManager& shared();
    explicit ModelManager(Environment environment);
    ~ModelManager() override;

    Observable<QStringList> models{QStringList{"AUTO"}};
    Observable<QString> selectedModel{QStringLiteral("AUTO")};

    void refreshIfNeeded();
    void fetchModelList();
    void selectModel(const QString& modelId);

    // The list a reply body yields ("AUTO" first, each id once, unsafe ids left out), or
    // none when it is not a non-empty JSON array of at most maxModelIds strings (`why` then
    // says so when the count was the reason).
    static std::optional<QStringList> parseModelList(const QByteArray& body,
                                                     QString* why = nullptr);
    // The configuration text with every reference of the provider pointing at `reference`.
    static QString rewriteModelReferences(const QString& text, const QString& reference);
    // Blocking: rewrites the file; false when the switch cannot go on.
    bool applyModelToConfig(const QString& modelId);

private:
    void handleModelListResponse(const HttpReply& reply);
    void storeModelList(const QStringList& list);
    void drainSwitches();
    void applyModelWorker(const QString& modelId);
    void postSwitchProgress(const QString& phase, const QString& modelId);

    Environment env_;
    std::unique_ptr<QTimer> refreshTimer_;
    // Switches run one after another in the order they were asked for, so the last
    // selection is the one that ends up in the file.
    std::mutex switchMutex_;
    std::condition_variable switchIdle_;
    std::atomic<bool> closing_{false};
    std::deque<QString> pendingSwitches_;
    bool switchRunning_ = false;
};

} // namespace qv
