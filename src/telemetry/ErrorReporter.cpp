/*
 * Collects errors, suppresses repeats and carries them through a buffer file to an upload. A
 * report waits in pending_ until updateBuffer merges it, redacted and encoded, into the file as
 * one line of JSON; flush then takes the oldest events out and posts them, and a failed upload
 * puts its events back at the end. Crashes skip pending_ and go straight to the file. `lock`
 * guards the repeat cache, pending_ and the read-modify-write of the file. It is not recursive, so
 * methods that take it must be called without it.
 */
#include "telemetry/ErrorReporter.h"

#include "account/AuthManager.h"
#include "app/Paths.h"
#include "platform/AtomicFile.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"
#include "telemetry/CrashRecorder.h"
#include "telemetry/MachineIdentity.h"
#include "telemetry/TelemetrySecrets.h"

#include <QFile>
#include <QUuid>

namespace qv {

namespace {

constexpr const char* kTag = "ErrorReporter";

QString newUUID() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Integers of the listed widths become one signed 64-bit number and other types fall back to their
// text, so the result is of a kind that decodedContextValue keeps when the buffered line is read
// back.
nlohmann::json contextValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return value.toDouble();
    default:
        return utf8(value.toString());
    }
}

// A context value read back: a boolean, an integer, a double or text; anything else is
// empty text.
nlohmann::json decodedContextValue(const nlohmann::json& value) {
    if (value.is_boolean() || value.is_number() || value.is_string())
        return value;
    return "";
}

std::optional<QString> textMember(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString defaultCrashFilePath() {
    // The application's own state folder ($XDG_STATE_HOME), beside its log file.
    QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
    // An unset variable reads as empty text and fails this test just as a relative path does; both
    // lead to the folder under the home directory.
    if (!stateHome.startsWith('/'))
        stateHome = Paths::home() + "/.local/state";
    return stateHome + "/Quorvane/crash-report";
}

} // namespace

// Absent stack and context are left out rather than written as null, and fromJson reads a missing
// member as absent, so an event survives the trip through the buffer file.
nlohmann::json ErrorEvent::toJson() const {
    nlohmann::json json = {
        {"event_id", utf8(event_id)}, {"level", utf8(level)},
        {"source", utf8(source)},     {"type", utf8(type)},
        {"message", utf8(message)},   {"occurred_at", utf8(occurred_at)},
    };
    if (stack)
        json["stack"] = utf8(*stack);
    if (context)
        json["context"] = *context;
    return json;
}

std::optional<ErrorEvent> ErrorEvent::fromJson(const nlohmann::json& json) {
    // A line that failed to parse arrives from takeBatch as a discarded value, which is not an
    // object, so it ends here as well.
    if (!json.is_object())
        return std::nullopt;
    ErrorEvent event;
    const std::pair<const char*, QString*> required[] = {
        {"event_id", &event.event_id}, {"level", &event.level},
        {"source", &event.source},     {"type", &event.type},
        {"message", &event.message},   {"occurred_at", &event.occurred_at},
    };
    for (const auto& [key, field] : required) {
        const std::optional<QString> value = textMember(json, key);
        if (!value)
            return std::nullopt;
        *field = *value;
    }
    // Unlike the six members above, the stack may be missing or of the wrong type without costing
    // the event.
    event.stack = textMember(json, "stack");
    if (const auto it = json.find("context"); it != json.end() && it->is_object()) {
        nlohmann::json context = nlohmann::json::object();
        for (const auto& [key, value] : it->items())
            context[key] = decodedContextValue(value);
        event.context = std::move(context);
    }
    return event;
}

QString ErrorReporter::wireText(Level level) {
    switch (level) {
    case Level::fatal:
        return "fatal";
    case Level::error:
        return "error";
    case Level::warn:
        return "warn";
    }
    // Reached only by a value outside the enumeration, since the switch covers its three members.
    return "error";
}

