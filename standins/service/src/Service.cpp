/*
 * Runs one HTTP server on loopback that answers as API, web site and object store, and records
 * what it receives. A request is first recorded and matched against a scripted reply; if none
 * answers it, its handler checks the key, works on the accounts and writes the response. Routes
 * are installed on construction, start() loads the seed, binds and serves on its own thread, and
 * stop() wakes waiting requests before it joins that thread. Handlers and public methods share
 * their data through one mutex, which authorize() takes and releases itself, so a handler locks
 * again afterwards. The journal file has a mutex of its own.
 */
#include "qvservice/Service.h"

#include "Pages.h"
#include "Text.h"
#include "WeixinBot.h"
#include "qvservice/LarkService.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qvservice {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLocalHost = "127.0.0.1";
constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kInvalidKey = "API Key 无效，请重新登录";
constexpr std::string_view kMissingKey = "缺少 API Key";

std::string randomHex(std::size_t digits) {
    std::random_device device;
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(digits);
    while (out.size() < digits) {
        auto word = device();
        // Each random word is used four bits at a time, lowest first, and yields eight digits. 48
        // digits take six words; for 20 digits the third word is left after four.
        for (int i = 0; i < 8 && out.size() < digits; ++i, word >>= 4) {
            out.push_back(hex[word & 0x0F]);
        }
    }
    return out;
}

std::string randomInviteCode() {
    std::random_device device;
    // The alphabet leaves out I, O, 0 and 1, which are easily misread. That makes 32 characters, a
    // power of two, so the modulo favours none of them.
    constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(alphabet[device() % alphabet.size()]);
    }
    return out;
}

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), std::string(kJsonType));
}

void sendHtml(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, std::string(kHtmlType));
}

// httplib files the peer and local addresses among the headers; they were not sent.
bool isPseudoHeader(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

// Ports are stored in network byte order, hence ntohs. Other address families, such as Unix
// sockets, give -1, which is no port of a connection.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return -1;
}

// httplib gives handlers no access to their socket, so the connection of a request is found
// by its two ports. Shutting it down makes the peer see a close with no answer; httplib's own
// write then fails and it closes the descriptor itself.
// Writes `body` piece by piece as the connection takes it, counting into `sent`; a failed
// write (the client went away) ends it.
// `open` counts the streams under way: one from here until the connection is done with it,
// whether it took the whole body or was cut off.
void streamBody(httplib::Response& res, const StreamedBody& body, const std::string& contentType,
                const std::shared_ptr<std::atomic<std::uint64_t>>& sent,
                const std::shared_ptr<std::atomic<int>>& open) {
    // httplib calls the provider repeatedly and each call writes one part, so the position has to
    // survive between calls. It sits behind a shared_ptr because the provider is copied into
    // std::function objects, and all copies must advance the same position.
    struct Progress {
        std::uint64_t pieces = 0;
        bool headSent = false;
        bool tailSent = false;
    };
    auto progress = std::make_shared<Progress>();
    // The body is captured by value: httplib calls the provider after the handler has returned,
    // when the scripted reply it came from no longer exists.
    auto provide = [body, progress, sent](httplib::DataSink& sink) {
        const auto write = [&](const std::string& text) {
            if (!sink.write(text.data(), text.size()))
                return false;
            *sent += text.size();
            return true;
        };
        // With a count of 3 the calls write head, piece, piece, piece and tail in turn. Returning
        // after each part gives httplib the chance to notice a closed connection between them.
        if (!progress->headSent) {
            progress->headSent = true;
            return write(body.head);
        }
        if (progress->pieces < body.count) {
            // The counter is still 0 for the first piece, so that one follows the head at once and
            // the pause falls only between pieces.
            if (progress->pieces++ > 0 && body.pause.count() > 0)
                std::this_thread::sleep_for(body.pause);
            return write(body.piece);
        }
        if (!progress->tailSent) {
            progress->tailSent = true;
            if (!write(body.tail))
                return false;
        }
        // A chunked body has no announced end, so done() has to close it. With a length given,
        // httplib stops by itself once that many bytes are written.
        if (!body.announceLength)
            sink.done();
        return true;
    };
    // Counted before the provider is handed over, so the count cannot drop before it has risen.
    // The callback holds the shared counter itself, and httplib calls it after success and failure
    // alike.
    ++*open;
    const auto ended = [open](bool) { --*open; };
    if (body.announceLength) {
        // The announced size must equal what the provider writes: a head of 2 bytes, 3 pieces of
        // 10 and a tail of 1 make 33.
        res.set_content_provider(
            static_cast<std::size_t>(body.size()), contentType,
            [provide](std::size_t, std::size_t, httplib::DataSink& sink) { return provide(sink); },
            ended);
    } else {
        res.set_chunked_content_provider(
            contentType, [provide](std::size_t, httplib::DataSink& sink) { return provide(sink); },
            ended);
    }
}

void dropConnection(const httplib::Request& req) {
    std::error_code error;
    // On Linux this folder has one entry per open descriptor of the process, named by its number.
    // If it cannot be opened, the loop has no entries and nothing is shut down.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const auto fd = text::parseInteger(entry.path().filename().string());
        if (!fd) {
            continue;
        }
        const int descriptor = static_cast<int>(*fd);
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // Files and pipes fail the first call, and a listening socket fails the second because it
        // has no peer, so only connected sockets get past this test.
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        // All connections of this server share the local port, so the peer's port is what picks
        // out this one. A client in the same process has a socket with the two ports swapped,
        // which does not match.
        if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
            // shutdown() ends the traffic but keeps the descriptor number taken. Closing it here
            // would let the number be reused while httplib still holds it.
            shutdown(descriptor, SHUT_RDWR);
            return;
        }
    }
}

json messageJson(const Message& message) {
    return {{"id", message.id},     {"title", message.title},   {"content", message.content},
            {"type", message.type}, {"isRead", message.isRead}, {"createdAt", message.createdAt}};
}

// Only the id is required: at() throws when it is missing, and value() throws when a field has the
// wrong type. Both reach the caller of loadSeed as a JSON exception. An id of 0 is replaced later
// by insertAccount.
Message messageFrom(const json& j) {
    Message message;
    message.id = j.at("id").get<std::int64_t>();
    message.title = j.value("title", "");
    message.content = j.value("content", "");
    message.type = j.value("type", "notice");
    message.isRead = j.value("isRead", false);
    message.createdAt = j.value("createdAt", text::isoNow());
    return message;
}

