/*
 * Checks how the reporter drops repeats, buffers, masks and sends reports. Tests report a text or
 * classify a gateway line, then read the outcome from the buffer file or from takeBatch(), which
 * removes what it returns. The clock is moved by hand, because an equal report inside the
 * sixty-second window is dropped and would leave nothing to read. The masking tests lay generated
 * secrets across the length limits and search the result for leftovers. The sending tests call
 * flush() and look at what reaches the test service or comes back to the buffer.
 */
#include "support/temp_home.h"
#include "telemetry/ErrorReporter.h"
#include "telemetry_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using qv::ErrorReporter;
using qvtest::ReporterFixture;

namespace {

// A buffer line is one JSON object. Broken JSON or a missing message throws, which fails the
// calling test.
QString messageOf(const QString& line) {
    const auto json = nlohmann::json::parse(line.toStdString());
    return QString::fromStdString(json.at("message").get<std::string>());
}

std::string seedKey() {
    return qvtest::telemetryService().addAccount({.username = "reporter-test"});
}

// 51 characters: the prefix and 48 more. The prefix may stay readable in a report, which is why
// the list below counts only the text from the fourth character on as sensitive.
const QString kCutApiKey = "sk-" + QString("Zq8Xv2Lm").repeated(6);

// Each kind of secret a report may meet, and the part of it of which no five characters in
// a row may leave.
struct Secret {
    const char* kind;
    QString text;
    // Can be shorter than `text`: of the e-mail only the part before the "@" counts, of the web
    // address only the token's value.
    QString sensitive;
};
std::vector<Secret> kindsOfSecret() {
    return {
        {"api key", kCutApiKey, kCutApiKey.mid(3)},
        {"48-hex token", QString("3fa9c02e").repeated(6), QString("3fa9c02e").repeated(6)},
        {"e-mail", "carol.smith@example.com", "carol.smith"},
        {"phone", "13912345678", "13912345678"},
        {"international phone", "+4915112345678", "4915112345678"},
        {"home folder", QDir::homePath() + "/.vantorix-quorvane/x", QDir::homePath().mid(1)},
        {"query string", "https://api.example/v1?token=S3cretValue9&user=carolsmith",
         "S3cretValue9"},
    };
}

// How many characters of a secret stand before a cut: one, a few, half, all but one.
std::set<qsizetype> charactersBeforeCut(qsizetype length) {
    // The limits keep short secrets in range and the set removes doubles. A phone number of 11
    // characters gives 1, 5, 10, 5 and 10, so 1, 5 and 10 are tried; the API key of 51 gives 1, 5,
    // 12, 25 and 50.
    return {1, std::min<qsizetype>(5, length - 1), std::min<qsizetype>(12, length - 1), length / 2,
            length - 1};
}

// Words up to `length` characters, ending in a blank.
QString filler(qsizetype length) {
    // One word more than needed is built, then cut to the exact length. For 7, "word word "
    // becomes "word wo" and then "word w ". The final blank keeps the secret that follows from
    // merging with a word, which could hide it from a pattern. `length` must be at least 1, as
    // back() needs a character.
    QString text = QString("word ").repeated(length / 5 + 1).left(length);
    text.back() = ' ';
    return text;
}

// Five characters in a row of `sensitive` found in `text`; empty when there are none.
QString leakedPart(const QString& text, const QString& sensitive) {
    // Slides a window of five along the sensitive text: "carol.smith", 11 characters long, is
    // tried in 7 pieces from "carol" to "smith". Shorter remains are accepted, and a sensitive
    // text needs five characters for anything to be found.
    for (qsizetype i = 0; i + 5 <= sensitive.size(); ++i) {
        if (text.contains(sensitive.mid(i, 5)))
            return sensitive.mid(i, 5);
    }
    return {};
}

} // namespace

