// The watchdog's log scan and the error reporter's classification, in one run:
//  - a scan cycle costs the same on a 1 GB log as on a 1 KB log when the new bytes are the
//    same (the ratio is printed; at most 1.2 is expected);
//  - classifying log text, with the redaction of what it reports, keeps up with a third of
//    the speed at which the machine merely reads that text from a file (ratio printed);
//  - the whole watchdog cycle (scan, reports written once, upload started, probe) gets
//    through 20,000 distinct reported lines in under 1 s of work, and the probe keeps its
//    30-s beat (both printed last);
//  - a line of the application's own log, masked as reports are: its cost, with the
//    masking's share (printed; the masking is expected to stay a small part of it).
#include "guardian/GatewayLogScanner.h"
#include "guardian/GuardianWatchdog.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Redactor.h"
#include "telemetry/ErrorReporter.h"
#include "telemetry/GatewayLogClassifier.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Gateway log text as the runtime writes it, with `reportedPer10k` lines in ten thousand
// that a rule reports.
QByteArray logText(qsizetype bytes, quint32 seed, int reportedPer10k) {
    QRandomGenerator random(seed);
    static const char* ordinary[] = {
        "[gateway] GET /healthz 200 1ms",
        "[gateway] POST /v1/chat/completions 200 842ms model=custom-api-quorvane-ai/default",
        "[ws] client connected id=webchat-3f2a role=operator scopes=operator.read",
        "[agent] session main: tool call read_file path=workspace/notes.md",
        "[cron] tick: 0 jobs due",
        "[plugins] loaded telegram 1.4.2 in 38ms",
        "[ws] frame method=chat.send bytes=512",
        "[agent] 回复已发送 tokens=231 latency=1.2s",
        "[config] reloaded vantorix.json (3 changes)",
    };
    static const char* reported[] = {
        "[ws] client disconnected code=1006 reason=",
        "[gateway] Error: listen EADDRINUSE: address already in use 127.0.0.1:8789",
        "[plugins] plugin lark failed to load: Cannot find module '@larksuite/sdk'",
        "[ws] unauthorized: device_token_mismatch for device 4f1c",
        "[agent] unhandledRejection: fetch failed https://api.example/v1?key=abc at /home/ann/x.js",
    };
    QByteArray text;
    text.reserve(bytes + 256);
    qint64 t = 1'700'000'000;
    while (text.size() < bytes) {
        ++t;
        text += "2025-06-01T10:" + QByteArray::number(t / 60 % 60) + ":" +
                QByteArray::number(t % 60) + ".123Z ";
        if (static_cast<int>(random.bounded(10000)) < reportedPer10k)
            text += reported[random.bounded(5)];
        else
            text += ordinary[random.bounded(9)];
        text += " req=" + QByteArray::number(random.generate(), 16) + "\n";
    }
    return text;
}

void appendFile(const QString& path, const QByteArray& data) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ::write(fd, data.constData(), static_cast<size_t>(data.size()));
    ::close(fd);
}

// The same classification and redaction the reporter applies, without its buffer file.
void classifyAndRedact(QByteArrayView text, const qv::Redactor& redactor, std::size_t& reports) {
    qv::GatewayLogClassifier::forEachCandidateLine(text, [&](QByteArrayView line) {
        if (const auto finding =
                qv::GatewayLogClassifier::classify(QString::fromUtf8(line), redactor)) {
            benchmark::DoNotOptimize(redactor.redact(finding->message));
            for (const auto& [key, value] : finding->context)
                if (value.typeId() == QMetaType::QString)
                    benchmark::DoNotOptimize(redactor.redact(value.toString()));
            ++reports;
        }
    });
}

QTemporaryDir& workDir() {
    static QTemporaryDir dir;
    return dir;
}

const QByteArray& newBytes() {
    static const QByteArray bytes = logText(64 * 1024, 7, 1);
    return bytes;
}

// One scan cycle over 64 KB of new lines, on a log that already holds `existing` bytes (a
// sparse file, so a gigabyte costs no disk).
void BM_WatchdogScan(benchmark::State& state) {
    const qint64 existing = state.range(0);
    const QString path = workDir().filePath("gateway-" + QString::number(existing) + ".log");
    QFile::remove(path);
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0600);
        ::ftruncate(fd, existing);
        ::close(fd);
    }
    qv::ErrorReporter::Options options;
    options.bufferPath = workDir().filePath("buffer-" + QString::number(existing) + ".jsonl");
    const auto reporter = qv::ErrorReporter::create(options);
    qv::GatewayLogScanner scanner(path, [&](QByteArrayView text, qv::Redactor::Cut cut) {
        return reporter->classifyGatewayLog(text, qv::GatewayLogClassifier::anyNumber, cut).bytes;
    });
    // What the first cycles read, a bounded part each; later cycles read only what is new.
    while (scanner.logScanOffset() < static_cast<quint64>(existing))
        scanner.scan();
    for (auto _ : state) {
        appendFile(path, newBytes());
        const auto start = std::chrono::steady_clock::now();
        scanner.scan();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * newBytes().size());
    QFile::remove(path);
}
BENCHMARK(BM_WatchdogScan)->Arg(1024)->Arg(qint64{1} << 30)->UseManualTime()->MinTime(1.0);