// The text of the last user message, whether "content" is a string or a list of parts.
std::string lastUserText(const json& request) {
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) {
        return {};
    }
    // Walks from the end and settles on the first user message it meets. If that one has no usable
    // content the result is empty, and older user messages are not tried.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") {
            continue;
        }
        const auto content = it->find("content");
        if (content == it->end()) {
            return {};
        }
        if (content->is_string()) {
            return content->get<std::string>();
        }
        // Text parts are joined without a separator and other parts are left out: "a", an image
        // and "b" give "ab". Content that is neither string nor array gives an empty result.
        std::string joined;
        if (content->is_array()) {
            for (const auto& part : *content) {
                if (part.is_object() && part.value("type", "") == "text") {
                    joined += part.value("text", "");
                }
            }
        }
        return joined;
    }
    return {};
}

// Cuts at a character boundary so the reply stays valid UTF-8.
std::string utf8Prefix(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    // text[cut] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx)
    // the cut lies inside a character and moves back. For text made of three-byte characters and a
    // limit of 200, it goes from 200 to 198 and keeps 66 whole characters. The ellipsis comes on
    // top of the limit.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "…";
}

} // namespace

std::string generateApiKey() {
    return "sk-" + randomHex(48);
}

// --- RecordedRequest -------------------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (text::equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
    return std::ranges::any_of(
        headers, [&](const auto& item) { return text::equalsIgnoreCase(item.first, name); });
}

// An item that is absent and one with an empty value both give empty text; hasQuery tells them
// apart.
std::string RecordedRequest::queryValue(std::string_view name) const {
    return text::firstValue(query, name).value_or("");
}

bool RecordedRequest::hasQuery(std::string_view name) const {
    return text::firstValue(query, name).has_value();
}

json RecordedRequest::jsonBody() const {
    return json::parse(body, nullptr, false);
}

// --- Service ---------------------------------------------------------------------------------

struct Service::Impl {
    explicit Impl(ServiceOptions opts);

    ServiceOptions options;
    httplib::Server server;
    std::thread thread;
    // Stays -1 until start() has bound a port. It is set before the server thread exists, which is
    // why handlers read it without the mutex.
    int port = -1;

    // Guards the accounts, lists, scripts and records below. It is not recursive, so code that
    // holds it must not call a method that locks it, such as authorize().
    mutable std::mutex mutex;
    mutable std::condition_variable changed; // new requests, or stopping
    bool started = false;
    bool stopping = false;
    std::string lastError;
    std::vector<Account> accounts;
    std::vector<std::string> models{"AUTO", "quorvane-standard", "quorvane-fast"};
    // The skills the application bundles, so that every link on the page opens a skill.
    std::vector<Skill> skills{
        {"meeting-minutes", "会议纪要", "把零散的会议记录整理成结构化的会议纪要"},
        {"weekly-report", "周报助手", "根据本周的工作要点生成简洁的周报"},
        {"translate-polish", "翻译润色", "中英互译并润色，保留术语、格式和语气"},
    };
    // Keyed by the exact request path without its query, with one reply per path.
    std::map<std::string, ScriptedReply, std::less<>> scripts;
    // Shared with the callbacks of running streams, so that those keep the counters alive by
    // themselves. Being atomic, they are read and changed without the mutex.
    std::shared_ptr<std::atomic<std::uint64_t>> streamed =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<int>> openStreams = std::make_shared<std::atomic<int>>(0);
    std::vector<RecordedRequest> recorded;
    // Ids of the error events accepted so far, over all requests and accounts. It only grows,
    // which is what makes a repeated report count as a duplicate.
    std::set<std::string, std::less<>> seenEventIds;
    std::vector<json> errorEvents;
    std::vector<json> clientEvents;
    // Stays above each message id given out or taken in by insertAccount and updateAccount. It
    // begins at 1 because 0 marks a message that has no id yet.
    std::int64_t nextMessageId = 1;
    LarkService lark;
    WeixinBot weixin;

    // Separate from the main mutex, so that writing the file does not hold up requests that need
    // the accounts.
    std::mutex journalMutex;

    fs::path objectsDir() const { return options.dataDir / "objects"; }

    // Accounts (mutex held by the caller).
    Account* findByKey(std::string_view key);
    Account* findByName(std::string_view name);
    std::string insertAccount(Account account);

    // Request plumbing.
    // Records the request and takes its path's script in one step, so that a test that has
    // seen the request recorded may script the next one.
    std::optional<ScriptedReply> recordAndTakeScript(const httplib::Request& req);
    // Records the request, then answers it as scripted; false when no script applies.
    bool recordAndApplyScript(const httplib::Request& req, httplib::Response& res);
    // The key of a request with a known Bearer key; otherwise answers 401 itself.
    std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res,
                                         bool openAIError = false);
    void journal(const json& line);
    void installRoutes();
    template <typename CarriesBody> void installLarkRoutes(CarriesBody carriesBody);
    template <typename Bind> void installWeixinRoutes(const Bind& bind);
    void weixinControl(const httplib::Request& req, httplib::Response& res);

    // Handlers.
    void modelIds(const httplib::Request& req, httplib::Response& res);
    void balance(const httplib::Request& req, httplib::Response& res);
    void me(const httplib::Request& req, httplib::Response& res);
    void messageList(const httplib::Request& req, httplib::Response& res);
    void messageRead(const httplib::Request& req, httplib::Response& res);
    void errorReport(const httplib::Request& req, httplib::Response& res);
    void clientEventReport(const httplib::Request& req, httplib::Response& res);
    void chatCompletions(const httplib::Request& req, httplib::Response& res);
    void loginForm(const httplib::Request& req, httplib::Response& res);
    void loginSubmit(const httplib::Request& req, httplib::Response& res);
    void planPage(const httplib::Request& req, httplib::Response& res);
};

// The installed handlers keep a pointer to this object, so it must stay at its address. The
// Service holds it through a unique_ptr for that reason among others.
Service::Impl::Impl(ServiceOptions opts) : options(std::move(opts)) {
    installRoutes();
}

// The caller holds the mutex. The pointer refers into the vector, so it is good only until the
// lock is released or an account is added. An empty key matches nothing, since insertAccount draws
// a key for an account that comes without one.
Account* Service::Impl::findByKey(std::string_view key) {
    const auto it =
        std::ranges::find_if(accounts, [&](const Account& a) { return a.apiKey == key; });
    return it == accounts.end() ? nullptr : &*it;
}