TEST(ErrorReporter, RepeatsWithinSixtySecondsAreRecordedOnce) {
    ReporterFixture f;
    auto& r = *f.reporter;
    r.report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "t", "same");
    f.advance(30);
    r.report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "t", "same");
    EXPECT_EQ(f.bufferLines().size(), 1);
    // The window counts from the last recorded occurrence, not the suppressed one.
    f.advance(31);
    // Now 61 s after the recorded report but only 31 s after the suppressed one. If a suppressed
    // repeat renewed the window, this report would be lost too.
    r.report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "t", "same");
    EXPECT_EQ(f.bufferLines().size(), 2);
    // The same message under another type is a different report, so the window doesn't hold it
    // back.
    r.report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "other", "same");
    EXPECT_EQ(f.bufferLines().size(), 3);
}

TEST(ErrorReporter, RepeatCacheIsBoundedOldestFirst) {
    qv::ErrorReporter::Options options;
    QTemporaryDir dir;
    options.bufferPath = dir.filePath("buffer.jsonl");
    // Held by a shared pointer so that the reporter's clock function and reportNumber() work on
    // one and the same time.
    auto now = std::make_shared<QDateTime>(QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    options.now = [now] { return *now; };
    options.dedupeCapacity = 5;
    const auto reporter = ErrorReporter::create(options);
    // Steps of 10 ms give the cache entries distinct ages, while all the reports of this test
    // together span less than a tenth of a second. A repeat recorded again can thus only be due to
    // the capacity, not to an expired window.
    auto reportNumber = [&](int n) {
        *now = now->addMSecs(10);
        reporter->report(ErrorReporter::Level::error, ErrorReporter::Source::app, "t",
                         "message " + QString::number(n));
    };
    auto lines = [&] {
        // Has the reporter save what it holds before the file is read, so the line count covers
        // the reports made so far.
        reporter->saveReports();
        return QString::fromUtf8(qvtest::readFile(options.bufferPath))
            .split('\n', Qt::SkipEmptyParts);
    };
    for (int n = 0; n < 6; ++n)
        reportNumber(n);
    ASSERT_EQ(lines().size(), 6);
    // The sixth key pushed out the first, still inside its window; the last five stay known.
    reportNumber(5);
    EXPECT_EQ(lines().size(), 6);
    reportNumber(0);
    EXPECT_EQ(lines().size(), 7);
    EXPECT_EQ(messageOf(lines().last()), "message 0");
}

TEST(ErrorReporter, BufferKeepsTheNewestTwoHundredLinesPrivately) {
    ReporterFixture f;
    for (int n = 0; n < 201; ++n) {
        f.reporter->report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "t",
                           "line " + QString::number(n));
    }
    const QStringList lines = f.bufferLines();
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(messageOf(lines.first()), "line 1");
    EXPECT_EQ(messageOf(lines.last()), "line 200");
    EXPECT_TRUE(qvtest::readFile(f.bufferPath()).endsWith("\n"));
    EXPECT_EQ(qvtest::fileMode(f.bufferPath()), 0600);
}

