#include "guardian/GatewayLogScanner.h"
#include "guardian/GuardianManager.h"
#include "guardian/GuardianWatchdog.h"
#include "platform/Clock.h"
#include "qvservice/Service.h"
#include "support/temp_home.h"
#include "telemetry_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>

using qv::ErrorReporter;
using qv::GatewayLogScanner;
using qv::GuardianWatchdog;

namespace {

// The guardian's side as the watchdog sees it: an offline count and a repair flag under
// one lock, and a repair that the test scripts.
struct Guardian {
    std::mutex lock;
    int offline = 0;
    bool repairing = false;
    std::atomic<int> repairs{0};
    std::atomic<int> flushes{0};
    std::atomic<int> probes{0};
    std::function<bool()> alive = [] { return false; };
    std::function<void()> repair = [] {};

    GuardianWatchdog::Hooks hooks(const QString& logPath) {
        GuardianWatchdog::Hooks h;
        h.logPath = logPath;
        h.flush = [this] { ++flushes; };
        h.isMainInstanceAlive = [this] {
            ++probes;
            return alive();
        };
        h.offlineSeconds = [this] {
            const std::lock_guard guard(lock);
            return offline;
        };
        h.setOfflineSeconds = [this](qint64 n) {
            const std::lock_guard guard(lock);
            offline = n;
        };
        h.beginRepair = [this] {
            const std::lock_guard guard(lock);
            if (repairing)
                return false;
            repairing = true;
            return true;
        };
        h.performRepair = [this] {
            ++repairs;
            repair();
        };
        return h;
    }
    int offlineSeconds() {
        const std::lock_guard guard(lock);
        return offline;
    }
    void endRepair(bool recovered) {
        const std::lock_guard guard(lock);
        if (recovered)
            offline = 0;
        repairing = false;
    }
};

// Counts the times a file is replaced: every atomic write renames a new file onto it. The
// temporary file's creation is watched too: it stands between two renames, which the kernel
// would otherwise merge into one event while neither is read.
class ReplacementCounter {
public:
    explicit ReplacementCounter(const QString& path)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(QFileInfo(path).fileName()) {
        ::inotify_add_watch(fd_, QFile::encodeName(QFileInfo(path).path()).constData(),
                            IN_MOVED_TO | IN_CREATE);
    }
    ~ReplacementCounter() { ::close(fd_); }
    ReplacementCounter(const ReplacementCounter&) = delete;
    ReplacementCounter& operator=(const ReplacementCounter&) = delete;

    int count() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
                    QFile::decodeName(event->name) == name_)
                    ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    QString name_;
    int count_ = 0;
};

// A gateway log of `count` distinct lines that rule 5 reports, numbered from `first`.
QByteArray reportedLines(int first, int count) {
    QByteArray text;
    for (int n = first; n < first + count; ++n)
        text += "[agent] unhandledRejection: failure " + QByteArray::number(n) + "\n";
    return text;
}

QStringList messages(const QStringList& bufferLines) {
    QStringList result;
    for (const QString& line : bufferLines) {
        const auto json = nlohmann::json::parse(line.toStdString());
        result << QString::fromStdString(json.at("message").get<std::string>());
    }
    return result;
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { qv::Clock::shared().setScale(0.001); }
    void TearDown() override { qv::Clock::shared().setScale(1); }
    // A watchdog on the log in `dir` that feeds `r`'s reporter and flushes it.
    std::unique_ptr<GuardianWatchdog> watchdogInto(qvtest::ReporterFixture& r, Guardian& g) {
        GuardianWatchdog::Hooks hooks = g.hooks(dir.filePath("gateway.log"));
        hooks.classify = GuardianWatchdog::classifyInto(*r.reporter);
        hooks.flush = [&r] { r.reporter->flush(); };
        return std::make_unique<GuardianWatchdog>(std::move(hooks));
    }
    QTemporaryDir dir;
};

} // namespace

TEST_F(Watchdog, CountsFailedProbesAndRepairsAtTwoMinutes) {
    Guardian g;
    g.repair = [&] { g.endRepair(false); };
    GuardianWatchdog w(g.hooks(dir.filePath("gateway.log")));
    w.firstCycle();
    EXPECT_EQ(g.flushes, 1);
    for (const int expected : {30, 60, 90}) {
        w.cycle();
        EXPECT_EQ(g.offline, expected);
        EXPECT_EQ(g.repairs, 0);
    }
    w.cycle();
    EXPECT_EQ(g.offline, 120);
    EXPECT_EQ(g.repairs, 1);
    // A failed repair leaves the count: the next cycle repairs again.
    w.cycle();
    EXPECT_EQ(g.offline, 150);
    EXPECT_EQ(g.repairs, 2);
    EXPECT_EQ(g.flushes, 6);
}

