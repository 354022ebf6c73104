/*
 * Turns user actions into HTTP requests and hands each one over for sending as it happens, with no
 * buffer and no retry. trackNamed and trackLoginSuccess lead to track, which has makeRequest build
 * the request and passes it to the send function of sources_. Everything that varies with the
 * application's state comes through the functions in sources_, queried for each event. An event
 * without a usable key or endpoint, or one that cannot be encoded, is dropped silently.
 */
#include "telemetry/EventTracker.h"

#include "account/AuthManager.h"
#include "app/L10n.h"
#include "app/Paths.h"
#include "platform/Dispatch.h"
#include "runtime/GatewayManager.h"
#include "telemetry/MachineIdentity.h"
#include "telemetry/TelemetrySecrets.h"

#include <QDateTime>
#include <QUuid>
#include <array>
#include <nlohmann/json.hpp>

namespace qv {

namespace {

// An entry's position is the numeric value of its Event, and wireName and eventNamed both rely on
// that. A new or moved enumerator needs the same change here, or events go out under another's
// name.
constexpr std::array<const char*, EventTracker::eventCount> kWireNames = {
    "open_dashboard",
    "open_login",
    "refresh_balance",
    "open_recharge",
    "copy_invite",
    "logout",
    "restart_gateway",
    "check_for_updates",
    "update_badge_click",
    "switch_model",
    "switch_language",
    "quit",
    "open_channel_panel",
    "connect_channel",
    "open_self_repair",
    "open_skills_market",
    "login_success",
    "update_download_start",
    "update_install_start",
    "update_complete",
    "update_failed",
    "whatsapp_qr_shown",
    "whatsapp_scan_confirmed",
    "whatsapp_bind_success",
    "telegram_token_submitted",
    "telegram_approve_submitted",
    "telegram_linked",
    "lark_method_chosen",
    "lark_qr_shown",
    "lark_linked",
    "weixin_qr_shown",
    "weixin_scanned",
    "weixin_confirmed",
    "weixin_bind_success",
};

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Scheme and host are tested in addition to validity, since QUrl also calls a relative path valid.
bool isUsableEndpoint(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") &&
           !url.host().isEmpty();
}

} // namespace

// A value beyond the table gives empty text instead of reading past its end.
QString EventTracker::wireName(Event event) {
    const auto index = static_cast<std::size_t>(event);
    return index < kWireNames.size() ? QString::fromLatin1(kWireNames[index]) : QString();
}

// The comparison is exact, including case, and yields the enumerator from the position of the
// match.
std::optional<EventTracker::Event> EventTracker::eventNamed(const QString& wireName) {
    for (std::size_t i = 0; i < kWireNames.size(); ++i) {
        if (wireName == QLatin1String(kWireNames[i]))
            return static_cast<Event>(i);
    }
    return std::nullopt;
}

// Unknown names are ignored. Parameters are flattened to text: true becomes "true", while a value
// that QVariant cannot convert, such as a nested map, becomes empty text.
void EventTracker::trackNamed(const QString& wireName, const QVariantMap& params) {
    const std::optional<Event> event = eventNamed(wireName);
    if (!event)
        return;
    Params texts;
    for (auto it = params.begin(); it != params.end(); ++it)
        texts[it.key()] = it.value().toString();
    shared().track(*event, texts);
}

// Passes the key explicitly, so the event does not depend on the key already being stored. The
// username given here travels as a parameter; user_id is still taken from sources_.
void EventTracker::trackLoginSuccess(const QString& username, const QString& apiKey) {
    shared().track(Event::login_success, {{"username", username}}, apiKey);
}

// The functions read their values at the time of each event, whereas the endpoint is fixed when
// the sources are built, which for the shared tracker is its first use.
EventTracker::Sources EventTracker::appSources() {
    Sources s;
    s.endpoint = Paths::apiBaseURL() + "/v1/client-event-report";
    s.storedApiKey = [] { return AuthManager::shared().apiKey.get(); };
    s.username = [] { return AuthManager::shared().username.get(); };
    s.gatewayStatus = [] { return toString(GatewayManager::shared().status.get()); };
    s.language = [] { return L10n::currentLanguage(); };
    s.nowMilliseconds = [] { return QDateTime::currentMSecsSinceEpoch(); };
    s.send = sendInBackground;
    return s;
}

void EventTracker::sendInBackground(HttpRequest request) {
    dispatch::onGlobal(dispatch::Qos::UserInitiated, [request = std::move(request)] {
        // The outcome is never looked at: status, body and errors are all ignored.
        HttpClient::send(request, false);
    });
}

EventTracker& EventTracker::shared() {
    static EventTracker tracker(appSources());
    return tracker;
}

EventTracker::EventTracker(Sources sources)
    : sessionId(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()),
      sources_(std::move(sources)), redactor_(telemetrySecrets) {}

QString EventTracker::deviceId() {
    std::call_once(deviceIdOnce_, [this] { deviceId_ = MachineIdentity::readPlatformUUID(); });
    return deviceId_;
}

// Determined once and then reused, as is the device identifier; the first event to reach
// makeRequest's body pays for both on the calling thread.
QString EventTracker::hardwareModel() {
    std::call_once(hardwareModelOnce_,
                   [this] { hardwareModel_ = MachineIdentity::hardwareModel(); });
    return hardwareModel_;
}

// Local time without a zone: 1500 gives "1970-01-01 00:00:01.500" on a machine set to UTC and
// 08:00:01.500 at UTC+8. The exact moment travels as `timestamp` in ext.
QString EventTracker::formatTime(qint64 millisecondsSince1970) {
    return QDateTime::fromMSecsSinceEpoch(millisecondsSince1970, Qt::LocalTime)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Key and endpoint are checked first, so an event that cannot be sent costs no further queries.
// Nothing is returned when either is unusable or the encoding fails.
std::optional<HttpRequest> EventTracker::makeRequest(Event event, const Params& params,
                                                     const std::optional<QString>& apiKey) {
    // A key passed in is final: one that trims to nothing stops the event, with no fall-back
    // to the stored key.
    const std::optional<QString> rawKey =
        apiKey ? apiKey : (sources_.storedApiKey ? sources_.storedApiKey() : std::nullopt);
    if (!rawKey)
        return std::nullopt;
    const QString key = rawKey->trimmed();
    if (key.isEmpty())
        return std::nullopt;
    const QUrl endpoint(sources_.endpoint, QUrl::StrictMode);
    if (!isUsableEndpoint(endpoint))
        return std::nullopt;

    // "0" stands in only when there is no username at all; one that is present but empty is sent
    // as it is.
    const QString user = (sources_.username ? sources_.username() : std::nullopt).value_or("0");
    const QString status = sources_.gatewayStatus ? sources_.gatewayStatus() : "unknown";
    const QString language = sources_.language ? sources_.language() : L10n::english;
    // Read once, so that `time` and ext's `timestamp` describe the same moment.
    const qint64 timestamp =
        sources_.nowMilliseconds ? sources_.nowMilliseconds() : QDateTime::currentMSecsSinceEpoch();

    const QString appVersion = MachineIdentity::appVersion();
    nlohmann::json ext = {
        {"action", utf8(wireName(event))},
        {"app_version", utf8(appVersion)},
        {"os_version", utf8(MachineIdentity::osVersion())},
        {"os_version_string", utf8(MachineIdentity::osVersionLong())},
        {"arch_hint", utf8(MachineIdentity::archHint())},
        {"device_model", utf8(hardwareModel())},
        {"memory_gb_rounded", MachineIdentity::memoryGiB()},
        {"device_id", utf8(deviceId())},
        {"session_id", utf8(sessionId)},
        {"ui_language", utf8(language)},
        {"is_logged_in", true},
        {"username", utf8(user)},
        {"gateway_status", utf8(status)},
        {"timestamp", timestamp},
    };
    // Has to happen before ext is moved into the outer object. Without parameters the member is
    // left out altogether.
    if (!params.empty()) {
        // A parameter never carries a key, a token or a query string out of the machine.
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [name, value] : params)
            object[utf8(name)] = utf8(redactor_.scrubSecrets(value));
        ext["params"] = std::move(object);
    }
    const nlohmann::json lib = {
        {"sdk_lib", "Qt"},
        {"app_name", "quorvane-desktop-mac"},
        {"app_version", utf8(appVersion)},
        {"sdk_version", utf8(appVersion)},
        {"sdk_method", "track"},
    };
    const nlohmann::json object = {
        {"user_id", utf8(user)},
        {"time", utf8(formatTime(timestamp))},
        {"event_scope", "quorvane_desktop"},
        {"biz", "quorvane"},
        {"type", "track"},
        {"user_tag", utf8(user)},
        {"user_tag_type", "userid"},
        {"lib", lib},
        {"ext", std::move(ext)},
    };

    HttpRequest request;
    try {
        const std::string text = object.dump();
        // The body is encoded twice: an array whose single element is a string that itself
        // contains the event's JSON, as in ["{\"biz\":\"quorvane\",...}"]. Putting the object into
        // the array directly would change the format.
        request.body = QByteArray::fromStdString(nlohmann::json::array({text}).dump());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    request.method = "POST";
    request.url = endpoint;
    // Uses the trimmed key, so surrounding blanks or a trailing newline do not end up in the
    // header.
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + key.toUtf8()}};
    request.timeoutSeconds = requestTimeoutSeconds;
    return request;
}

// The request is built on the caller's thread, so it reflects the state at the time of the call;
// only the send function decides where the transfer runs. If none is set, the request is
// discarded.
void EventTracker::track(Event event, const Params& params, const std::optional<QString>& apiKey) {
    std::optional<HttpRequest> request = makeRequest(event, params, apiKey);
    if (request && sources_.send)
        sources_.send(std::move(*request));
}

} // namespace qv