// The same two cycles taken turn about, the order swapped every round, so that the load of
// a shared machine falls on both alike. A cycle takes some 20 µs: one preemption inflates a
// mean, so the ratio printed compares medians, and the spread of each is shown beside it.
void BM_WatchdogScanPaired(benchmark::State& state) {
    struct Log {
        QString path;
        std::shared_ptr<qv::ErrorReporter> reporter;
        std::unique_ptr<qv::GatewayLogScanner> scanner;
        std::vector<double> seconds;
    };
    std::array<Log, 2> logs;
    const std::array<qint64, 2> sizes = {1024, qint64{1} << 30};
    for (int i = 0; i < 2; ++i) {
        Log& log = logs[i];
        log.path = workDir().filePath("paired-" + QString::number(sizes[i]) + ".log");
        QFile::remove(log.path);
        const int fd = ::open(QFile::encodeName(log.path).constData(), O_WRONLY | O_CREAT, 0600);
        ::ftruncate(fd, sizes[i]);
        ::close(fd);
        qv::ErrorReporter::Options options;
        options.bufferPath = workDir().filePath("paired-buffer-" + QString::number(i) + ".jsonl");
        log.reporter = qv::ErrorReporter::create(options);
        log.scanner = std::make_unique<qv::GatewayLogScanner>(
            log.path, [reporter = log.reporter.get()](QByteArrayView text, qv::Redactor::Cut cut) {
                return reporter->classifyGatewayLog(text, qv::GatewayLogClassifier::anyNumber, cut)
                    .bytes;
            });
        while (log.scanner->logScanOffset() < static_cast<quint64>(sizes[i]))
            log.scanner->scan();
    }
    int round = 0;
    for (auto _ : state) {
        double total = 0;
        for (int turn = 0; turn < 2; ++turn) {
            Log& log = logs[(turn + round) % 2];
            appendFile(log.path, newBytes());
            const auto start = std::chrono::steady_clock::now();
            log.scanner->scan();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            log.seconds.push_back(seconds);
            total += seconds;
        }
        state.SetIterationTime(total);
        ++round;
    }
    const char* names[] = {"small", "large"};
    for (int i = 0; i < 2; ++i) {
        std::vector<double>& seconds = logs[i].seconds;
        std::sort(seconds.begin(), seconds.end());
        const auto at = [&](double fraction) {
            return seconds.empty() ? 0.0
                                   : seconds[static_cast<size_t>(fraction * (seconds.size() - 1))];
        };
        state.counters[std::string(names[i]) + "_p10"] = at(0.1);
        state.counters[std::string(names[i]) + "_p50"] = at(0.5);
        state.counters[std::string(names[i]) + "_p90"] = at(0.9);
        QFile::remove(logs[i].path);
    }
}
BENCHMARK(BM_WatchdogScanPaired)->UseManualTime()->MinTime(2.0);

// A healthy gateway's log: one reported line in ten thousand. The second text, one in a
// hundred, shows what a log full of errors costs (each one classified and redacted).
const QByteArray& bulkText(int reportedPer10k = 1) {
    static const QByteArray healthy = logText(64 * 1024 * 1024, 11, 1);
    static const QByteArray failing = logText(64 * 1024 * 1024, 11, 100);
    return reportedPer10k == 1 ? healthy : failing;
}

void BM_ReadLog(benchmark::State& state) {
    const QString path = workDir().filePath("bulk.log");
    if (!QFile::exists(path))
        appendFile(path, bulkText());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (auto _ : state) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        qint64 total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()))) > 0;)
            total += n;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * bulkText().size());
}
BENCHMARK(BM_ReadLog)->MinTime(1.0);

void BM_ClassifyAndRedact(benchmark::State& state) {
    const qv::Redactor redactor([] { return QStringList{"sk-benchmark-key-000000000000"}; });
    const QByteArray& text = bulkText(static_cast<int>(state.range(0)));
    std::size_t reports = 0;
    for (auto _ : state)
        classifyAndRedact(text, redactor, reports);
    state.SetBytesProcessed(state.iterations() * text.size());
    state.counters["reports"] =
        benchmark::Counter(static_cast<double>(reports) / state.iterations());
}
BENCHMARK(BM_ClassifyAndRedact)->Arg(1)->Arg(100)->MinTime(1.0);

