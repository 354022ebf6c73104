/*
 * Follows a crash from the dying process to the test service: a probe program crashes in a child
 * process, its handlers leave a record in a crash file, and a reporter in this process collects
 * the record, buffers it and sends it. The other two tests skip the probe and use hand-written
 * records, one to check the parser, the other to check that the crash file is kept until its
 * content has been buffered.
 */
#include "support/temp_home.h"
#include "telemetry/CrashRecorder.h"
#include "telemetry_support.h"

#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

using qvtest::ReporterFixture;

TEST(CrashReport, ACrashIsReportedAtTheNextStart) {
    auto& service = qvtest::telemetryService();
    const std::string key = service.addAccount({.username = "crash-test"});
    struct Case {
        const char* mode;
        int signal;
        QString message;
    };
    // An uncaught exception ends in std::terminate, which aborts, so "throw" expects the same
    // signal as "abort"; its message must still name the exception and not the signal.
    const Case cases[] = {
        {"abort", SIGABRT, "SIGABRT: Aborted"},
        {"null", SIGSEGV, "SIGSEGV: Segmentation fault at 0x0"},
        {"throw", SIGABRT, "std::runtime_error: probe failed on purpose"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ReporterFixture f(service.apiBaseURL() + "/v1/error-report");
        f.apiKey = QString::fromStdString(key);
        const QString crashFile = f.dir.filePath("crash-report");

        QProcess probe;
        probe.start(QString::fromUtf8(QV_CRASH_PROBE), {c.mode, crashFile});
        ASSERT_TRUE(probe.waitForFinished(20000));
        // The process still dies of its signal, as it would without the handlers.
        EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);
        // For a child killed by a signal, QProcess on Unix gives the signal number as the exit
        // code.
        EXPECT_EQ(probe.exitCode(), c.signal);
        EXPECT_EQ(qvtest::fileMode(crashFile), 0600);

        // The next start buffers it and clears the crash file; the watchdog's flush sends it.
        f.reporter->collectCrashReports();
        EXPECT_EQ(QFileInfo(crashFile).size(), 0);
        // The service may already hold events from earlier cases, so arrival is judged by growth
        // from this count.
        const std::size_t before = service.errorEvents().size();
        f.reporter->flush();
        ASSERT_TRUE(qvtest::waitUntil([&] { return service.errorEvents().size() == before + 1; }));
        const nlohmann::json event = service.errorEvents().back();
        EXPECT_EQ(event["type"], "crash");
        EXPECT_EQ(event["level"], "fatal");
        EXPECT_EQ(event["source"], "app");
        EXPECT_EQ(event["message"], c.message.toStdString());
        ASSERT_TRUE(event.contains("stack"));
        EXPECT_NE(event["stack"].get<std::string>().find("crash_probe"), std::string::npos)
            << event["stack"];
    }
}

TEST(CrashReport, RecordsSurviveACutAndKeepTheirOrder) {
    const QByteArray text = "---QV-CRASH---\nname=SIGBUS\nreason=Bus error\naddress=0x10\n"
                            "frames:\nlib.so(f+0x1) [0x1]\n---QV-CRASH-END---\n"
                            "noise\n---QV-CRASH---\nname=SIGILL\nreason=Illegal instruction\n"
                            "frames:\na\nb\n";
    // The second record lacks its end marker, as if writing had stopped midway, and "noise" stands
    // between the two. Only the first has an address, which the parser joins to the reason.
    const auto records = qv::CrashRecorder::parse(text);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "SIGBUS");
    EXPECT_EQ(records[0].reason, "Bus error at 0x10");
    EXPECT_EQ(records[0].symbols, QStringList{"lib.so(f+0x1) [0x1]"});
    EXPECT_EQ(records[1].symbols, (QStringList{"a", "b"}));
}

TEST(CrashReport, CrashesWaitWhileTheBufferCannotBeWritten) {
    ReporterFixture f;
    const QString crashFile = f.dir.filePath("crash-report");
    qvtest::writeFile(crashFile,
                      "---QV-CRASH---\nname=SIGFPE\nreason=x\nframes:\n---QV-CRASH-END---\n");
    // A buffer whose folder does not exist yet, as before the first install.
    qv::ErrorReporter::Options options;
    options.bufferPath = f.dir.filePath("missing/error-buffer.jsonl");
    options.crashFilePath = crashFile;
    // This reporter can't store the record, so the crash file must keep it; the fixture's
    // reporter, which reads the same file, then takes it over.
    qv::ErrorReporter::create(options)->collectCrashReports();
    EXPECT_GT(QFileInfo(crashFile).size(), 0);
    f.reporter->collectCrashReports();
    EXPECT_EQ(QFileInfo(crashFile).size(), 0);
    EXPECT_EQ(f.bufferLines().size(), 1);
}
