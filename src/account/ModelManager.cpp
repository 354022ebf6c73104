/*
 * Keeps the list of model ids and the selected model, and carries a selection through to the
 * gateway's configuration file. A fetched reply is parsed and then, on the main thread, stored in
 * the observable and the user defaults; a failed fetch leaves both as they were. A selection is
 * stored and announced at once, then queued for a single worker that rewrites the file, restarts
 * the gateway and probes it until it answers or time runs out. The mutex guards the queue and the
 * running flag.
 */
#include "account/ModelManager.h"

#include "account/AuthManager.h"
#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "runtime/GatewayManager.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

constexpr const char* kTag = "ModelManager";
constexpr double kListTimeoutSeconds = 10;
constexpr double kReadyWaitSeconds = 20;
constexpr double kProbePauseSeconds = 1.5;

// Linear: a list of any length costs one pass.
QStringList uniquedPreservingOrder(const QStringList& ids) {
    QStringList out;
    QSet<QString> seen;
    seen.reserve(ids.size());
    for (const QString& id : ids) {
        if (!seen.contains(id)) {
            seen.insert(id);
            out << id;
        }
    }
    return out;
}

// Ids in the cache were checked when fetched; an older or edited cache is checked again.
QStringList safeIds(const QStringList& ids) {
    QStringList out;
    qsizetype dropped = 0;
    for (const QString& id : ids) {
        if (isSafeModelId(id))
            out << id;
        else
            ++dropped;
    }
    if (dropped > 0)
        logLine(kTag, "忽略不合规的模型 id: " + QString::number(dropped));
    return out;
}

double nowSeconds() {
    return static_cast<double>(Clock::shared().now().toMSecsSinceEpoch()) / 1000.0;
}

} // namespace

ModelManager::Environment ModelManager::Environment::production() {
    Environment env;
    env.apiBaseURL = [] { return Paths::apiBaseURL(); };
    env.apiKey = [] { return AuthManager::shared().apiKey.get(); };
    env.configPath = [] { return Paths::gatewayConfigPath(); };
    env.restartGatewaySilently = [] { GatewayManager::shared().restartGateway(true); };
    env.probeGateway = &GatewayManager::checkStatus;
    env.gatewayHeldReason = &GatewayManager::mainPortHeldReason;
    env.httpGet = &HttpClient::get;
    return env;
}

ModelManager& ModelManager::shared() {
    // Created on first use and never deleted, so the destructor's wait for a running switch does
    // not take place at exit.
    static ModelManager* const manager = new ModelManager(Environment::production());
    return *manager;
}

ModelManager::ModelManager(Environment environment) : env_(std::move(environment)) {
    auto& defaults = UserDefaults::standard();
    const QStringList stored = defaults.value(cacheKey).toStringList();
    // A list no service would offer (an earlier version stored whatever came) is not shown;
    // the refresh below replaces it.
    const QStringList cached = stored.size() <= maxModelIds ? safeIds(stored) : QStringList();
    if (stored.size() > maxModelIds)
        logLine(kTag, "缓存的模型列表超过 " + QString::number(maxModelIds) + " 项，不使用");
    // With nothing usable cached, the list stays at its initial single AUTO, which makes
    // refreshIfNeeded fetch whatever the cache's age.
    if (!cached.isEmpty())
        models.set(cached);
    selectedModel.set(defaults.string(selectedKey).value_or(QStringLiteral("AUTO")));
    refreshIfNeeded();
    refreshTimer_ = std::make_unique<QTimer>();
    refreshTimer_->setInterval(Clock::shared().timerMilliseconds(refreshInterval));
    QObject::connect(refreshTimer_.get(), &QTimer::timeout, this, [this] { fetchModelList(); });
    refreshTimer_->start();
}

ModelManager::~ModelManager() {
    // The worker's probe loop reads this flag without the mutex and stops before its next pass.
    // Dropping the queue leaves at most the switch in progress, and that one has to be waited for
    // because the worker uses this object through a plain pointer.
    closing_ = true;
    std::unique_lock lock(switchMutex_);
    pendingSwitches_.clear();
    switchIdle_.wait(lock, [this] { return !switchRunning_; });
}

void ModelManager::refreshIfNeeded() {
    const double fetchedAt = UserDefaults::standard().doubleValue(cacheTimeKey);
    const double age = nowSeconds() - fetchedAt;
    // A cache 3599 seconds old with two or more entries is kept; at 3600 seconds, or with AUTO
    // alone, a new list is fetched.
    if (age >= refreshInterval || models.get().size() <= 1)
        fetchModelList();
}