// Lines as the application logs them: most carry nothing to mask, some an address with a
// query, a reply, a path in the home folder or a token.
const QStringList& logMessages() {
    static const QStringList messages = {
        "✅ gateway 已启动 (pid 41233)",
        "状态检查: running, 127.0.0.1:8789 answered in 3 ms",
        "GET http://127.0.0.1:18080/v1/user/balance -> 200 "
        "{\"balance\":\"12.50\",\"today\":\"0.31\"}",
        "open quorvane://skill/use/notes?source=dashboard&from=carol@example.com",
        "写入 " + QDir::homePath() + "/.vantorix-quorvane/vantorix.json (1832 bytes)",
        "[ws] connect ok token=3fa9c02e7bd13fa9c02e7bd13fa9c02e7bd13fa9c02e7bd1",
        "models: custom-api-quorvane-ai/default, custom-api-quorvane-ai/fast (2)",
        "onboarding: workspace has onboarding_pending, no channel configured",
    };
    return messages;
}

const QStringList& logSecrets() {
    static const QStringList secrets = {"sk-benchmark-key-000000000000",
                                        QString("0123456789abcdef").repeated(3),
                                        QString("fedcba9876543210").repeated(3)};
    return secrets;
}

// One line through the application's log: masked, escaped, written to standard output (here
// /dev/null) and to the log file.
void BM_LogLine(benchmark::State& state) {
    qv::setLogSecrets([] { return logSecrets(); });
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    qsizetype n = 0;
    for (auto _ : state)
        qv::logLine("Bench", logMessages()[n++ % logMessages().size()]);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null);
    qv::setLogSecrets({});
}
BENCHMARK(BM_LogLine)->MinTime(1.0);

// The masking alone, as the log does it for each line.
void BM_MaskLogLine(benchmark::State& state) {
    const qv::Redactor redactor([] { return logSecrets(); });
    qsizetype n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(redactor.masked(logMessages()[n++ % logMessages().size()]));
}
BENCHMARK(BM_MaskLogLine)->MinTime(1.0);

// The watchdog's whole cycle as its thread runs it (scan, reports written to the buffer, an
// upload started, the probe), with the pauses taken through the clock seam at no length and
// counted at their full 30 s: a gateway has just appended `lines` distinct reported lines.
struct CycleFigures {
    double workSeconds = 0;  // all cycles' work until every line was classified
    double longestCycle = 0; // one cycle's work
    double longestBeat = 0;  // between two probes: the pause and the work between them
    int cycles = 0;          // cycles that classified something
    int cyclesRun = 0;       // and the one that found nothing more
    int probes = 0;
    qsizetype classified = 0;
};

CycleFigures wholeCycles(int lines) {
    QTemporaryDir dir;
    const QString logPath = dir.filePath("gateway.log");
    qv::ErrorReporter::Options options;
    options.bufferPath = dir.filePath("error-buffer.jsonl");
    options.apiKey = [] { return QStringLiteral("bench-key"); };
    options.runUpload = [](const std::function<void()>&) {}; // the upload has its own thread
    const auto reporter = qv::ErrorReporter::create(options);

    using Steady = std::chrono::steady_clock;
    CycleFigures figures;
    std::vector<Steady::time_point> probes;
    double pausedSeconds = 0;
    qv::Clock::shared().setScale(0);
    qv::Clock::shared().setPauseObserver([&](double seconds) { pausedSeconds += seconds; });

    qv::GuardianWatchdog::Hooks hooks;
    hooks.logPath = logPath;
    const auto classify = qv::GuardianWatchdog::classifyInto(*reporter);
    hooks.classify = [&](QByteArrayView text, qv::Redactor::Cut cut, qsizetype& linesLeft) {
        const qsizetype before = linesLeft;
        const qsizetype bytes = classify(text, cut, linesLeft);
        figures.classified += before - linesLeft;
        return bytes;
    };
    hooks.flush = [&] { reporter->flush(); };
    hooks.isMainInstanceAlive = [&] {
        probes.push_back(Steady::now());
        return true;
    };
    hooks.offlineSeconds = [] { return qint64{0}; };
    hooks.setOfflineSeconds = [](qint64) {};
    hooks.beginRepair = [] { return false; };
    qv::GuardianWatchdog watchdog(std::move(hooks));
    watchdog.firstCycle();

    static const char* kinds[] = {
        "[agent] unhandledRejection: fetch failed https://api.example/v1?key=abc at /home/ann/x.js",
        "[ws] client missing scope operator.admin for device 4f1c from 127.0.0.1:53124",
        "[plugins] plugin lark failed to load: Cannot find module '@larksuite/sdk'",
    };
    QByteArray text;
    for (int n = 0; n < lines; ++n) {
        text += "2025-06-01T10:00:00.123Z " + QByteArray(kinds[n % 3]) +
                " req=" + QByteArray::number(n) + "\n";
    }
    appendFile(logPath, text);

    // Until a cycle finds nothing more to classify.
    probes.push_back(Steady::now());
    pausedSeconds = 0;
    for (qsizetype before = -1; before != figures.classified;) {
        before = figures.classified;
        const auto start = Steady::now();
        watchdog.cycle();
        const double work = std::chrono::duration<double>(Steady::now() - start).count();
        ++figures.cyclesRun;
        if (figures.classified == before)
            break;
        figures.workSeconds += work;
        figures.longestCycle = std::max(figures.longestCycle, work);
        ++figures.cycles;
        const double beat =
            pausedSeconds + std::chrono::duration<double>(probes.back() - probes.end()[-2]).count();
        figures.longestBeat = std::max(figures.longestBeat, beat);
        pausedSeconds = 0;
    }
    figures.probes = static_cast<int>(probes.size()) - 1;
    qv::Clock::shared().setPauseObserver({});
    qv::Clock::shared().setScale(1);
    return figures;
}