TEST(ErrorReporter, TakingBatches) {
    ReporterFixture f;
    // Built by hand and appended directly, past the check for repeats: the second round below uses
    // the ids of the first again and all 25 must be there.
    auto event = [](int n) {
        qv::ErrorEvent e;
        e.event_id = "id-" + QString::number(n);
        e.level = "warn";
        e.source = "gateway";
        e.type = "t";
        e.message = "m" + QString::number(n);
        e.occurred_at = "2025-01-01T00:00:00Z";
        return e;
    };
    for (int n = 0; n < 3; ++n)
        f.reporter->appendToBuffer(event(n));
    EXPECT_EQ(f.reporter->takeBatch(10).size(), 3u);
    EXPECT_TRUE(QFileInfo::exists(f.bufferPath()));
    // Taking the last event empties the file but doesn't remove it.
    EXPECT_EQ(QFileInfo(f.bufferPath()).size(), 0);
    EXPECT_TRUE(f.reporter->takeBatch(10).empty());

    for (int n = 0; n < 25; ++n)
        f.reporter->appendToBuffer(event(n));
    const auto batch = f.reporter->takeBatch(10);
    ASSERT_EQ(batch.size(), 10u);
    EXPECT_EQ(batch.front().event_id, "id-0");
    // The take removes just the ten it returned, from the front; the other 15 stay for later.
    EXPECT_EQ(f.bufferLines().size(), 15);

    // Lines that are not events are dropped by the take that reaches them.
    qvtest::writeFile(
        f.bufferPath(),
        "not json\n\n{\"event_id\":\"x\"}\n"
        R"({"event_id":"a","level":"warn","source":"gateway","type":"t","message":"",)"
        R"("occurred_at":"z","context":{"n":null,"l":[1],"b":true,"i":7,"d":1.5,"s":"x"},"extra":1})"
        "\n");
    const auto mixed = f.reporter->takeBatch(10);
    // Only the last line qualifies: the third has an id but none of the other fields. An empty
    // message and an unknown extra field do no harm, and the absent stack stays unset.
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_FALSE(mixed[0].stack);
    // Context values are flat: null and the list turn into empty strings, while the boolean, the
    // numbers and the text keep their types.
    EXPECT_EQ(*mixed[0].context,
              nlohmann::json::parse(R"({"n":"","l":"","b":true,"i":7,"d":1.5,"s":"x"})"));
    // The rejected lines went with the same take; otherwise they would be met again each time.
    EXPECT_TRUE(f.reporter->takeBatch(10).empty());
}

TEST(ErrorReporter, ConcurrentAppendsAndTakesLoseNothing) {
    ReporterFixture f;
    constexpr int kThreads = 6;
    constexpr int kEach = 20;
    std::vector<std::thread> writers;
    QSet<QString> taken;
    std::mutex takenMutex;
    std::atomic<bool> writing{true};
    // Takes small batches while the writers append, so that both sides keep rewriting the file in
    // turn. An append lost between a take's read and its write would show in the final count.
    std::thread taker([&] {
        while (writing) {
            for (const auto& e : f.reporter->takeBatch(3)) {
                const std::lock_guard lock(takenMutex);
                taken.insert(e.message);
            }
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n) {
                // The thread and loop numbers make each message unique; equal ones would be
                // dropped as repeats and look like losses.
                f.reporter->report(ErrorReporter::Level::warn, ErrorReporter::Source::gateway, "t",
                                   QString("%1-%2").arg(t).arg(n));
            }
        });
    }
    for (auto& w : writers)
        w.join();
    // Cleared only after the writers have ended. The taker may leave with events still buffered,
    // so a last take, now without rivals, collects the rest before the 120 messages are counted.
    writing = false;
    taker.join();
    for (const auto& e : f.reporter->takeBatch(ErrorReporter::maxBufferLines))
        taken.insert(e.message);
    EXPECT_EQ(taken.size(), kThreads * kEach);
}