void ModelManager::fetchModelList() {
    const QUrl url(env_.apiBaseURL() + "/v1/model-ids");
    // An empty base URL leaves the relative path /v1/model-ids, which QUrl accepts as valid; the
    // scheme test is what stops it.
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    HttpClient::Headers headers;
    const std::optional<QString> key = env_.apiKey();
    if (key && !key->isEmpty() && AuthManager::isAcceptableKey(*key))
        headers.append({"Authorization", "Bearer " + key->toUtf8()});
    QPointer<ModelManager> self(this);
    env_.httpGet(url, headers, kListTimeoutSeconds, [self](const HttpReply& reply) {
        if (self)
            self->handleModelListResponse(reply);
    });
}

std::optional<QStringList> ModelManager::parseModelList(const QByteArray& body, QString* why) {
    const auto document = nlohmann::json::parse(body.constData(), body.constData() + body.size(),
                                                nullptr, /*allow_exceptions=*/false);
    // Malformed JSON comes back as a discarded value, not an exception. An empty array counts as a
    // failure too, so it cannot replace a cached list by AUTO alone.
    if (document.is_discarded() || !document.is_array() || document.empty())
        return std::nullopt;
    if (document.size() > static_cast<std::size_t>(maxModelIds)) {
        if (why)
            *why = QString::number(document.size()) + " model ids, more than " +
                   QString::number(maxModelIds);
        return std::nullopt;
    }
    // AUTO goes in ahead of the service's ids, and a later one is dropped as a repeat: a reply of
    // m1, AUTO, m1 gives AUTO, m1 when both ids pass the check.
    QStringList ids{"AUTO"};
    for (const auto& element : document) {
        if (!element.is_string())
            return std::nullopt;
        ids << QString::fromStdString(element.get<std::string>());
    }
    return uniquedPreservingOrder(safeIds(ids));
}

void ModelManager::handleModelListResponse(const HttpReply& reply) {
    std::optional<QStringList> list;
    QString why = reply.errorText;
    if (reply.transportOk && reply.body)
        list = parseModelList(*reply.body, &why);
    if (!list) {
        logLine(kTag, "拉取模型列表失败，继续使用缓存: " +
                          (why.isEmpty() ? QStringLiteral("unknown") : why));
        return;
    }
    QPointer<ModelManager> self(this);
    dispatch::onMain([self, list = *list] {
        if (self)
            self->storeModelList(list);
    });
}

void ModelManager::storeModelList(const QStringList& list) {
    models.set(list);
    auto& defaults = UserDefaults::standard();
    defaults.set(cacheKey, list);
    defaults.set(cacheTimeKey, nowSeconds());
    defaults.synchronize();
    QStringList quoted;
    for (const QString& id : list)
        quoted << "\"" + id + "\"";
    logLine(kTag, "模型列表已更新: [" + quoted.join(", ") + "]");
}

void ModelManager::selectModel(const QString& modelId) {
    selectedModel.set(modelId);
    UserDefaults::standard().set(selectedKey, modelId);
    UserDefaults::standard().synchronize();
    NotificationCenter::shared().post(modelChanged, modelId);
    logLine(kTag, "已切换到模型: " + modelId);
    // Posted even while an earlier switch is still running, so the phases of two switches can
    // interleave; the model entry tells them apart.
    postSwitchProgress("writing", modelId);
    {
        // The push and the test of the running flag share one lock with the worker's decision to
        // stop. An id is therefore either seen by the running worker or starts a new one.
        const std::lock_guard lock(switchMutex_);
        pendingSwitches_.push_back(modelId);
        if (switchRunning_)
            return;
        switchRunning_ = true;
    }
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [this] { drainSwitches(); });
}

void ModelManager::drainSwitches() {
    for (;;) {
        QString next;
        {
            // The flag is cleared and the destructor woken with the lock held, so the destructor
            // cannot get past its wait and destroy the condition variable before notify_all has
            // returned.
            const std::lock_guard lock(switchMutex_);
            if (pendingSwitches_.empty() || closing_) {
                switchRunning_ = false;
                switchIdle_.notify_all();
                return;
            }
            next = pendingSwitches_.front();
            pendingSwitches_.pop_front();
        }
        applyModelWorker(next);
    }
}

