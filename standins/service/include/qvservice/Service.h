#pragma once

#include "qvservice/LarkService.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvservice {

// One inbox message, in the shape the inbox list returns it.
struct Message {
    std::int64_t id = 0;
    std::string title{};
    std::string content{};
    std::string type = "notice";
    bool isRead = false;
    std::string createdAt{}; // ISO 8601 with a zone designator
};

struct Account {
    std::string username{};
    std::string apiKey{}; // empty: the service draws one
    std::string balanceDisplay = "1,000,000";
    std::string todayUsedDisplay = "0";
    std::string inviteCode{}; // empty: the service draws one
    std::vector<Message> messages{};
};

struct Skill {
    std::string name{}; // used in "quorvane://skill/use/NAME"
    std::string title{};
    std::string description{};
};

// A request as it reached the service.
struct RecordedRequest {
    std::string method{};
    std::string path{};                                         // without the query
    std::string target{};                                       // path and query as sent
    std::vector<std::pair<std::string, std::string>> query{};   // percent-decoded, in order
    std::vector<std::pair<std::string, std::string>> headers{}; // names as sent
    std::string body{};

    // First value of a header (names compared case-insensitively), empty when absent.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // First value of a query item, empty when absent.
    std::string queryValue(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    // The body parsed as JSON; discarded (is_discarded()) when it is not JSON.
    nlohmann::json jsonBody() const;
};

// A long body made as it is sent: `head`, then `piece` `count` times, then `tail`. The
// service holds one piece at a time and stops writing once the client has gone.
struct StreamedBody {
    std::string head{};
    std::string piece{};
    std::uint64_t count = 0;
    std::string tail{};
    bool announceLength = false; // Content-Length; otherwise chunked, with no length given
    // Between two pieces, so that a client that stops reading is seen to stop long before
    // the end, even on loopback.
    std::chrono::microseconds pause{0};

    std::uint64_t size() const { return head.size() + piece.size() * count + tail.size(); }
};

// A scripted answer for one path. With neither status, body, stream nor malformedBody set,
// the service's own answer follows the delay.
struct ScriptedReply {
    std::optional<int> status{};
    std::optional<std::string> body{};
    std::optional<StreamedBody> stream{}; // in place of `body`
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool malformedBody = false;  // answer kMalformedBody (status defaults to 200)
    bool dropConnection = false; // close the connection without any answer (after the delay)
    std::optional<int> times{};  // applies to this many requests; unset: until cleared
};

// Text that no JSON reader accepts, for ScriptedReply::malformedBody.
inline constexpr std::string_view kMalformedBody = R"({"list": [{"id": 1, "title": )";

struct ServiceOptions {
    int port = 0; // 0: an ephemeral port
    // Holds seed.json (read at start when present), objects/ (served at the root) and
    // received.jsonl (accepted error events and client events). Empty: none of these.
    std::filesystem::path dataDir{};
    // One line per request (method, path, status); no query strings, no headers.
    std::function<void(const std::string&)> log{};
};

// The Quorvane service on loopback: API, web pages and object store in one HTTP server.
// Every member is safe to call from any thread while requests are served.
class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own; false when the port cannot be bound
    // or the seed file is unreadable (the reason goes to lastError()). Starts once; stop() is
    // final and also runs on destruction.
    bool start();
    void stop();
    std::string lastError() const;

    int port() const;
    std::string baseURL() const; // "http://127.0.0.1:PORT"
    std::string apiBaseURL() const;
    std::string webBaseURL() const;
    std::string versionURL() const;
    std::string objectURL(std::string_view relativePath) const;
    // The Feishu/Lark registration (Feishu and Lark hosts) and the Feishu open API.
    std::string feishuAccountsURL() const;
    std::string larkAccountsURL() const;
    std::string feishuOpenAPIURL() const;

    // The Feishu/Lark stand-in's controls: authorize, deny, expire, slow down, apps.
    LarkService& lark();

    // Accounts. addAccount returns the account's key (drawn when the account has none).
    std::string addAccount(Account account);
    std::optional<Account> account(std::string_view apiKey) const;
    bool updateAccount(std::string_view apiKey, const std::function<void(Account&)>& change);
    void loadSeed(const nlohmann::json& seed); // throws nlohmann::json::exception on a bad shape
    void setModels(std::vector<std::string> models);
    void setSkills(std::vector<Skill> skills);

    // Object store: files under dataDir/objects. relativePath must stay inside it.
    void publishObject(std::string_view relativePath, std::string_view content);
    void publishManifest(const nlohmann::json& manifest); // versions/latest.json

    // Weixin bot service: the login codes issued, in order, and the phone's side of a login.
    // Each returns false for an unknown code. The status request holds an unchanged state for
    // `hold` (25 s by default) before it answers with it.
    std::vector<std::string> weixinCodes() const;
    bool weixinScan(const std::string& qrcode);
    bool weixinConfirm(const std::string& qrcode, const std::string& botId,
                       const std::string& botToken,
                       const std::optional<std::string>& baseurl = std::nullopt);
    bool weixinExpire(const std::string& qrcode);
    void setWeixinStatusHold(std::chrono::milliseconds hold);

    // Scripting and recording.
    void script(std::string path, ScriptedReply reply);
    void clearScripts();
    std::vector<RecordedRequest> requests(std::string_view path = {}) const;
    // Waits until at least count requests for path have arrived; false on time-out.
    bool waitForRequests(std::string_view path, std::size_t count,
                         std::chrono::milliseconds timeout) const;
    void clearRequests();
    // Bytes of streamed bodies the service handed to its connections so far.
    std::uint64_t streamedBytes() const;
    // Streamed bodies still being written: each ends once its connection took it whole or
    // was closed.
    int openStreams() const;

    // What the telemetry routes accepted, in arrival order.
    std::vector<nlohmann::json> errorEvents() const;  // distinct by "event_id"
    std::vector<nlohmann::json> clientEvents() const; // the decoded client event objects

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "sk-" followed by 48 hexadecimal digits from the system's random source.
std::string generateApiKey();

} // namespace qvservice
