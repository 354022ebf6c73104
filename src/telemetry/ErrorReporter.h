#pragma once

#include "platform/HttpClient.h"
#include "platform/Redactor.h"
#include "telemetry/GatewayLogClassifier.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace qv {

// One reported error, as it is buffered and uploaded.
struct ErrorEvent {
    QString event_id;
    QString level;
    QString source;
    QString type;
    QString message;
    std::optional<QString> stack;
    std::optional<nlohmann::json> context; // an object; each value a boolean, number or text
    QString occurred_at;

    nlohmann::json toJson() const;
    // Nothing when one of the six text members is missing or not text.
    static std::optional<ErrorEvent> fromJson(const nlohmann::json& json);
};

// Collects errors from the gateway's log and from crashes of the application, strips
// secrets and personal data, suppresses repeats, buffers the events in a file and uploads
// them in batches. Never shows anything; its only log lines are the upload results.
//
// Reports wait in memory until the buffer file is next written (by flush, a take or an
// append), so a watchdog cycle that reports thousands of lines writes the file once.
class ErrorReporter : public std::enable_shared_from_this<ErrorReporter> {
public:
    enum class Level { fatal, error, warn };
    enum class Source { app, gateway, plugin };
    using Context = std::map<QString, QVariant>; // booleans, integers, doubles or texts

    static constexpr int maxBufferLines = 200;
    static constexpr int maxBatchSize = 10;
    static constexpr double memDedupeSeconds = 60;
    // Repeats are remembered for this many distinct reports at most; the oldest go first.
    static constexpr std::size_t maxDedupeEntries = 1000;
    static constexpr double uploadTimeoutSeconds = 10;

    struct Options {
        QString bufferPath;
        QString reportEndpoint;
        std::function<std::optional<QString>()> apiKey;
        std::function<QDateTime()> now;
        Redactor::SecretsProvider secrets;
        // Starts an upload off the caller's thread.
        std::function<void(std::function<void()>)> runUpload;
        // Where crash records of this process go, to be reported by the next start.
        QString crashFilePath;
        std::size_t dedupeCapacity = maxDedupeEntries;
    };

    static ErrorReporter& shared();
    static std::shared_ptr<ErrorReporter> create(Options options);

    const QString reportEndpoint;
    const QString sessionId;
    QString deviceId();

    void report(Level level, Source source, const QString& type, const QString& message,
                const std::optional<QString>& stack = std::nullopt,
                const std::optional<Context>& context = std::nullopt);
    // `cut` says whether the line is a piece of a longer one (see GatewayLogClassifier).
    void classifyGatewayLogLine(const QString& line, Redactor::Cut cut = {});
    // How far classifyGatewayLog went: the bytes of the text it went through and the lines
    // it classified.
    struct Classified {
        qsizetype bytes = 0;
        qsizetype lines = 0;
    };
    // The lines of UTF-8 log text, in order, as classifyGatewayLogLine would take them; once
    // `maxLines` lines that may match a rule are done, it stops before the next one. `cut`
    // says whether the text begins or ends inside a line: its first or last line is a piece.
    Classified classifyGatewayLog(QByteArrayView utf8Text,
                                  qsizetype maxLines = GatewayLogClassifier::anyNumber,
                                  Redactor::Cut cut = {});
    // Writes the reports waiting in memory into the buffer file (nothing when none wait).
    void saveReports();
    void handleUncaughtException(const QString& name, const std::optional<QString>& reason,
                                 const QStringList& callStackSymbols);
    void flush();
    bool appendToBuffer(const ErrorEvent& event);
    std::vector<ErrorEvent> takeBatch(int max);
    void upload(std::vector<ErrorEvent> events, const QString& apiKey);
    void handleUploadResult(const std::vector<ErrorEvent>& events, const HttpResponse& response);
    std::optional<QString> redact(const std::optional<QString>& text) const;

    // Crashes: std::terminate and the fatal signals write a record to the crash file, which
    // is opened here, before anything can go wrong; the next start reports what it holds.
    void installCrashHandlers();
    void collectCrashReports();

    static QString wireText(Level level);
    static QString wireText(Source source);

    explicit ErrorReporter(Options options);

private:
    // A report admitted but not yet in the buffer file; its event is built when it is written.
    struct PendingReport {
        Level level;
        Source source;
        QString type;
        QString message;
        std::optional<QString> stack;
        std::optional<Context> context;
        QDateTime occurredAt;
    };
    // A de-duplication key and when it was last accepted.
    struct Seen {
        QString key;
        qint64 acceptedAtMs;
    };

    bool admit(const QString& type, const QString& message, const QDateTime& now);
    ErrorEvent buildEvent(const PendingReport& report) const;
    // The waiting reports, taken out of memory and encoded as buffer lines (oldest first).
    QStringList takePendingLines();
    // One read-modify-write of the buffer file under `lock`: the waiting reports and `added`
    // go at its end, the newest 200 lines stay, and the first `take` of them leave. Writes
    // nothing when nothing changes.
    struct BufferUpdate {
        QStringList taken;
        bool written = false;
    };
    BufferUpdate updateBuffer(const QStringList& added, int take);
    // False when the crash could not be buffered.
    bool recordCrash(const QString& name, const std::optional<QString>& reason,
                     const QStringList& callStackSymbols);
    bool rewriteBuffer(const QStringList& lines);
    QStringList readBufferLines() const;

    Options options_;
    Redactor redactor_;
    std::mutex lock;
    // Keys by hash, each pointing at its place in `seenOrder_`, which runs from the least
    // recently accepted key to the most recent: a report costs the same however many keys
    // are known, and the one to forget is always at the front.
    QHash<QString, std::list<Seen>::iterator> memDedupeCache;
    std::list<Seen> seenOrder_;
    // At most the buffer's 200: older ones would only be pushed out of the file.
    std::deque<PendingReport> pending_;
    std::once_flag deviceIdOnce_;
    QString deviceId_;
};

} // namespace qv
