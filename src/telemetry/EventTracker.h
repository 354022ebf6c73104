#pragma once

#include "platform/HttpClient.h"
#include "platform/Redactor.h"

#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace qv {

// Sends usage events to the service, one request per event, fire and forget. Nothing is
// stored, retried, logged or shown; an event leaves only while an API key is at hand.
class EventTracker {
public:
    enum class Event {
        open_dashboard,
        open_login,
        refresh_balance,
        open_recharge,
        copy_invite,
        logout,
        restart_gateway,
        check_for_updates,
        update_badge_click,
        switch_model,
        switch_language,
        quit,
        open_channel_panel,
        connect_channel,
        open_self_repair,
        open_skills_market,
        login_success,
        update_download_start,
        update_install_start,
        update_complete,
        update_failed,
        whatsapp_qr_shown,
        whatsapp_scan_confirmed,
        whatsapp_bind_success,
        telegram_token_submitted,
        telegram_approve_submitted,
        telegram_linked,
        lark_method_chosen,
        lark_qr_shown,
        lark_linked,
        weixin_qr_shown,
        weixin_scanned,
        weixin_confirmed,
        weixin_bind_success,
    };
    static constexpr int eventCount = 34;
    static QString wireName(Event event);
    static std::optional<Event> eventNamed(const QString& wireName);

    // The callers' parameters; every value is text.
    using Params = std::map<QString, QString>;

    // Where the tracker reads what each event carries; the shared instance reads the app's
    // components, tests put their own values in.
    struct Sources {
        QString endpoint;
        std::function<std::optional<QString>()> storedApiKey;
        std::function<std::optional<QString>()> username;
        std::function<QString()> gatewayStatus;
        std::function<QString()> language;
        std::function<qint64()> nowMilliseconds;
        // Runs the request off the caller's thread.
        std::function<void(HttpRequest)> send;
    };

    static EventTracker& shared();
    explicit EventTracker(Sources sources);

    const QString sessionId;
    QString deviceId();
    QString hardwareModel();

    // Returns at once; callable from any thread.
    void track(Event event, const Params& params = {},
               const std::optional<QString>& apiKey = std::nullopt);

    // The hooks other components are given: an event by its wire name (an unknown name is
    // dropped) with its parameters as texts, and the sign-in with the new key.
    static void trackNamed(const QString& wireName, const QVariantMap& params);
    static void trackLoginSuccess(const QString& username, const QString& apiKey);

    // "yyyy-MM-dd HH:mm:ss.SSS" in the machine's time zone.
    static QString formatTime(qint64 millisecondsSince1970);

    // The request `track` would send now, or nothing when it would send nothing.
    std::optional<HttpRequest> makeRequest(Event event, const Params& params,
                                           const std::optional<QString>& apiKey);

    static constexpr double requestTimeoutSeconds = 8;
    // The app's way of sending: on a worker thread at user-initiated priority.
    static void sendInBackground(HttpRequest request);

private:
    static Sources appSources();

    Sources sources_;
    Redactor redactor_;
    std::once_flag deviceIdOnce_;
    QString deviceId_;
    std::once_flag hardwareModelOnce_;
    QString hardwareModel_;
};

} // namespace qv