QString ErrorReporter::wireText(Source source) {
    switch (source) {
    case Source::app:
        return "app";
    case Source::gateway:
        return "gateway";
    case Source::plugin:
        return "plugin";
    }
    return "app";
}

ErrorReporter& ErrorReporter::shared() {
    // Never destroyed: the watchdog thread may still report while the process exits.
    static const auto* const instance = new std::shared_ptr<ErrorReporter>([] {
        Options o;
        o.bufferPath = Paths::errorBufferPath();
        o.reportEndpoint = Paths::apiBaseURL() + "/v1/error-report";
        // Called anew by each flush, so a changed key is used from the next flush on.
        o.apiKey = [] { return AuthManager::shared().apiKey.get(); };
        o.secrets = telemetrySecrets;
        o.crashFilePath = defaultCrashFilePath();
        return create(std::move(o));
    }());
    return **instance;
}

// The reporter has to be owned by a shared_ptr: upload relies on weak_from_this, which yields an
// empty pointer for an object created otherwise, and upload results would then be dropped.
std::shared_ptr<ErrorReporter> ErrorReporter::create(Options options) {
    return std::make_shared<ErrorReporter>(std::move(options));
}

// Depends on the order in which the members are declared: reportEndpoint is copied before options
// is moved from, and redactor_ reads options_ after it has been filled.
ErrorReporter::ErrorReporter(Options options)
    : reportEndpoint(options.reportEndpoint), sessionId(newUUID()), options_(std::move(options)),
      redactor_(options_.secrets) {
    if (!options_.now)
        options_.now = [] { return QDateTime::currentDateTimeUtc(); };
    if (!options_.runUpload)
        options_.runUpload = [](std::function<void()> work) {
            dispatch::onGlobal(dispatch::Qos::Utility, std::move(work));
        };
}

// The identifier is read once, on first use, and concurrent first callers wait for that one
// reading.
QString ErrorReporter::deviceId() {
    std::call_once(deviceIdOnce_, [this] { deviceId_ = MachineIdentity::readPlatformUUID(); });
    return deviceId_;
}

std::optional<QString> ErrorReporter::redact(const std::optional<QString>& text) const {
    return redactor_.redact(text);
}

// Decides whether a report counts as new, and remembers it if so. A rejected repeat does not renew
// the window: an error repeated every 10 s passes at 0 s, is dropped from 10 s to 50 s and passes
// again at 60 s, when the difference of 60000 ms is no longer below windowMs.
bool ErrorReporter::admit(const QString& type, const QString& message, const QDateTime& now) {
    const QString key = type + "|" + QString::number(qHash(message));
    const qint64 nowMs = now.toMSecsSinceEpoch();
    constexpr auto windowMs = static_cast<qint64>(memDedupeSeconds * 1000);
    const std::lock_guard guard(lock);
    if (const auto it = memDedupeCache.constFind(key); it != memDedupeCache.cend()) {
        const std::list<Seen>::iterator seen = it.value();
        if (nowMs - seen->acceptedAtMs < windowMs)
            return false;
        seen->acceptedAtMs = nowMs;
        // Moving the node to the end keeps the list ordered by time of acceptance. splice leaves
        // iterators valid, so the one stored in the hash needs no update.
        seenOrder_.splice(seenOrder_.end(), seenOrder_, seen);
        return true;
    }
    // Entries past the window decide nothing any more; beyond that the oldest goes.
    while (!seenOrder_.empty() && (seenOrder_.size() >= options_.dedupeCapacity ||
                                   nowMs - seenOrder_.front().acceptedAtMs >= windowMs)) {
        // The hash entry goes first, because its key is read from the list node that the next line
        // destroys. With a capacity of 1000 and 1000 fresh entries one is evicted, and the
        // insertion below brings the count back to 1000.
        memDedupeCache.remove(seenOrder_.front().key);
        seenOrder_.pop_front();
    }
    seenOrder_.push_back({key, nowMs});
    memDedupeCache.insert(key, std::prev(seenOrder_.end()));
    return true;
}