// The caller holds the mutex. Names need not be unique, as insertAccount compares keys only; with
// two accounts of one name the one added first is found.
Account* Service::Impl::findByName(std::string_view name) {
    const auto it =
        std::ranges::find_if(accounts, [&](const Account& a) { return a.username == name; });
    return it == accounts.end() ? nullptr : &*it;
}

// The caller holds the mutex. Fills in what the account lacks, then adds it or replaces the one
// that has the same key, messages included. The return value is the key under which it can be
// found.
std::string Service::Impl::insertAccount(Account account) {
    if (account.apiKey.empty()) {
        account.apiKey = generateApiKey();
    }
    if (account.inviteCode.empty()) {
        account.inviteCode = randomInviteCode();
    }
    // Messages with id 0 get the next free number, and the others push the counter past their own.
    // Starting at 1, the ids 0, 7, 0 become 1, 7, 8 and the counter ends at 9.
    for (auto& message : account.messages) {
        if (message.id == 0) {
            message.id = nextMessageId;
        }
        nextMessageId = std::max(nextMessageId, message.id + 1);
    }
    // Copied before the account is moved away, as it is needed for both the lookup and the result.
    std::string key = account.apiKey;
    if (Account* existing = findByKey(key)) {
        *existing = std::move(account);
    } else {
        accounts.push_back(std::move(account));
    }
    return key;
}

std::optional<ScriptedReply> Service::Impl::recordAndTakeScript(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    const auto question = req.target.find('?');
    if (question != std::string::npos) {
        // Parsed from the target as sent, because httplib's own parameter map is sorted by name
        // and would lose the order of the items.
        r.query = text::parseQuery(std::string_view(req.target).substr(question + 1), false);
    }
    for (const auto& [name, value] : req.headers) {
        if (!isPseudoHeader(name)) {
            r.headers.emplace_back(name, value);
        }
    }
    r.body = req.body;
    std::optional<ScriptedReply> reply;
    {
        const std::lock_guard lock(mutex);
        recorded.push_back(std::move(r));
        const auto it = scripts.find(req.path);
        if (it != scripts.end()) {
            // The reply is copied out before the entry can be erased. With times at 2, the first
            // request lowers it to 1 and the second to 0, which removes the script, so a third
            // request gets the service's own answer. Without times the entry stays.
            reply = it->second;
            if (it->second.times && --*it->second.times <= 0) {
                scripts.erase(it);
            }
        }
    }
    // Wakes waitForRequests after the lock is released, so the waiting thread can take it at once.
    // Delayed replies wait on the same condition and simply go back to sleep.
    changed.notify_all();
    return reply;
}

// The order of the tests decides which setting wins when several are given: a dropped connection,
// then the malformed body, then the stream, then status and body. The delay comes before all of
// them. A reply with nothing but a delay reaches the end and returns false, so the normal handler
// answers late.
bool Service::Impl::recordAndApplyScript(const httplib::Request& req, httplib::Response& res) {
    const auto reply = recordAndTakeScript(req);
    if (!reply) {
        return false;
    }
    if (reply->delay.count() > 0) {
        std::unique_lock lock(mutex);
        // Waiting on the condition instead of sleeping lets stop() cut a long delay short. The
        // mutex is released during the wait, so other requests go on.
        changed.wait_for(lock, reply->delay, [this] { return stopping; });
    }
    if (reply->dropConnection) {
        dropConnection(req);
        // The socket is already shut down, so this status is there for the log line. Returning
        // true keeps the handler from running.
        res.status = 499;
        return true;
    }
    if (reply->malformedBody) {
        res.status = reply->status.value_or(200);
        res.set_content(std::string(kMalformedBody), reply->contentType);
        return true;
    }
    if (reply->stream) {
        res.status = reply->status.value_or(200);
        streamBody(res, *reply->stream, reply->contentType, streamed, openStreams);
        return true;
    }
    // Either one is enough: a body alone goes out with status 200, a status alone with an empty
    // body.
    if (reply->status || reply->body) {
        res.status = reply->status.value_or(200);
        res.set_content(reply->body.value_or(""), reply->contentType);
        return true;
    }
    return false;
}

// Locks the mutex itself, so callers must not hold it. It returns the key and not a pointer to the
// account, because the vector may grow once the lock is released; callers look the account up
// again under their own lock. When it returns nothing, the 401 is already written and the handler
// just has to leave.
std::optional<std::string> Service::Impl::authorize(const httplib::Request& req,
                                                    httplib::Response& res, bool openAIError) {
    const auto fail = [&](std::string_view message) -> std::optional<std::string> {
        if (openAIError) {
            sendJson(res, 401,
                     {{"error",
                       {{"message", message},
                        {"type", "invalid_request_error"},
                        {"code", "invalid_api_key"}}}});
        } else {
            sendJson(res, 401, {{"error", message}});
        }
        return std::nullopt;
    };
    constexpr std::string_view prefix = "Bearer ";
    const std::string header = req.get_header_value("Authorization");
    if (header.empty()) {
        return fail(kMissingKey);
    }
    // The prefix is compared with its case, and the size test refuses a header with the prefix and
    // no key behind it.
    if (header.size() <= prefix.size() || header.compare(0, prefix.size(), prefix) != 0) {
        return fail(kInvalidKey);
    }
    std::string key = header.substr(prefix.size());
    const std::lock_guard lock(mutex);
    if (findByKey(key) == nullptr) {
        return fail(kInvalidKey);
    }
    return key;
}

// Opens the file for each line and appends, with the lock keeping lines of parallel requests
// apart. Without a data folder it does nothing. Callers use it after releasing the main mutex.
void Service::Impl::journal(const json& line) {
    if (options.dataDir.empty()) {
        return;
    }
    const std::lock_guard lock(journalMutex);
    std::ofstream out(options.dataDir / "received.jsonl", std::ios::app | std::ios::binary);
    out << line.dump() << '\n';
}