TEST_F(Watchdog, NoSecondRepairWhileOneRunsAndASuccessResets) {
    Guardian g;
    GuardianWatchdog w(g.hooks(dir.filePath("gateway.log")));
    // A manual repair holds the flag: the count grows, no repair starts.
    {
        const std::lock_guard guard(g.lock);
        g.repairing = true;
    }
    for (int i = 0; i < 6; ++i)
        w.cycle();
    EXPECT_EQ(g.offline, 180);
    EXPECT_EQ(g.repairs, 0);
    g.endRepair(false);
    g.repair = [&] { g.endRepair(true); };
    w.cycle();
    EXPECT_EQ(g.repairs, 1);
    EXPECT_EQ(g.offline, 0);
    // Down once, then up: the count goes back to 0.
    w.cycle();
    EXPECT_EQ(g.offline, 30);
    g.alive = [] { return true; };
    w.cycle();
    EXPECT_EQ(g.offline, 0);
}

// A gateway that has just written 20,000 distinct reported lines: one cycle classifies them
// all, writes the buffer once (its newest 200 reports, less the batch the upload took) and
// still probes.
TEST_F(Watchdog, ACycleOfManyReportsWritesTheBufferOnceAndProbes) {
    qvtest::ReporterFixture r;
    r.apiKey = "watchdog-test-key";
    Guardian g;
    g.alive = [] { return true; };
    const auto w = watchdogInto(r, g);
    constexpr int kLines = 20000;
    static_assert(kLines <= GuardianWatchdog::maxLinesPerCycle);
    qvtest::writeFile(dir.filePath("gateway.log"), reportedLines(0, kLines));
    ReplacementCounter writes(r.bufferPath());

    w->cycle();
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(g.probes, 1);
    const QStringList buffered = messages(r.bufferLines());
    ASSERT_EQ(buffered.size(), ErrorReporter::maxBufferLines - ErrorReporter::maxBatchSize);
    EXPECT_EQ(buffered.last(), "[agent] unhandledRejection: failure 19999");
    // The next cycle finds nothing new: it only takes the next batch, and probes again.
    w->cycle();
    EXPECT_EQ(writes.count(), 2);
    EXPECT_EQ(g.probes, 2);
}

// More than a cycle's share of reported lines: the rest waits for the next cycle, which goes
// on from the very next line, and every cycle probes.
TEST_F(Watchdog, ABacklogIsReportedOverLaterCyclesWithoutALineLost) {
    qvtest::ReporterFixture r;
    Guardian g;
    const auto w = watchdogInto(r, g);
    constexpr int kShare = static_cast<int>(GuardianWatchdog::maxLinesPerCycle);
    // Ordinary lines between them cost nothing against the share.
    QByteArray log = reportedLines(0, kShare - 1) + "[gateway] GET /healthz 200\n" +
                     reportedLines(kShare - 1, 151);
    qvtest::writeFile(dir.filePath("gateway.log"), log);
    ReplacementCounter writes(r.bufferPath());

    w->cycle();
    EXPECT_EQ(g.probes, 1);
    EXPECT_EQ(messages(r.bufferLines()).last(),
              "[agent] unhandledRejection: failure " + QString::number(kShare - 1));
    w->cycle();
    EXPECT_EQ(g.probes, 2);
    // The newest 200 reports, the cycles' share joined without a gap or a repeat.
    QStringList expected;
    for (int n = kShare + 150 - 200; n < kShare + 150; ++n)
        expected << "[agent] unhandledRejection: failure " + QString::number(n);
    EXPECT_EQ(messages(r.bufferLines()), expected);
    const int written = writes.count();
    EXPECT_EQ(written, 2);
    w->cycle();
    EXPECT_EQ(g.probes, 3);
    EXPECT_EQ(writes.count(), written) << "nothing new, nothing written";
}