TEST(ErrorReporter, EachKindOfGatewayLineBecomesOneRedactedReport) {
    const std::string key = seedKey();
    ReporterFixture f(qvtest::telemetryService().apiBaseURL() + "/v1/error-report");
    f.apiKey = QString::fromStdString(key);
    // 48 hexadecimal digits, planted in three of the lines below and searched for in each event's
    // raw text.
    const QString hex = QString("ab12").repeated(12);
    const QString lines[] = {
        "[gateway] Config invalid at " + QDir::homePath() + "/.vantorix-quorvane/vantorix.json",
        "ws Disconnected code=1006 from 13912345678",
        "client missing scope operator.admin token " + hex,
        "listen EADDRINUSE: address already in use 127.0.0.1:8789",
        "UnhandledRejection: fetch https://x.example/a?apikey=" + hex + " failed",
        "Plugin lark FAILED TO LOAD: mail dave@example.com",
        "unauthorized: Bearer " + hex,
        "ordinary line nobody reports",
        "disconnected without the abnormal code",
    };
    for (const QString& line : lines)
        f.reporter->classifyGatewayLogLine(line);
    // Nine lines go in and seven reports come out: the last two match no rule, the ninth because a
    // disconnect needs the code 1006.
    ASSERT_EQ(f.bufferLines().size(), 7);

    struct Expected {
        const char* type;
        const char* level;
        const char* source;
        QString message;
    };
    // In the order of `lines`, as the checks below pair the two by index. Some kinds carry a fixed
    // message whatever the line said; the others carry the line itself with its secrets masked.
    const Expected expected[] = {
        {"config_corrupt", "fatal", "gateway",
         "vantorix.json 配置损坏，gateway 以 best-effort 模式运行"},
        {"gateway_disconnect", "warn", "gateway",
         "WebSocket disconnected code=1006 (abnormal closure)"},
        {"auth_missing_scope", "warn", "gateway",
         "client missing scope operator.admin token [REDACTED_HEX]"},
        {"gateway_port_conflict", "fatal", "gateway", "Port already in use"},
        {"gateway_uncaught_exception", "fatal", "gateway",
         "UnhandledRejection: fetch https://x.example/a?[REDACTED_QUERY] failed"},
        {"plugin_load_failed", "error", "plugin", "Plugin lark FAILED TO LOAD: mail ***@***.***"},
        {"auth_error", "warn", "gateway", "device token mismatch"},
    };
    f.reporter->flush();
    ASSERT_TRUE(qvtest::telemetryService().waitForRequests("/v1/error-report", 1,
                                                           std::chrono::seconds(10)));
    const auto request = qvtest::telemetryService().requests("/v1/error-report").back();
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
    const nlohmann::json body = request.jsonBody();
    ASSERT_EQ(body["events"].size(), 7u);
    EXPECT_EQ(body["session_id"], f.reporter->sessionId.toStdString());
    EXPECT_TRUE(QString::fromStdString(body["os_version"]).startsWith("Linux "));
    for (std::size_t i = 0; i < 7; ++i) {
        const nlohmann::json& event = body["events"][i];
        EXPECT_EQ(event["type"], expected[i].type);
        EXPECT_EQ(event["level"], expected[i].level);
        EXPECT_EQ(event["source"], expected[i].source);
        EXPECT_EQ(event["message"], expected[i].message.toStdString());
        EXPECT_FALSE(event.contains("stack"));
        // The raw text repeats the line even where the message is fixed, so the masking has to be
        // checked here for all seven.
        const std::string raw = event["context"]["raw"];
        EXPECT_EQ(raw.find(QDir::homePath().toStdString()), std::string::npos) << raw;
        EXPECT_EQ(raw.find(hex.toStdString()), std::string::npos) << raw;
        EXPECT_EQ(raw.find("dave@"), std::string::npos);
        EXPECT_EQ(raw.find("13912345678"), std::string::npos);
    }
    EXPECT_EQ(body["events"][1]["context"]["disconnect_code"], 1006);
}

TEST(ErrorReporter, ClassificationRules) {
    // 18 characters and 482 more make 500, past both the 300 kept as message and the 200 kept as
    // raw text.
    const QString long500 = "uncaughtException " + QString(482, 'x');
    auto classify = [redactor = qv::Redactor()](const QString& line) {
        return qv::GatewayLogClassifier::classify(line, redactor);
    };
    // The line fits two rules, and the one for the missing scope comes first.
    EXPECT_EQ(classify("a line with unauthorized and missing scope")->type, "auth_missing_scope");
    EXPECT_EQ(classify("UNAUTHORIZED")->message, "device token mismatch");
    EXPECT_EQ(classify("json5 parse failed")->context.at("raw").toString(), "json5 parse failed");
    EXPECT_FALSE(classify("disconnected code=1000"));
    // A disconnect with another code doesn't end the search: the later rule for "unauthorized"
    // still applies.
    EXPECT_EQ(classify("disconnected code=1000 unauthorized")->type, "auth_error");
    const auto finding = classify(long500);
    EXPECT_EQ(finding->message.size(), 300);
    EXPECT_EQ(finding->context.at("raw").toString().size(), 200);
    // A line about a broken configuration may keep 300 characters of raw text, where the line
    // above keeps 200.
    EXPECT_EQ(classify("Config Invalid " + QString(400, 'y'))->context.at("raw").toString().size(),
              300);
    EXPECT_FALSE(classify("an ordinary line\r"));
}