// The Feishu/Lark registration, its verification page and the open API, each under its own
// prefix so that the application's three addresses can point at them.
template <typename CarriesBody> void Service::Impl::installLarkRoutes(CarriesBody carriesBody) {
    using httplib::Request;
    using httplib::Response;
    const auto answer = [](Response& res, const LarkReply& reply) {
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
    };
    // Wraps a function from request to LarkReply into an httplib handler. The main mutex is not
    // held around the call, since LarkService does its own locking.
    const auto route = [this, carriesBody, answer](auto handle) {
        return [this, carriesBody, answer, handle](const Request& req, Response& res) {
            // A GET was recorded and checked for a script before routing. Doing it again here
            // would record it twice and use up a second turn of a limited script.
            if (carriesBody(req)) {
                if (recordAndApplyScript(req, res)) {
                    return;
                }
            }
            answer(res, handle(req));
        };
    };
    const std::string feishu = LarkService::feishuAccountsPath;
    const std::string larkHost = LarkService::larkAccountsPath;
    const std::string open = LarkService::openAPIPath;
    const std::string registration = LarkService::registrationPath;
    server.Post(feishu + registration, route([this](const Request& req) {
                    return lark.registrationRoute(LarkBrand::feishu,
                                                  req.get_header_value("Content-Type"), req.body);
                }));
    // Same handling as the route above except for the host. A Lark tenant's credentials count as
    // collected only when they are fetched through this one.
    server.Post(larkHost + registration, route([this](const Request& req) {
                    return lark.registrationRoute(LarkBrand::lark,
                                                  req.get_header_value("Content-Type"), req.body);
                }));
    server.Get(feishu + "/verify", route([this](const Request& req) {
                   return lark.verifyPage(req.get_param_value("user_code"));
               }));
    server.Post(feishu + "/verify", route([this](const Request& req) {
                    return lark.verifySubmit(req.get_header_value("Content-Type"), req.body);
                }));
    server.Post(open + "/open-apis/auth/v3/tenant_access_token/internal",
                route([this](const Request& req) { return lark.tenantAccessToken(req.body); }));
    server.Get(open + "/open-apis/bot/v3/info", route([this](const Request& req) {
                   return lark.botInfo(req.get_header_value("Authorization"));
               }));
}

// The Weixin bot service's QR login, and the switches a test (or a person trying the app on
// one machine) uses to play the phone: scan, confirm, expire.
template <typename Bind> void Service::Impl::installWeixinRoutes(const Bind& bind) {
    using httplib::Request;
    using httplib::Response;
    server.Get("/ilink/bot/get_bot_qrcode", [this](const Request& req, Response& res) {
        if (req.get_param_value("bot_type") != "3") {
            sendJson(res, 400, {{"error", "bot_type must be 3"}});
            return;
        }
        // The address is put together for each request, because the routes are installed before
        // start() knows the port.
        sendJson(res, 200, weixin.newLogin("http://127.0.0.1:" + std::to_string(port)));
    });
    server.Get("/ilink/bot/get_qrcode_status", [this](const Request& req, Response& res) {
        const std::string code = req.get_param_value("qrcode");
        if (code.empty()) {
            sendJson(res, 400, {{"error", "qrcode is required"}});
            return;
        }
        sendJson(res, 200, weixin.status(code));
    });
    // The three paths share one handler, which reads the action from the end of the path.
    for (const char* action : {"scan", "confirm", "expire"})
        server.Post(std::string("/__test__/weixin/") + action, bind(&Impl::weixinControl));
}

void Service::Impl::weixinControl(const httplib::Request& req, httplib::Response& res) {
    // An empty body is read as an empty object, so a plain POST without data works and takes the
    // defaults. Text that is no JSON gives a discarded value, which fails the object test below.
    const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) {
        sendJson(res, 400, {{"error", "body must be a JSON object"}});
        return;
    }
    // A field that is missing and one that is not a string are treated alike: both give no value
    // and so the default.
    const auto text = [&body](const char* name) -> std::optional<std::string> {
        const auto it = body.find(name);
        if (it == body.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    // Without a code: the one issued last, the code the app is showing.
    std::string code = text("qrcode").value_or("");
    if (code.empty()) {
        const auto codes = weixin.codes();
        code = codes.empty() ? "" : codes.back();
    }
    bool moved = false;
    if (req.path.ends_with("/scan")) {
        moved = weixin.scan(code);
    } else if (req.path.ends_with("/expire")) {
        // What is neither scan nor expire is a confirm, as these three are the only paths bound to
        // this handler. The bot's id and token have defaults, while a missing base address is
        // passed on as missing.
        moved = weixin.expire(code);
    } else {
        moved = weixin.confirm(code, text("ilink_bot_id").value_or("bot@im.bot"),
                               text("bot_token").value_or("weixin-bot-token"), text("baseurl"));
    }
    if (!moved) {
        sendJson(res, 404, {{"error", "no such login code"}});
        return;
    }
    sendJson(res, 200, {{"qrcode", code}});
}

// Sets up the server once, before it listens. httplib takes the first registered pattern that
// matches, so the order of the routes counts. Recording happens at one of two points, before
// routing or inside the handler, and carriesBody decides which, so that a request is recorded
// exactly once.
void Service::Impl::installRoutes() {
    using httplib::Request;
    using httplib::Response;
    using Handled = httplib::Server::HandlerResponse;

    // Only SO_REUSEADDR: httplib's default also sets SO_REUSEPORT, which would let a second
    // service share the port silently.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Short, so that stop() does not wait on a client's idle keep-alive connection.
    server.set_keep_alive_timeout(1);

    // httplib reads a request's body only after the pre-routing handler, so requests without a
    // body are recorded and scripted there (files and unknown paths included) and those with
    // one in their handler.
    const auto carriesBody = [](const Request& req) {
        // The methods named here are recorded before routing, the rest in their handler. A DELETE
        // therefore counts as carrying a body even when it has none.
        return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    };
    server.set_pre_routing_handler([this, carriesBody](const Request& req, Response& res) {
        if (carriesBody(req)) {
            return Handled::Unhandled;
        }
        // Handled ends the request with the scripted answer. Unhandled lets httplib go on to the
        // stored files and the routes.
        return recordAndApplyScript(req, res) ? Handled::Handled : Handled::Unhandled;
    });
    server.set_logger([this](const Request& req, const Response& res) {
        if (options.log) {
            options.log(req.method + " " + req.path + " " + std::to_string(res.status));
        }
    });
    // Catches what a handler throws, for example the type error from json's value() when "stream"
    // in a chat request is a string instead of a boolean.
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        sendJson(res, 500, {{"error", "internal error"}});
    });

    // Turns a member function into an httplib handler that first does the recording for requests
    // with a body. With a script that answers, the member function is not called at all.
    const auto bind = [this, carriesBody](void (Impl::*handler)(const Request&, Response&)) {
        return [this, handler, carriesBody](const Request& req, Response& res) {
            if (carriesBody(req)) {
                if (recordAndApplyScript(req, res)) {
                    return;
                }
            }
            (this->*handler)(req, res);
        };
    };
    // Answers paths no other route took. GET needs no such route: it was recorded before routing,
    // and httplib itself answers 404.
    const auto unknown = [this](const Request& req, Response& res) {
        if (!recordAndApplyScript(req, res)) {
            sendJson(res, 404, {{"error", "not found"}});
        }
    };
    server.Get("/v1/model-ids", bind(&Impl::modelIds));
    server.Get("/v1/user/balance", bind(&Impl::balance));
    server.Get("/v1/user/me", bind(&Impl::me));
    server.Get("/message/list", bind(&Impl::messageList));
    server.Post("/message/read", bind(&Impl::messageRead));
    server.Post("/v1/error-report", bind(&Impl::errorReport));
    server.Post("/v1/client-event-report", bind(&Impl::clientEventReport));
    server.Post("/v1/chat/completions", bind(&Impl::chatCompletions));
    server.Get("/login.html", bind(&Impl::loginForm));
    server.Post("/login.html", bind(&Impl::loginSubmit));
    server.Get("/plan.html", bind(&Impl::planPage));
    server.Get("/skills.html", [this](const Request&, Response& res) {
        // Copied under the lock so that the page is built without holding it.
        std::vector<Skill> copy;
        {
            const std::lock_guard lock(mutex);
            copy = skills;
        }
        sendHtml(res, 200, pages::skills(copy));
    });
    server.Get("/", [](const Request&, Response& res) { sendHtml(res, 200, pages::index()); });
    installLarkRoutes(carriesBody);
    installWeixinRoutes(bind);
    // Registered last: requests with a body to any other path are still recorded.
    server.Post(".*", unknown);
    server.Put(".*", unknown);
    server.Patch(".*", unknown);
    server.Delete(".*", unknown);
}