// A token in a gateway log line reaches the service in no part, however the line reaches
// the watchdog: longer than a chunk with the token across the cut, or written in two parts
// with a cycle between them.
TEST_F(Watchdog, NoPieceOfATokenReachesTheServiceWhereverTheLineIsCut) {
    auto& service = qvtest::telemetryService();
    const std::string key = service.addAccount({.username = "watchdog-cut"});
    qvtest::ReporterFixture r(service.apiBaseURL() + "/v1/error-report");
    Guardian g;
    g.alive = [] { return true; };
    const auto w = watchdogInto(r, g);
    // Every six digits in a row hold a letter, which no identifier or time in a report does
    // in the same place.
    const QByteArray token = QByteArray("3fa9c02e7bd1").repeated(4);
    auto append = [&](const QByteArray& bytes) {
        QFile log(dir.filePath("gateway.log"));
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(bytes);
    };

    // 28 digits before the chunk's end, 20 after it.
    QByteArray longLine = "[agent] unhandledRejection while reading ";
    longLine += QByteArray(GatewayLogScanner::chunkSize - 29 - longLine.size(), 'x') + ' ';
    longLine += token + " unhandledRejection again\n";
    ASSERT_EQ(longLine.indexOf(token), GatewayLogScanner::chunkSize - 28);
    append(longLine);
    w->cycle();
    // 19 digits, a cycle, then the other 29.
    append("[agent] unhandledRejection token=" + token.left(19));
    w->cycle();
    append(token.mid(19) + " unhandledRejection retry\n");
    w->cycle();

    const std::size_t before = service.requests("/v1/error-report").size();
    r.apiKey = QString::fromStdString(key);
    r.reporter->flush();
    ASSERT_TRUE(service.waitForRequests("/v1/error-report", before + 1, std::chrono::seconds(60)))
        << "the report never reached the service";
    const qvservice::RecordedRequest sent = service.requests("/v1/error-report").at(before);
    for (qsizetype i = 0; i + 6 <= token.size(); ++i)
        EXPECT_EQ(sent.body.find(token.mid(i, 6).toStdString()), std::string::npos)
            << "digits " << i << " to " << i + 5 << " of the token left: " << sent.body;
    // The long line's two pieces, and the line written in two parts as one.
    const nlohmann::json events = sent.jsonBody().at("events");
    ASSERT_EQ(events.size(), 3u) << sent.body;
    EXPECT_EQ(events[2]["message"], "[agent] unhandledRejection token=[REDACTED_HEX] "
                                    "unhandledRejection retry");
}

// The real thread and the real probe: the main gateway answers, is killed, and after 120 s
// of (sped-up) time exactly one repair runs at a time.
TEST_F(Watchdog, ThreadRepairsAKilledGatewayOnceAtATime) {
    auto gateway = std::make_unique<qvservice::Service>(qvservice::ServiceOptions{.port = 8789});
    if (!gateway->start())
        GTEST_SKIP() << "port 8789 is taken: " << gateway->lastError();
    ASSERT_TRUE(qv::GuardianManager::isMainInstanceAlive());

    // The thread outlives the test, so everything it touches does too.
    struct Shared {
        Guardian g;
        std::atomic<int> concurrent{0};
        std::atomic<int> mostConcurrent{0};
        std::atomic<int> releasedRepairs{0};
    };
    auto* s = new Shared;
    s->g.alive = [] { return qv::GuardianManager::isMainInstanceAlive(); };
    s->g.repair = [s] {
        const int now = ++s->concurrent;
        s->mostConcurrent = std::max(s->mostConcurrent.load(), now);
        // Each repair waits for the test to let it end; the third one never ends, which
        // parks the thread for the rest of the process.
        const int mine = s->g.repairs;
        while (s->releasedRepairs < mine)
            QThread::msleep(5);
        --s->concurrent;
        s->g.endRepair(false);
    };
    auto* w = new GuardianWatchdog(s->g.hooks(dir.filePath("gateway.log")));
    w->start();
    // Alive for a few cycles: nothing counted.
    QThread::msleep(300);
    EXPECT_EQ(s->g.offlineSeconds(), 0);
    gateway.reset();
    ASSERT_TRUE(qvtest::waitUntil([&] { return s->g.repairs == 1; }, 20000));
    EXPECT_GE(s->g.offlineSeconds(), 120);
    // While it runs, the thread is inside the repair: no cycle, no second repair.
    QThread::msleep(300);
    EXPECT_EQ(s->g.repairs, 1);
    s->releasedRepairs = 1;
    // The repair failed and the gateway is still down: the next cycle repairs again.
    ASSERT_TRUE(qvtest::waitUntil([&] { return s->g.repairs == 2; }, 20000));
    EXPECT_EQ(s->mostConcurrent, 1);
    EXPECT_GE(s->g.offlineSeconds(), 150);
}