// A secret that a cut at 200 or 300 characters would halve leaves no part of itself in the
// report: the line is masked whole before any cut.
TEST(ErrorReporter, NoPartOfASecretAcrossACut) {
    ReporterFixture f;
    f.secrets = {kCutApiKey};
    const QString head = "unhandledRejection: ";
    // Rule 5 keeps 300 characters of the line as its message and 200 as "raw".
    for (const Secret& secret : kindsOfSecret()) {
        for (const qsizetype cut : {200, 300}) {
            for (const qsizetype before : charactersBeforeCut(secret.text.size())) {
                // Puts exactly `before` characters of the secret ahead of the cut. For the e-mail
                // with cut 200 and before 5, the head takes 20 and the filler 175, so the secret
                // starts at 195 and its other 18 characters lie beyond. The dots make the line
                // longer than either cut.
                const QString line = head + filler(cut - before - head.size()) + secret.text +
                                     " after" + QString(300, '.');
                ASSERT_EQ(line.indexOf(secret.text), cut - before);
                // Cut short, two masked lines can read alike: past the window, each is reported.
                f.advance(61);
                f.reporter->classifyGatewayLogLine(line);
                const auto events = f.reporter->takeBatch(10);
                ASSERT_EQ(events.size(), 1u) << secret.kind;
                const QString raw =
                    QString::fromStdString(events[0].context->at("raw").get<std::string>());
                // An upper bound only, since a mask is seldom as long as what it replaces and
                // moves the place of the cut.
                EXPECT_LE(events[0].message.size(), 300);
                EXPECT_LE(raw.size(), 200);
                for (const QString& text : {events[0].message, raw})
                    EXPECT_EQ(leakedPart(text, secret.sensitive), "")
                        << secret.kind << " starting " << before << " before " << cut << ": "
                        << text;
            }
        }
    }
}

// The same at the 2,000-character cut of a report's message, stack and context texts.
TEST(ErrorReporter, NoPartOfASecretAcrossTheReportCut) {
    ReporterFixture f;
    f.secrets = {kCutApiKey};
    for (const Secret& secret : kindsOfSecret()) {
        for (const qsizetype before : charactersBeforeCut(secret.text.size())) {
            const QString text = filler(qv::Redactor::maxLength - before) + secret.text + " after" +
                                 QString(300, '.');
            // Reports masked and cut to the same text would count as repeats, so the clock first
            // leaves the window.
            f.advance(61);
            // One text goes in as message, stack and context value, so the three paths through
            // masking and cutting are tested alike. The number beside it must come through
            // unchanged.
            f.reporter->report(ErrorReporter::Level::error, ErrorReporter::Source::app, "cut", text,
                               text, ErrorReporter::Context{{"detail", text}, {"count", 7}});
            const auto events = f.reporter->takeBatch(10);
            ASSERT_EQ(events.size(), 1u) << secret.kind;
            ASSERT_TRUE(events[0].stack && events[0].context);
            const QString detail =
                QString::fromStdString(events[0].context->at("detail").get<std::string>());
            EXPECT_EQ(events[0].context->at("count"), 7);
            const std::pair<const char*, QString> fields[] = {
                {"message", events[0].message}, {"stack", *events[0].stack}, {"context", detail}};
            for (const auto& [field, value] : fields) {
                EXPECT_LE(value.size(), qv::Redactor::maxLength) << field;
                EXPECT_EQ(leakedPart(value, secret.sensitive), "")
                    << secret.kind << " in the " << field << ", starting " << before
                    << " before the cut: " << value.right(40);
            }
        }
    }
}