void Service::Impl::modelIds(const httplib::Request& req, httplib::Response& res) {
    // Asked before sign-in too: only a key that is sent must be known.
    if (req.has_header("Authorization") && !authorize(req, res)) {
        return;
    }
    const std::lock_guard lock(mutex);
    sendJson(res, 200, models);
}

void Service::Impl::balance(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    const std::lock_guard lock(mutex);
    // The result needs no null test: authorize() has just found this key, accounts are never
    // removed, and updateAccount puts a changed key back.
    const Account* account = findByKey(*key);
    sendJson(res, 200,
             {{"balanceDisplay", account->balanceDisplay},
              {"todayUsedDisplay", account->todayUsedDisplay}});
}

void Service::Impl::me(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    const std::lock_guard lock(mutex);
    const Account* account = findByKey(*key);
    sendJson(res, 200, {{"username", account->username}, {"inviteCode", account->inviteCode}});
}

void Service::Impl::messageList(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    const auto question = req.target.find('?');
    const auto query =
        question == std::string::npos
            ? text::QueryItems{}
            : text::parseQuery(std::string_view(req.target).substr(question + 1), false);
    // A value that is missing, not a number or below 1 gives the fallback. pageSize=0 thus becomes
    // 20, and pageSize=500 is cut to 100 below.
    const auto number = [&](std::string_view name, long long fallback) {
        const auto value = text::parseInteger(text::firstValue(query, name).value_or(""));
        return value && *value >= 1 ? *value : fallback;
    };
    const long long page = number("page", 1);
    const long long pageSize = std::min(number("pageSize", 20), 100LL);

    const std::lock_guard lock(mutex);
    const Account* account = findByKey(*key);
    const auto& all = account->messages;
    json list = json::array();
    // Both ends are limited to the number of messages. With 45 messages and a page size of 20,
    // page 3 runs from 40 to 45 and holds five, and page 4 starts and ends at 45, which gives an
    // empty list and not an error.
    const auto first = static_cast<std::size_t>(
        std::min<long long>((page - 1) * pageSize, static_cast<long long>(all.size())));
    const auto last = std::min(all.size(), first + static_cast<std::size_t>(pageSize));
    for (std::size_t i = first; i < last; ++i) {
        list.push_back(messageJson(all[i]));
    }
    // Counts over the whole inbox, not just the page, as does the total.
    const auto unread = std::ranges::count_if(all, [](const Message& m) { return !m.isRead; });
    sendJson(res, 200,
             {{"list", list},
              {"total", all.size()},
              {"unreadCount", unread},
              {"page", page},
              {"pageSize", pageSize}});
}

// Marks messages of the key's own account as read, so ids that belong to other accounts have no
// effect.
void Service::Impl::messageRead(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    const json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        sendJson(res, 400, {{"error", "body must be a JSON object"}});
        return;
    }
    // A set, so a repeated id does no harm and each message needs just one lookup. Elements that
    // are not integers are skipped.
    std::set<std::int64_t> ids;
    if (const auto it = body.find("ids"); it != body.end() && it->is_array()) {
        for (const auto& id : *it) {
            if (id.is_number_integer()) {
                ids.insert(id.get<std::int64_t>());
            }
        }
    }
    // No ids: every message.
    const bool all = ids.empty();
    const std::lock_guard lock(mutex);
    int updated = 0;
    for (auto& message : findByKey(*key)->messages) {
        // Messages that were read before are not counted, so sending the same request twice
        // reports 0 the second time.
        if (!message.isRead && (all || ids.contains(message.id))) {
            message.isRead = true;
            ++updated;
        }
    }
    sendJson(res, 200, {{"ok", true}, {"updated", updated}});
}

void Service::Impl::errorReport(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    const json payload = json::parse(req.body, nullptr, false);
    if (payload.is_discarded() || !payload.is_object() || !payload.contains("events") ||
        !payload["events"].is_array()) {
        sendJson(res, 400, {{"error", "body must be an object with an \"events\" array"}});
        return;
    }
    // What remains without the events describes the sender. It is written with each event, so that
    // a journal line can be read on its own.
    json client = payload;
    client.erase("events");
    int accepted = 0;
    int duplicates = 0;
    int rejected = 0;
    // Lines are collected under the lock and written after it is released, which keeps file access
    // out of the locked part.
    std::vector<json> lines;
    {
        const std::lock_guard lock(mutex);
        const std::string username = findByKey(*key)->username;
        for (const auto& event : payload["events"]) {
            if (!event.is_object() || !event.contains("event_id") ||
                !event["event_id"].is_string()) {
                ++rejected;
                continue;
            }
            // insert() reports false for an id already seen, in this request or an earlier one.
            // Three events with the ids "a", "a" and none give one accepted, one duplicate and one
            // rejected.
            if (!seenEventIds.insert(event["event_id"].get<std::string>()).second) {
                ++duplicates;
                continue;
            }
            ++accepted;
            errorEvents.push_back(event);
            lines.push_back({{"kind", "error_event"},
                             {"receivedAt", text::isoNow()},
                             {"username", username},
                             {"client", client},
                             {"event", event}});
        }
    }
    for (const auto& line : lines) {
        journal(line);
    }
    sendJson(res, 200,
             {{"accepted", accepted}, {"duplicates", duplicates}, {"rejected", rejected}});
}