// Does no file access, redaction or encoding; it only queues a copy together with the current
// time. admit takes and releases `lock` itself, so the guard must come after that call.
void ErrorReporter::report(Level level, Source source, const QString& type, const QString& message,
                           const std::optional<QString>& stack,
                           const std::optional<Context>& context) {
    const QDateTime now = options_.now();
    if (!admit(type, message, now))
        return;
    const std::lock_guard guard(lock);
    pending_.push_back({level, source, type, message, stack, context, now});
    if (pending_.size() > static_cast<std::size_t>(maxBufferLines))
        pending_.pop_front();
}

// Turns a queued report into its final event. Message, stack and string values of the context pass
// through the redactor here, before anything reaches the file. The time is the one noted by
// report, not the time of writing.
ErrorEvent ErrorReporter::buildEvent(const PendingReport& report) const {
    ErrorEvent event;
    event.event_id = newUUID();
    event.level = wireText(report.level);
    event.source = wireText(report.source);
    event.type = report.type;
    event.message = redact(report.message).value_or(QString());
    event.stack = redact(report.stack);
    if (report.context) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : *report.context) {
            if (value.typeId() == QMetaType::QString) {
                const QString text = value.toString();
                object[utf8(key)] = utf8(text.isEmpty() ? text : redact(text).value_or(QString()));
            } else {
                object[utf8(key)] = contextValue(value);
            }
        }
        event.context = std::move(object);
    }
    event.occurred_at = report.occurredAt.toUTC().toString(Qt::ISODate);
    return event;
}

// Feeds a line that matches a rule into report, so findings share its repeat suppression and
// queue. A level other than fatal or error counts as warn, and a source other than plugin as
// gateway.
void ErrorReporter::classifyGatewayLogLine(const QString& line, Redactor::Cut cut) {
    const std::optional<GatewayLogFinding> finding =
        GatewayLogClassifier::classify(line, redactor_, cut);
    if (!finding)
        return;
    const Level level = finding->level == GatewayLogFinding::Level::fatal   ? Level::fatal
                        : finding->level == GatewayLogFinding::Level::error ? Level::error
                                                                            : Level::warn;
    const Source source =
        finding->source == GatewayLogFinding::Source::plugin ? Source::plugin : Source::gateway;
    report(level, source, finding->type, finding->message, std::nullopt, finding->context);
}

ErrorReporter::Classified ErrorReporter::classifyGatewayLog(QByteArrayView utf8Text,
                                                            qsizetype maxLines, Redactor::Cut cut) {
    Classified done;
    const char* const begin = utf8Text.data();
    const char* const end = begin + utf8Text.size();
    done.bytes = GatewayLogClassifier::forEachCandidateLine(
        utf8Text,
        [&](QByteArrayView line) {
            // A line is recognised as the first or last by where its view points within the text.
            // If "ab\ncd\nef" is cut at both ends, "ab" is marked as cut at its start, "ef" at its
            // end and "cd" not at all; a text of a single line gets both marks.
            const Redactor::Cut piece = {cut.start && line.data() == begin,
                                         cut.end && line.data() + line.size() == end};
            // Invalid bytes spoil only their own line, which is read with replacement
            // characters.
            classifyGatewayLogLine(QString::fromUtf8(line), piece);
            ++done.lines;
        },
        maxLines);
    return done;
}

void ErrorReporter::handleUncaughtException(const QString& name,
                                            const std::optional<QString>& reason,
                                            const QStringList& callStackSymbols) {
    recordCrash(name, reason, callStackSymbols);
}