void ModelManager::applyModelWorker(const QString& modelId) {
    if (!applyModelToConfig(modelId)) {
        postSwitchProgress("error", modelId);
        return;
    }
    // Also reached when the file needed no change, so choosing the model already configured still
    // restarts the gateway.
    postSwitchProgress("restarting", modelId);
    if (env_.restartGatewaySilently)
        env_.restartGatewaySilently();
    // A pass that begins just before the deadline still sleeps and probes.
    QElapsedTimer elapsed;
    elapsed.start();
    // If this is 20000 ms and each probe takes its full 2 s, a pass lasts 3.5 s: the sixth starts
    // at 17.5 s, and the loop gives up at about 21 s.
    const qint64 deadline = Clock::shared().timerMilliseconds(kReadyWaitSeconds);
    bool ready = false;
    while (elapsed.elapsed() < deadline && !closing_) {
        // The restart call returns at once, so the pause comes first; an immediate probe might be
        // answered by the gateway that is about to go down.
        Clock::shared().sleep(kProbePauseSeconds);
        if (env_.probeGateway && env_.probeGateway()) {
            ready = true;
            break;
        }
    }
    if (!ready) {
        const QString held = env_.gatewayHeldReason ? env_.gatewayHeldReason() : QString();
        logLine(kTag, held.isEmpty() ? QStringLiteral("❌ 模型切换后 gateway 未响应")
                                     : "❌ 模型切换后 gateway 未能启动：" + held);
    }
    postSwitchProgress(ready ? "done" : "timeout", modelId);
}

void ModelManager::postSwitchProgress(const QString& phase, const QString& modelId) {
    NotificationCenter::shared().post(modelSwitchProgress, {},
                                      {{"phase", phase}, {"model", modelId}});
}

// Works on the text, not on parsed JSON, so the rest of the file keeps its layout. The first
// pattern finds references whose slash is escaped with a backslash, as JSON allows, the second
// those with a bare slash; both become the same reference.
QString ModelManager::rewriteModelReferences(const QString& text, const QString& reference) {
    // ":" belongs to the run: ids may hold it, and a rewrite that stopped there would leave
    // the rest of the old id behind.
    static const QRegularExpression escaped(
        QStringLiteral(R"(custom-api-quorvane-ai\\/[a-zA-Z0-9_.:\-]+)"));
    static const QRegularExpression plain(
        QStringLiteral(R"(custom-api-quorvane-ai/[a-zA-Z0-9_.:\-]+)"));
    QString out = text;
    // Literal insertion: a replacement string in QString::replace would read "\\1" etc.
    for (const QRegularExpression* pattern : {&escaped, &plain}) {
        QString next;
        qsizetype last = 0;
        auto it = pattern->globalMatch(out);
        while (it.hasNext()) {
            const auto match = it.next();
            next += QStringView(out).mid(last, match.capturedStart() - last);
            next += reference;
            last = match.capturedEnd();
        }
        next += QStringView(out).mid(last);
        out = next;
    }
    return out;
}

bool ModelManager::applyModelToConfig(const QString& modelId) {
    // The reference goes into the JSON text without escaping, so the id has to be checked before
    // anything is written.
    if (!isSafeModelId(modelId)) {
        logLine(kTag, "模型 id 不合规，不写入 vantorix.json");
        return false;
    }
    const QString path = env_.configPath();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logLine(kTag, "无法读取 vantorix.json");
        return false;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    // Going on after a decoding error would write replacement characters back over the user's
    // bytes.
    if (decoder.hasError()) {
        logLine(kTag, "无法读取 vantorix.json");
        return false;
    }
    const QString reference = modelReference(modelId);
    const QString rewritten = rewriteModelReferences(text, reference);
    // Equal text means that no reference was found or that all of them already name this model.
    // Both count as success, so the worker goes on to the restart.
    if (rewritten == text) {
        logLine(kTag,
                QStringLiteral("vantorix.json 中未找到 ") + kProviderId + "/ 模型引用，跳过写入");
        return true;
    }
    if (!writeFileAtomically(path, rewritten.toUtf8(), kOwnerOnlyFileMode)) {
        logLine(kTag, "写入 vantorix.json 失败: " + QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    logLine(kTag, "vantorix.json 模型已更新为: " + reference);
    return true;
}

} // namespace qv