void Service::Impl::clientEventReport(const httplib::Request& req, httplib::Response& res) {
    const auto key = authorize(req, res);
    if (!key) {
        return;
    }
    // An array of strings, each the JSON text of one event object.
    const json payload = json::parse(req.body, nullptr, false);
    if (payload.is_discarded() || !payload.is_array()) {
        sendJson(res, 400, {{"error", "body must be a JSON array"}});
        return;
    }
    int accepted = 0;
    int rejected = 0;
    std::vector<json> lines;
    {
        const std::lock_guard lock(mutex);
        const std::string username = findByKey(*key)->username;
        for (const auto& element : payload) {
            // Each string is parsed a second time, as the array holds JSON text and not objects.
            // An element that is no string becomes null, and text that does not parse becomes a
            // discarded value; both fail the object test and are rejected.
            json event = element.is_string()
                             ? json::parse(element.get<std::string>(), nullptr, false)
                             : json(nullptr);
            if (!event.is_object()) {
                ++rejected;
                continue;
            }
            ++accepted;
            // The list takes a copy here, because the journal line below moves the event away.
            // Client events are not checked for duplicates.
            clientEvents.push_back(event);
            lines.push_back({{"kind", "client_event"},
                             {"receivedAt", text::isoNow()},
                             {"username", username},
                             {"event", std::move(event)}});
        }
    }
    for (const auto& line : lines) {
        journal(line);
    }
    sendJson(res, 200, {{"accepted", accepted}, {"rejected", rejected}});
}

// Answers with an echo of the last user message, either as one object or as an event stream.
// Errors use the nested shape, which is why authorize() is called with its third argument set.
void Service::Impl::chatCompletions(const httplib::Request& req, httplib::Response& res) {
    if (!authorize(req, res, true)) {
        return;
    }
    const json request = json::parse(req.body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        sendJson(
            res, 400,
            {{"error",
              {{"message", "body must be a JSON object"}, {"type", "invalid_request_error"}}}});
        return;
    }
    const std::string said = lastUserText(request);
    const std::string reply = said.empty() ? "你好，这里是 Quorvane 本地服务。"
                                           : "（Quorvane 本地服务）收到：" + utf8Prefix(said, 200);
    const std::string model = request.value("model", "default");
    const std::string id = "chatcmpl-" + randomHex(24);
    const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A rough estimate from byte lengths, a quarter plus one for each side. 10 bytes said and 41
    // bytes of reply give 3 and 11, and the total of 14 is their sum.
    const json usage = {{"prompt_tokens", said.size() / 4 + 1},
                        {"completion_tokens", reply.size() / 4 + 1},
                        {"total_tokens", said.size() / 4 + reply.size() / 4 + 2}};

    if (request.value("stream", false)) {
        // Makes one server-sent event: "data: ", the JSON on one line, and the blank line that
        // ends an event. The extra pair of braces around the choice makes "choices" an array with
        // one object.
        const auto chunk = [&](const json& delta, const json& finish) {
            return "data: " +
                   json{{"id", id},
                        {"object", "chat.completion.chunk"},
                        {"created", created},
                        {"model", model},
                        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}}
                       .dump() +
                   "\n\n";
        };
        // The whole reply travels in the first chunk with a null finish reason. The second has an
        // empty delta and says "stop", so a client sees the same sequence as with a longer stream.
        std::string events = chunk({{"role", "assistant"}, {"content", reply}}, nullptr) +
                             chunk(json::object(), "stop");
        // The usage chunk comes only on request. Its "choices" array is empty, so a client that
        // reads the first choice of each chunk has to expect that.
        if (request.contains("stream_options") &&
            request["stream_options"].value("include_usage", false)) {
            events +=
                "data: " +
                json{{"id", id},       {"object", "chat.completion.chunk"}, {"created", created},
                     {"model", model}, {"choices", json::array()},          {"usage", usage}}
                    .dump() +
                "\n\n";
        }
        // Marks the end of the stream and is not JSON. All events are then sent as one ordinary
        // body, without pauses between them.
        events += "data: [DONE]\n\n";
        res.status = 200;
        res.set_content(events, "text/event-stream");
        return;
    }
    sendJson(res, 200,
             {{"id", id},
              {"object", "chat.completion"},
              {"created", created},
              {"model", model},
              {"choices",
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", reply}}},
                 {"finish_reason", "stop"}}}},
              {"usage", usage}});
}

void Service::Impl::loginForm(const httplib::Request& req, httplib::Response& res) {
    const auto question = req.target.find('?');
    const auto query =
        question == std::string::npos
            ? text::QueryItems{}
            : text::parseQuery(std::string_view(req.target).substr(question + 1), false);
    const std::string callback = text::firstValue(query, "callback").value_or("");
    // loginSubmit adds the account's key to this address, so it has to be on this machine. An
    // empty callback is allowed and means that no redirect follows.
    if (!callback.empty() && !text::isLoopbackHttpUrl(callback)) {
        sendHtml(res, 400, pages::error("callback 只能是本机地址"));
        return;
    }
    sendHtml(res, 200, pages::login(callback, text::firstValue(query, "inviteCode").value_or("")));
}