// Keeps each run's figures so the ratios can be printed after the table.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& report) override {
        for (const Run& run : report)
            runs[run.benchmark_name()] = run;
        ConsoleReporter::ReportRuns(report);
    }
};

double secondsPerIteration(const benchmark::BenchmarkReporter::Run& run) {
    return run.real_accumulated_time / static_cast<double>(run.iterations);
}

double bytesPerSecond(const benchmark::BenchmarkReporter::Run& run) {
    const auto it = run.counters.find("bytes_per_second");
    return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
}

} // namespace

int main(int argc, char** argv) {
    // The log file goes to the benchmark's own folder, never the user's.
    qputenv("XDG_STATE_HOME", QFile::encodeName(workDir().path()));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto find = [&](const std::string& prefix) -> const benchmark::BenchmarkReporter::Run* {
        for (const auto& [name, run] : reporter.runs)
            if (name.rfind(prefix, 0) == 0)
                return &run;
        return nullptr;
    };
    if (const auto* paired = find("BM_WatchdogScanPaired")) {
        const auto counter = [&](const char* name) {
            const auto it = paired->counters.find(name);
            return it == paired->counters.end() ? 0.0 : static_cast<double>(it->second) * 1e6;
        };
        if (counter("small_p50") > 0) {
            std::printf("scan cycle, 1 GB log against 1 KB log, same 64 KB new, taken turn about: "
                        "ratio %.2f of medians (at most 1.2); µs p10/p50/p90: 1 KB %.1f/%.1f/%.1f, "
                        "1 GB %.1f/%.1f/%.1f\n",
                        counter("large_p50") / counter("small_p50"), counter("small_p10"),
                        counter("small_p50"), counter("small_p90"), counter("large_p10"),
                        counter("large_p50"), counter("large_p90"));
        }
    }
    const auto* small = find("BM_WatchdogScan/1024");
    const auto* large = find("BM_WatchdogScan/1073741824");
    if (small && large) {
        std::printf("the same, each measured on its own: ratio %.2f\n",
                    secondsPerIteration(*large) / secondsPerIteration(*small));
    }
    const auto* read = find("BM_ReadLog");
    const auto* healthy = find("BM_ClassifyAndRedact/1/");
    const auto* failing = find("BM_ClassifyAndRedact/100/");
    if (read && healthy && bytesPerSecond(*read) > 0) {
        std::printf("classification with redaction against plain reading, 1 reported line in "
                    "10000: ratio %.2f (at least 0.33)\n",
                    bytesPerSecond(*healthy) / bytesPerSecond(*read));
    }
    if (read && failing && bytesPerSecond(*read) > 0) {
        std::printf("the same with 1 reported line in 100: ratio %.2f\n",
                    bytesPerSecond(*failing) / bytesPerSecond(*read));
    }
    const auto* logged = find("BM_LogLine");
    const auto* masking = find("BM_MaskLogLine");
    if (logged && masking) {
        std::printf("a log line (masked, to standard output and the file): %.2f µs, of which the "
                    "masking %.2f µs\n",
                    secondsPerIteration(*logged) * 1e6, secondsPerIteration(*masking) * 1e6);
    }
    const CycleFigures cycles = wholeCycles(20000);
    std::printf("whole watchdog cycle, 20000 distinct reported lines appended at once: %.0f ms of "
                "work in %d cycle(s), longest cycle %.0f ms (all lines under 1000 ms); probes: %d "
                "in %d cycles, longest beat %.2f s (30 s pause and the work; about 30 s)\n",
                cycles.workSeconds * 1000, cycles.cycles, cycles.longestCycle * 1000, cycles.probes,
                cycles.cyclesRun, cycles.longestBeat);
    benchmark::Shutdown();
    return 0;
}