// Writes the crash to the file at once instead of queueing it, so the caller learns whether it was
// stored. A repeat within the window returns true, as there is nothing further to write.
bool ErrorReporter::recordCrash(const QString& name, const std::optional<QString>& reason,
                                const QStringList& callStackSymbols) {
    const QString message = name + ": " + reason.value_or(QString());
    // Keeps at most the first 30 symbols.
    const QString stack = callStackSymbols.mid(0, 30).join("\n");
    const QDateTime now = options_.now();
    if (!admit("crash", message, now))
        return true;
    ErrorEvent event;
    event.event_id = newUUID();
    event.level = wireText(Level::fatal);
    event.source = wireText(Source::app);
    event.type = "crash";
    event.message = redact(message).value_or(QString());
    if (!stack.isEmpty())
        event.stack = redact(stack);
    // A CrashRecord carries no time, so a crash collected at a later start is dated to its
    // collection.
    event.occurred_at = now.toUTC().toString(Qt::ISODate);
    return appendToBuffer(event);
}

// A file that cannot be opened, for instance before the first write, reads as no lines.
QStringList ErrorReporter::readBufferLines() const {
    QFile file(options_.bufferPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    return text.split('\n', Qt::SkipEmptyParts);
}

// Replaces the whole file, with a newline after the last line too; an empty list leaves an empty
// file. To be called with `lock` held, as updateBuffer does.
bool ErrorReporter::rewriteBuffer(const QStringList& lines) {
    const QByteArray data = lines.isEmpty() ? QByteArray() : (lines.join('\n') + '\n').toUtf8();
    return writeFileAtomically(options_.bufferPath, data, kOwnerOnlyFileMode);
}

QStringList ErrorReporter::takePendingLines() {
    std::deque<PendingReport> reports;
    {
        const std::lock_guard guard(lock);
        // Swapping empties the queue in one short step, and reports that arrive during encoding
        // collect in the emptied queue for the next write.
        reports.swap(pending_);
    }
    // Redaction and encoding happen outside the lock.
    QStringList lines;
    for (const PendingReport& report : reports) {
        try {
            // dump without indentation writes no raw line breaks and escapes those within texts,
            // so one event is exactly one line of the buffer.
            lines << QString::fromStdString(buildEvent(report).toJson().dump());
        } catch (const nlohmann::json::exception&) {
            // An event that does not encode is discarded.
        }
    }
    return lines;
}

// With 195 lines in the file, 8 waiting and a take of 10, the 203 lines lose their oldest 3, the
// next 10 are returned as taken and 190 are written back.
ErrorReporter::BufferUpdate ErrorReporter::updateBuffer(const QStringList& added, int take) {
    // Has to precede the guard below, because takePendingLines locks the same mutex. `added` comes
    // last and so counts as the newest.
    const QStringList waiting = takePendingLines() + added;
    if (waiting.isEmpty() && take <= 0)
        return {};
    const std::lock_guard guard(lock);
    QStringList lines = readBufferLines() + waiting;
    if (lines.size() > maxBufferLines)
        lines = lines.mid(lines.size() - maxBufferLines);
    if (lines.isEmpty())
        return {};
    BufferUpdate update;
    // The lower bound of 0 matters: mid treats a length of -1 as everything up to the end.
    update.taken = lines.mid(0, std::max(take, 0));
    update.written = rewriteBuffer(lines.mid(update.taken.size()));
    return update;
}

void ErrorReporter::saveReports() {
    updateBuffer({}, 0);
}

// Bypasses admit, so an event returned by a failed upload is not mistaken for a repeat. The result
// is false if the event does not encode or the file could not be written.
bool ErrorReporter::appendToBuffer(const ErrorEvent& event) {
    QString line;
    try {
        line = QString::fromStdString(event.toJson().dump());
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    return updateBuffer({line}, 0).written;
}

// Lines that do not parse or lack a required member are skipped after leaving the file, so the
// result can hold fewer than `max` events and a damaged line does not block later batches.
std::vector<ErrorEvent> ErrorReporter::takeBatch(int max) {
    // The batch is out of the file from here on, even when the file could not be rewritten.
    const QStringList batch = updateBuffer({}, max).taken;
    std::vector<ErrorEvent> events;
    for (const QString& line : batch) {
        const auto json = nlohmann::json::parse(line.toStdString(), nullptr, false);
        if (std::optional<ErrorEvent> event = ErrorEvent::fromJson(json))
            events.push_back(std::move(*event));
    }
    return events;
}

// Sends at most one batch of 10; the rest stays in the file for later calls. Without a key the
// waiting reports are still written to the file, and takeBatch does the same when there is one.
void ErrorReporter::flush() {
    const std::optional<QString> key = options_.apiKey ? options_.apiKey() : std::nullopt;
    if (!key || key->isEmpty()) {
        saveReports();
        return;
    }
    std::vector<ErrorEvent> batch = takeBatch(maxBatchSize);
    if (batch.empty())
        return;
    upload(std::move(batch), *key);
}

void ErrorReporter::upload(std::vector<ErrorEvent> events, const QString& apiKey) {
    nlohmann::json payload = {
        {"app_version", utf8(MachineIdentity::appVersion())},
        {"os_version", utf8(MachineIdentity::osVersion())},
        {"arch", utf8(MachineIdentity::archName())},
        {"device_id", utf8(deviceId())},
        {"session_id", utf8(sessionId)},
        {"events", nlohmann::json::array()},
    };
    for (const ErrorEvent& event : events)
        payload["events"].push_back(event.toJson());
    HttpRequest request;
    try {
        request.body = QByteArray::fromStdString(payload.dump());
    } catch (const nlohmann::json::exception&) {
        return;
    }
    request.url = QUrl(reportEndpoint, QUrl::StrictMode);
    // The host is checked separately because QUrl also accepts a bare path such as
    // "/v1/error-report" as valid.
    if (!request.url.isValid() || request.url.host().isEmpty() ||
        (request.url.scheme() != "http" && request.url.scheme() != "https"))
        return;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + apiKey.toUtf8()}};
    request.timeoutSeconds = uploadTimeoutSeconds;
    // The work holds a weak pointer, so an upload under way does not keep the reporter alive; if
    // the reporter is gone by the time the response arrives, the result is ignored. The events
    // travel along so they can be buffered again.
    options_.runUpload(
        [weak = weak_from_this(), request = std::move(request), events = std::move(events)] {
            const HttpResponse response = HttpClient::send(request, false);
            if (const auto reporter = weak.lock())
                reporter->handleUploadResult(events, response);
        });
}