void Service::Impl::loginSubmit(const httplib::Request& req, httplib::Response& res) {
    const auto form = text::parseQuery(req.body, true);
    const std::string username = text::trim(text::firstValue(form, "username").value_or(""));
    const std::string callback = text::firstValue(form, "callback").value_or("");
    // Tested again because the value now comes from the posted form, which need not be the one
    // loginForm produced.
    if (!callback.empty() && !text::isLoopbackHttpUrl(callback)) {
        sendHtml(res, 400, pages::error("callback 只能是本机地址"));
        return;
    }
    if (username.empty()) {
        sendHtml(res, 400, pages::error("请输入用户名"));
        return;
    }
    std::string key;
    {
        // No passwords here: a known name signs in to its account and gets its key.
        const std::lock_guard lock(mutex);
        // Lookup and creation happen under one lock, so two sign-ins with the same new name at the
        // same time end up with one account.
        if (const Account* existing = findByName(username)) {
            key = existing->apiKey;
        } else {
            Account account;
            account.username = username;
            // The welcome message has id 0, which insertAccount replaces with the next free
            // number.
            account.messages.push_back({0, "欢迎使用 Quorvane", "你的账户已经可以使用了。",
                                        "notice", false, text::isoNow()});
            key = insertAccount(std::move(account));
        }
    }
    if (callback.empty()) {
        sendHtml(res, 200, pages::loginDone(username));
        return;
    }
    // The redirect hands the key and the name to the waiting application as query items. Without a
    // callback the key is not shown, and the user only gets the page above.
    res.status = 302;
    res.set_header("Location",
                   text::appendQuery(callback, {{"apikey", key}, {"username", username}}));
    res.set_content("", "text/plain");
}

void Service::Impl::planPage(const httplib::Request& req, httplib::Response& res) {
    const auto question = req.target.find('?');
    const auto query =
        question == std::string::npos
            ? text::QueryItems{}
            : text::parseQuery(std::string_view(req.target).substr(question + 1), false);
    // Stays empty when no key is given or the key is unknown, and the page then shows the
    // signed-out text with status 200. The account is copied so that the page is built after the
    // lock is released.
    std::optional<Account> account;
    if (const auto key = text::firstValue(query, "apiKey")) {
        const std::lock_guard lock(mutex);
        if (const Account* found = findByKey(*key)) {
            account = *found;
        }
    }
    sendHtml(res, 200, pages::plan(account));
}

// --- public interface ------------------------------------------------------------------------

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying a std::thread that is still joinable would terminate the process, so the server has
// to be stopped and joined first.
Service::~Service() {
    stop();
}

bool Service::start() {
    Impl& d = *impl_;
    // Stores the reason for lastError() and returns false for the caller to pass on. It takes the
    // mutex, so start() must not hold it when something fails.
    const auto fail = [&](std::string message) {
        const std::lock_guard lock(d.mutex);
        d.lastError = std::move(message);
        return false;
    };
    if (d.started) {
        return fail("a service starts only once");
    }
    // Set before anything can go wrong, so a failed start also counts as the one attempt and a new
    // one needs a new object.
    d.started = true;
    if (!d.options.dataDir.empty()) {
        std::error_code error;
        // The folder has to exist before set_mount_point below, which refuses a path that is no
        // directory.
        fs::create_directories(d.objectsDir(), error);
        if (error) {
            return fail("cannot create " + d.objectsDir().string() + ": " + error.message());
        }
        const fs::path seedPath = d.options.dataDir / "seed.json";
        if (fs::exists(seedPath)) {
            std::ifstream in(seedPath, std::ios::binary);
            const json seed = json::parse(in, nullptr, false);
            if (seed.is_discarded()) {
                return fail(seedPath.string() + " is not JSON");
            }
            try {
                // Runs before the port is bound, so the first request already finds the seeded
                // accounts. A wrong shape arrives as an exception and is turned into an error
                // text.
                loadSeed(seed);
            } catch (const json::exception& e) {
                return fail(seedPath.string() + ": " + e.what());
            }
        }
        // httplib looks for a stored file before it tries the GET routes, so an object whose path
        // equals a route is served in its place.
        if (!d.server.set_mount_point("/", d.objectsDir().string())) {
            return fail("cannot serve " + d.objectsDir().string());
        }
    }
    const std::string host(kLocalHost);
    // With port 0 the system picks a free one and the call returns its number. The other call only
    // says whether it worked, so a failure is turned into -1 to share the test below.
    if (d.options.port == 0) {
        d.port = d.server.bind_to_any_port(host);
    } else {
        d.port = d.server.bind_to_port(host, d.options.port) ? d.options.port : -1;
    }
    if (d.port <= 0) {
        return fail("cannot listen on " + host + ":" + std::to_string(d.options.port));
    }
    // Has to come after binding and before serving: the verification links are built from this
    // address and would otherwise lack the real port.
    d.lark.setBaseURL(baseURL());
    // The thread uses the Impl by reference, which holds because stop() joins it before the Impl
    // is destroyed.
    d.thread = std::thread([&d] { d.server.listen_after_bind(); });
    // stop() only acts on a running server, so do not return before it runs.
    while (!d.server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The waiting requests are released first, then the server is stopped, then the thread is joined;
// in another order the join could last as long as the longest wait. A second call, or one without
// a running server, finds no joinable thread and leaves the server alone.
void Service::stop() {
    Impl& d = *impl_;
    d.weixin.stop();
    {
        const std::lock_guard lock(d.mutex);
        // Set under the mutex, so that a delayed reply cannot test the flag just before the change
        // and then miss the notification.
        d.stopping = true;
    }
    d.changed.notify_all();
    if (d.thread.joinable()) {
        d.server.stop();
        d.thread.join();
    }
}

std::string Service::lastError() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->lastError;
}

int Service::port() const {
    return impl_->port;
}

std::string Service::baseURL() const {
    return "http://" + std::string(kLocalHost) + ":" + std::to_string(impl_->port);
}
std::string Service::apiBaseURL() const {
    return baseURL();
}
std::string Service::webBaseURL() const {
    return baseURL();
}
std::string Service::versionURL() const {
    return objectURL("versions/latest.json");
}

std::string Service::feishuAccountsURL() const {
    return baseURL() + LarkService::feishuAccountsPath;
}
std::string Service::larkAccountsURL() const {
    return baseURL() + LarkService::larkAccountsPath;
}
std::string Service::feishuOpenAPIURL() const {
    return baseURL() + LarkService::openAPIPath;
}

LarkService& Service::lark() {
    return impl_->lark;
}

std::string Service::objectURL(std::string_view relativePath) const {
    // Leading slashes are dropped because one is added below: "/a/b" and "a/b" give the same
    // address. The path is not percent-encoded.
    while (!relativePath.empty() && relativePath.front() == '/') {
        relativePath.remove_prefix(1);
    }
    return baseURL() + "/" + std::string(relativePath);
}

std::string Service::addAccount(Account account) {
    const std::lock_guard lock(impl_->mutex);
    return impl_->insertAccount(std::move(account));
}

// Returns a copy, so later changes to the account do not show in it; changes go through
// updateAccount.
std::optional<Account> Service::account(std::string_view apiKey) const {
    const std::lock_guard lock(impl_->mutex);
    const Account* found = impl_->findByKey(apiKey);
    return found ? std::optional<Account>(*found) : std::nullopt;
}

// The callback runs with the mutex held, which makes the whole change one step for the handlers.
// It must therefore not call a method of this service that locks, or it would wait for itself.
bool Service::updateAccount(std::string_view apiKey, const std::function<void(Account&)>& change) {
    const std::lock_guard lock(impl_->mutex);
    Account* found = impl_->findByKey(apiKey);
    if (found == nullptr) {
        return false;
    }
    const std::string key = found->apiKey;
    change(*found);
    found->apiKey = key; // the key is the account's identity here
    // Messages the callback added with id 0 are numbered here, by the same rule as in
    // insertAccount.
    for (auto& message : found->messages) {
        if (message.id == 0) {
            message.id = impl_->nextMessageId++;
        }
        impl_->nextMessageId = std::max(impl_->nextMessageId, message.id + 1);
    }
    return true;
}

void Service::loadSeed(const nlohmann::json& seed) {
    // Parse everything first so that a bad seed changes nothing.
    std::vector<Account> accounts;
    // A missing "accounts" entry counts as an empty list. Only the username is required; the
    // display values fall back to the defaults of Account, and an empty key or invite code is
    // drawn on insertion.
    for (const auto& a : seed.value("accounts", json::array())) {
        Account account;
        account.username = a.at("username").get<std::string>();
        account.apiKey = a.value("apiKey", "");
        account.balanceDisplay = a.value("balanceDisplay", account.balanceDisplay);
        account.todayUsedDisplay = a.value("todayUsedDisplay", account.todayUsedDisplay);
        account.inviteCode = a.value("inviteCode", "");
        for (const auto& m : a.value("messages", json::array())) {
            account.messages.push_back(messageFrom(m));
        }
        accounts.push_back(std::move(account));
    }
    // Optional, to tell a list that is absent from one that is empty: an absent list keeps the
    // present models, an empty one removes them. The skills below follow the same rule.
    std::optional<std::vector<std::string>> models;
    if (seed.contains("models")) {
        models = seed.at("models").get<std::vector<std::string>>();
    }
    std::optional<std::vector<Skill>> skills;
    if (seed.contains("skills")) {
        skills.emplace();
        for (const auto& s : seed.at("skills")) {
            skills->push_back({s.at("name").get<std::string>(), s.value("title", ""),
                               s.value("description", "")});
        }
    }
    // From here on nothing is parsed any more. Seeded accounts join those already present or
    // replace one with the same key, whereas models and skills are replaced as whole lists.
    const std::lock_guard lock(impl_->mutex);
    for (auto& account : accounts) {
        impl_->insertAccount(std::move(account));
    }
    if (models) {
        impl_->models = std::move(*models);
    }
    if (skills) {
        impl_->skills = std::move(*skills);
    }
}

void Service::setModels(std::vector<std::string> models) {
    const std::lock_guard lock(impl_->mutex);
    impl_->models = std::move(models);
}

void Service::setSkills(std::vector<Skill> skills) {
    const std::lock_guard lock(impl_->mutex);
    impl_->skills = std::move(skills);
}

// Stores or replaces one file that the server then serves at the root. Failures are reported as
// exceptions, and a missing data folder is one of them.
void Service::publishObject(std::string_view relativePath, std::string_view content) {
    if (impl_->options.dataDir.empty()) {
        throw std::logic_error("the service has no data folder");
    }
    // A leading slash is dropped and dots are folded before the test, without looking at the disk.
    // "a/../b" becomes "b" and is accepted, while "a/../../b" becomes "../b" and is refused.
    const fs::path relative = fs::path(relativePath).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..") {
        throw std::invalid_argument("object path leaves the store: " + std::string(relativePath));
    }
    const fs::path target = impl_->objectsDir() / relative;
    fs::create_directories(target.parent_path());
    // The content goes to a neighbouring file that is renamed at the end, so a download sees the
    // old or the new object and not a half-written one. Being in the same folder keeps the rename
    // within one file system. The block closes the file before that.
    const fs::path temporary = target.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, target);
}

