/*
 * Extraction runs a Node.js script from the resources folder against an archive; most tests here
 * swap in a small script that records, fails or hangs on demand. `extractBundleOnce` is a single
 * attempt and returns a failure or nothing, so a false result means success. `extractBundle` wraps
 * it with retries, pauses and a limit for the whole step. Scripts leave their traces as files in
 * the target folder or in `HOME`, which the tests read once the call has returned.
 */
#include "app/L10n.h"
#include "install_fixture.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <string_view>

using qv::CLIInstaller;
using qv::InstallError;
using qvtest::FakeResources;

namespace {

// `argv[1]` is the script, `argv[2]` the archive and `argv[3]` the target folder; `slice(1)` drops
// the Node.js path. `writeFileSync` creates no folders, so the target has to exist by the time the
// script runs.
const QByteArray kRecordingScript = R"(
const fs = require('fs');
const target = process.argv[3];
fs.writeFileSync(target + '/seen.json', JSON.stringify({args: process.argv.slice(1), env: process.env}));
)";

const QMap<QString, QByteArray> kRuntime{{"vantorix.mjs", "export {};\n"}, {"lib/a.mjs", "1"}};

QJsonObject seen(const qv::RuntimeLayout& layout) {
    return QJsonDocument::fromJson(qvtest::readFile(layout.runtimePackageDir + "/seen.json"))
        .object();
}

} // namespace