// Only status 200 counts as delivered; even another 2xx status returns the events to the buffer.
// They keep their event_id and time, but now stand behind lines added in the meantime. Runs on the
// upload's thread and takes `lock` through appendToBuffer.
void ErrorReporter::handleUploadResult(const std::vector<ErrorEvent>& events,
                                       const HttpResponse& response) {
    if (response.transportFailed()) {
        logLine(kTag, "上报失败（网络）: " + response.error + "，回写缓冲");
    } else if (response.status != 200) {
        logLine(kTag, "上报失败 HTTP " + QString::number(response.status) + "，回写缓冲");
    } else {
        logLine(kTag, "上报成功 " + QString::number(events.size()) + " 条");
        return;
    }
    for (const ErrorEvent& event : events)
        appendToBuffer(event);
}

void ErrorReporter::installCrashHandlers() {
    CrashRecorder::install(options_.crashFilePath);
}

void ErrorReporter::collectCrashReports() {
    const std::vector<CrashRecord> records = CrashRecorder::read(options_.crashFilePath);
    bool buffered = true;
    // recordCrash stands before && so that it runs for the remaining records even after one has
    // failed.
    for (const CrashRecord& record : records)
        buffered = recordCrash(record.name, record.reason, record.symbols) && buffered;
    // A crash that cannot be buffered yet (no state folder before the first install) stays
    // in the crash file for a later start.
    if (!records.empty() && buffered)
        CrashRecorder::clear(options_.crashFilePath);
}

} // namespace qv