// Writes to the path that versionURL() points at, indented by two spaces.
void Service::publishManifest(const nlohmann::json& manifest) {
    publishObject("versions/latest.json", manifest.dump(2));
}

// A new script for a path replaces the old one together with what was left of its count. The path
// is compared as a whole and without a query.
void Service::script(std::string path, ScriptedReply reply) {
    const std::lock_guard lock(impl_->mutex);
    impl_->scripts.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<std::string> Service::weixinCodes() const {
    return impl_->weixin.codes();
}
bool Service::weixinScan(const std::string& qrcode) {
    return impl_->weixin.scan(qrcode);
}
bool Service::weixinConfirm(const std::string& qrcode, const std::string& botId,
                            const std::string& botToken,
                            const std::optional<std::string>& baseurl) {
    return impl_->weixin.confirm(qrcode, botId, botToken, baseurl);
}
bool Service::weixinExpire(const std::string& qrcode) {
    return impl_->weixin.expire(qrcode);
}
void Service::setWeixinStatusHold(std::chrono::milliseconds hold) {
    impl_->weixin.setHold(hold);
}

std::uint64_t Service::streamedBytes() const {
    return impl_->streamed->load();
}

int Service::openStreams() const {
    return impl_->openStreams->load();
}

void Service::clearScripts() {
    const std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
}

// Returns copies in order of arrival. An empty path selects all requests.
std::vector<RecordedRequest> Service::requests(std::string_view path) const {
    const std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->recorded) {
        if (path.empty() || r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

// Requests recorded before the call count too, so it returns at once when enough are there. Each
// new request wakes it to count again, with the mutex released in between so that requests can be
// recorded. stop() does not end the wait, only the count or the time-out does.
bool Service::waitForRequests(std::string_view path, std::size_t count,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::ranges::count_if(impl_->recorded, [&](const auto& r) {
                   return path.empty() || r.path == path;
               })) >= count;
    });
}

// Forgets the recorded requests only; scripts and collected events stay. Later calls of
// waitForRequests count from zero again.
void Service::clearRequests() {
    const std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

// A copy of everything accepted since construction, as clearRequests() leaves this list alone.
std::vector<nlohmann::json> Service::errorEvents() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->errorEvents;
}

std::vector<nlohmann::json> Service::clientEvents() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->clientEvents;
}

} // namespace qvservice