TEST(ErrorReporter, RefusedOrUnsentBatchIsKeptAndSentLater) {
    const std::string key = seedKey();
    auto& service = qvtest::telemetryService();
    for (const bool transportFailure : {false, true}) {
        SCOPED_TRACE(transportFailure ? "transport failure" : "HTTP 500");
        ReporterFixture f(transportFailure ? "http://127.0.0.1:9/v1/error-report"
                                           : service.apiBaseURL() + "/v1/error-report");
        f.apiKey = QString::fromStdString(key);
        // The scripted 500 answers a single request, so later ones get the service's usual reply.
        if (!transportFailure)
            service.script("/v1/error-report", {.status = 500, .times = 1});
        for (int n = 0; n < 12; ++n) {
            f.reporter->report(ErrorReporter::Level::error, ErrorReporter::Source::gateway, "t",
                               "kept " + QString::number(n));
        }
        const QStringList before = f.bufferLines();
        f.reporter->flush();
        // The two that stayed, then the ten that came back, in their order and as they were.
        ASSERT_TRUE(qvtest::waitUntil([&] { return f.bufferLines().size() == 12; }));
        // A flush takes ten of the twelve. When they can't be delivered they are appended behind
        // the two left, so the order becomes 10, 11, 0 to 9. The lines are compared whole: ids and
        // times must survive the round trip.
        EXPECT_EQ(f.bufferLines(), before.mid(10) + before.mid(0, 10));
    }
    // The next flushes deliver them.
    ReporterFixture f(service.apiBaseURL() + "/v1/error-report");
    f.apiKey = QString::fromStdString(key);
    f.reporter->report(ErrorReporter::Level::error, ErrorReporter::Source::gateway, "t", "late");
    // The service may hold events from before, so delivery is judged by growth from this count.
    const std::size_t accepted = service.errorEvents().size();
    f.reporter->flush();
    ASSERT_TRUE(qvtest::waitUntil([&] { return service.errorEvents().size() == accepted + 1; }));
    EXPECT_TRUE(f.bufferLines().isEmpty());
}

TEST(ErrorReporter, WithoutAKeyNothingLeaves) {
    ReporterFixture f(qvtest::telemetryService().apiBaseURL() + "/v1/error-report");
    f.reporter->report(ErrorReporter::Level::error, ErrorReporter::Source::app, "t", "stays");
    // No key and an empty key must act alike: the flush may not take the report out of the buffer.
    for (const std::optional<QString>& key :
         {std::optional<QString>(), std::optional<QString>("")}) {
        f.apiKey = key;
        f.reporter->flush();
        EXPECT_EQ(f.bufferLines().size(), 1);
    }
}

TEST(ErrorReporter, UncaughtException) {
    ReporterFixture f;
    // Without a reason the message still ends in the colon and blank, and an empty list of frames
    // gives no stack at all instead of an empty one.
    f.reporter->handleUncaughtException("std::runtime_error", std::nullopt, {});
    QStringList symbols;
    for (int n = 0; n < 40; ++n)
        symbols << "frame " + QString::number(n) + " " + QDir::homePath() + "/lib.so";
    f.reporter->handleUncaughtException("SIGSEGV", "Segmentation fault", symbols);
    const auto events = f.reporter->takeBatch(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "std::runtime_error: ");
    EXPECT_FALSE(events[0].stack);
    EXPECT_EQ(events[1].type, "crash");
    EXPECT_EQ(events[1].level, "fatal");
    EXPECT_EQ(events[1].source, "app");
    const QStringList stack = events[1].stack->split('\n');
    // Of the 40 frames the first 30 are kept, 0 to 29, and the home folder in them is shortened to
    // "~".
    EXPECT_EQ(stack.size(), 30);
    EXPECT_EQ(stack.last(), "frame 29 ~/lib.so");
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                    .match(events[1].occurred_at)
                    .hasMatch());
}