TEST(Extraction, ChoosesTheArchiveForThisProcessorAndPassesExactlyItsInterface) {
    // First with the general archive alone, then with both present, where the one named for the
    // architecture has to win.
    for (const bool withSpecific : {false, true}) {
        FakeResources resources;
        resources.withNode()
            .withScript("extract-bundle.js", kRecordingScript)
            .withArchive("vantorix-bundle.tar.gz", kRuntime);
        qvtest::InstallHome home;
        auto layout = home.layout(resources.path());
        // The name uses the layout's architecture, so the test holds on any processor. The archive
        // is added after the layout is built, and it still has to be found by the call below.
        const QString specific = "vantorix-bundle-" + layout.architecture + ".tar.gz";
        if (withSpecific)
            resources.withArchive(specific, kRuntime);

        // The recording script unpacks nothing, so `seen` finds just what was passed to it.
        ASSERT_FALSE(CLIInstaller::extractBundleOnce(layout, 60));
        const auto record = seen(layout);
        const QString archive =
            resources.path() + "/" + (withSpecific ? specific : "vantorix-bundle.tar.gz");
        EXPECT_EQ(record["args"].toVariant().toStringList(),
                  (QStringList{resources.path() + "/extract-bundle.js", archive,
                               layout.runtimePackageDir}));
        // Whole maps are compared, so one more variable inherited from the test's own environment
        // would fail this as surely as a missing one.
        EXPECT_EQ(
            record["env"].toObject().toVariantMap(),
            (QVariantMap{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", home.dir.path()}}));
    }
}

// Each case gives one attempt its own archive and script, then hands the failure to its `check`.
// Failures with an `InstallError` carry a kind and a payload; a timeout is a failure without one.
TEST(Extraction, ErrorsAndTheirTexts) {
    struct Case {
        const char* name;
        bool archive;
        QByteArray script; // empty: no script
        std::function<void(const qv::StepFailure&)> check;
    };
    // The part of the long error text that the user is to see: the script writes 700 x and then
    // 300 y.
    const QString tail(300, 'y');
    const Case cases[] = {
        {"no archive", false, kRecordingScript,
         [](const qv::StepFailure& f) {
             ASSERT_TRUE(f.installError());
             EXPECT_EQ(f.installError()->kind(), InstallError::Case::bundleNotFound);
             EXPECT_EQ(f.localizedDescription(), qv::L10n::tr("install.err.bundle_not_found"));
         }},
        {"no script",
         true,
         {},
         [](const qv::StepFailure& f) {
             ASSERT_TRUE(f.installError());
             EXPECT_EQ(f.localizedDescription(), qv::L10n::tr("install.err.script_not_found"));
         }},
        {"long standard error", true,
         "process.stderr.write('x'.repeat(700) + 'y'.repeat(300)); process.exit(1);",
         [&](const qv::StepFailure& f) {
             ASSERT_TRUE(f.installError());
             // The payload keeps all 1000 characters, while the message shows the last 300, where
             // a script's final error usually stands.
             EXPECT_EQ(f.installError()->payload().size(), 1000);
             EXPECT_EQ(f.localizedDescription(),
                       qv::L10n::format("install.err.extract_failed", tail));
         }},
        {"not UTF-8", true,
         "process.stderr.write(Buffer.from([0xff, 0xfe, 0x41])); process.exit(2);",
         [](const qv::StepFailure& f) {
             ASSERT_TRUE(f.installError());
             // 0xff can't start a UTF-8 sequence, so the whole text is given up, including the
             // valid 'A' (0x41) at its end.
             EXPECT_EQ(f.installError()->payload(), "unknown error");
         }},
        {"hung script", true, "setInterval(() => {}, 1000);",
         [](const qv::StepFailure& f) {
             EXPECT_FALSE(f.installError());
             EXPECT_TRUE(f.localizedDescription().contains("did not finish within 1 s"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResources resources;
        resources.withNode();
        if (c.archive)
            resources.withArchive("vantorix-bundle.tar.gz", kRuntime);
        if (!c.script.isEmpty())
            resources.withScript("extract-bundle.js", c.script);
        qvtest::InstallHome home;
        // Only the hung script meets the 1-s limit; the others get room for a slow Node.js start.
        const bool hung = std::string_view(c.name) == "hung script";
        const auto failure =
            CLIInstaller::extractBundleOnce(home.layout(resources.path()), hung ? 1 : 60);
        ASSERT_TRUE(failure);
        // An `ASSERT` that fails inside `check` leaves just that lambda; the loop goes on with the
        // next case.
        c.check(*failure);
    }
}

TEST(Extraction, RetriesFiveTimesWithGrowingPauses) {
    qvtest::PauseRecorder pauses;
    FakeResources resources;
    // The real script is there but no archive is, so every attempt fails in the same way.
    resources.withNode().withBundled("extract-bundle.js");
    qvtest::InstallHome home;
    qvtest::StdoutCapture out;
    const auto failure = CLIInstaller::extractBundle(home.layout(resources.path()), 60);
    const QString log = out.text();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->installError()->kind(), InstallError::Case::bundleNotFound);
    // The pause doubles from 0.8 to 3.2; the next doubling would give 6.4, but 5.0 is the cap.
    // Five attempts have four pauses between them, and none follows the last.
    EXPECT_EQ(pauses.pauses(), (std::vector<double>{0.8, 1.6, 3.2, 5.0}));
    for (int attempt = 1; attempt <= 5; ++attempt)
        EXPECT_TRUE(log.contains(
            QString("[CLIInstaller] extractBundle attempt %1/5 failed: ").arg(attempt) +
            qv::L10n::tr("install.err.bundle_not_found")))
            << attempt;
}

TEST(Extraction, SecondAttemptSucceedsAfterOnePause) {
    qvtest::PauseRecorder pauses;
    FakeResources resources;
    // The count lives in `HOME`, as each attempt is a new process. The first run finds no file,
    // writes 1 and fails; the second reads 1, writes 2 and exits with 0, which is enough for
    // success although it unpacks nothing.
    resources.withNode()
        .withArchive("vantorix-bundle.tar.gz", kRuntime)
        .withScript("extract-bundle.js", R"(
const fs = require('fs');
const counter = process.env.HOME + '/attempts';
const n = fs.existsSync(counter) ? Number(fs.readFileSync(counter, 'utf8')) : 0;
fs.writeFileSync(counter, String(n + 1));
if (n === 0) { process.stderr.write('first attempt fails'); process.exit(1); }
)");
    qvtest::InstallHome home;
    qvtest::StdoutCapture out;
    EXPECT_FALSE(CLIInstaller::extractBundle(home.layout(resources.path()), 60));
    const QString log = out.text();
    EXPECT_EQ(pauses.pauses(), std::vector<double>{0.8});
    EXPECT_EQ(log.count("extractBundle attempt"), 1);
    EXPECT_TRUE(log.contains("[CLIInstaller] extractBundle attempt 1/5 failed: "));
    // The number is that of the attempt that succeeded, so one retry is logged as #2.
    EXPECT_TRUE(log.contains("[CLIInstaller] extractBundle success after retry #2\n"));
}

TEST(Extraction, RealScriptReplacesWhatAnEarlierRunLeft) {
    FakeResources resources;
    resources.withNode()
        .withBundled("extract-bundle.js")
        .withArchive("vantorix-bundle.tar.gz", kRuntime);
    qvtest::InstallHome home;
    const auto layout = home.layout(resources.path());
    // No archive member has this name, so unpacking over the old folder would leave it in place.
    qvtest::writeFile(layout.runtimePackageDir + "/stale/old.js", "old");
    ASSERT_FALSE(CLIInstaller::extractBundle(layout, 60));
    EXPECT_FALSE(QFileInfo::exists(layout.runtimePackageDir + "/stale"));
    EXPECT_EQ(qvtest::readFile(layout.runtimeEntryPath), "export {};\n");
    EXPECT_EQ(qvtest::readFile(layout.runtimePackageDir + "/lib/a.mjs"), "1");
}

// The time limit covers the whole step: a hung script is not run again, and slow failures
// stop being retried once the limit is spent.
TEST(Extraction, TheTimeLimitCoversTheWholeStep) {
    qvtest::PauseRecorder pauses;
    struct Case {
        const char* name;
        QByteArray script;
        double limit;
        // For the slow case, runs start at about 0, 1.5 and 3.0 s, and a fourth would start at 4.5
        // s, past the limit of 4. The hung script uses up its whole limit in the first run.
        int maxRuns;
    };
    // Limits of seconds, so that a slow machine still starts the script within them; a run
    // that fails after 1.5 s leaves room for three at most.
    const Case cases[] = {
        {"hangs", "setInterval(() => {}, 1000);", 3.0, 1},
        {"fails slowly", "setTimeout(() => process.exit(1), 1500);", 4.0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeResources resources;
        // Each run appends one byte before it hangs or fails, so the size of the file is the
        // number of runs, even for a run that was killed.
        resources.withNode()
            .withArchive("vantorix-bundle.tar.gz", kRuntime)
            .withScript("extract-bundle.js",
                        "require('fs').appendFileSync(process.env.HOME + '/runs', 'x');\n" +
                            c.script);
        qvtest::InstallHome home;
        QElapsedTimer timer;
        timer.start();
        const auto failure = CLIInstaller::extractBundle(home.layout(resources.path()), c.limit);
        const qint64 elapsed = timer.elapsed();
        ASSERT_TRUE(failure);
        // The 5 s on top are slack for stopping the process on a slow machine: the hung case has
        // to end within 8 s.
        EXPECT_LT(elapsed, (c.limit + 5.0) * 1000) << "the step did not end at its limit";
        const qsizetype runs = qvtest::readFile(home.dir.path() + "/runs").size();
        EXPECT_GE(runs, 1) << "the script never ran";
        EXPECT_LE(runs, c.maxRuns) << "attempts went on past the limit";
    }
}
