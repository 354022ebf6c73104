// The runtime update on this system: the app's installer puts the built runtime under our
// launchctl, the service offers a runtime archive with a higher version, and the update runs
// through its progress panel with the app's own components.
#include "app/Paths.h"
#include "archive_fixture.h"
#include "guardian/GuardianManager.h"
#include "install_fixture.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "support/temp_home.h"
#include "updates/BundleUpdater.h"
#include "updates/VersionChecker.h"
#include "windows/UpdateProgressPanel.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <atomic>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Both blocking probes run on a worker; the main thread keeps serving the panel meanwhile.
template <typename T> T offMain(std::function<T()> work) {
    // The worker writes result before it sets done, and the atomic orders the two, so the main
    // thread reads a complete value once it sees done.
    std::atomic<bool> done{false};
    T result{};
    dispatch::onGlobal(dispatch::Qos::Utility, [&] {
        result = work();
        done = true;
    });
    qvtest::waitUntil([&] { return done.load(); }, 120000);
    return result;
}

// Gives an empty string when nothing answers, the body is not JSON or it names no version. Callers
// can therefore poll through a restart without a special case.
QString healthVersion() {
    return offMain<QString>([] {
        const auto body = Reachability::httpBody(Paths::mainPort, 1.0, "/healthz");
        return body ? QJsonDocument::fromJson(*body).object().value("version").toString()
                    : QString();
    });
}

// Asks the installed command, not the running gateway. The two can differ while an old process
// still runs over new files, so the test checks both.
QString cliVersion() {
    return offMain<QString>([] {
        return VersionChecker::installedRuntimeVersion(Paths::cliPath()).value_or(QString());
    });
}

// Waits, serving the main thread, until the gateway's health report names `version`.
bool gatewayRunsAs(const QString& version, int ms) {
    // Kept outside the poll so that the failure message can name the last answer.
    QString seen;
    const bool ok = qvtest::waitUntil(
        [&] {
            seen = healthVersion();
            return seen == version;
        },
        ms);
    EXPECT_TRUE(ok) << "the gateway reports " << seen.toStdString() << ", not "
                    << version.toStdString();
    return ok;
}

// Counts visible panels only, as a closed one may remain among the top-level widgets until it is
// deleted.
QList<UpdateProgressPanel*> openPanels() {
    QList<UpdateProgressPanel*> panels;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* panel = qobject_cast<UpdateProgressPanel*>(widget); panel && panel->isVisible())
            panels << panel;
    }
    return panels;
}

// Works with the real installer, gateway and shared updater, so it needs both ports free and a
// temporary home. The checks in SetUp come before anything is created.
class RuntimeUpdateOnThisSystem : public qvtest::ArchiveFixture {
protected:
    void SetUp() override {
        // Another listener here could answer the health requests in the gateway's place, so the
        // test is skipped and not failed.
        if (GatewayManager::anyListenerOn(Paths::mainPort))
            GTEST_SKIP() << "port " << Paths::mainPort << " is taken by another process";
        if (GatewayManager::anyListenerOn(GuardianManager::guardPort))
            GTEST_SKIP() << "port " << GuardianManager::guardPort << " is taken by another process";
        ASSERT_TRUE(Paths::home().startsWith(QDir::tempPath()) ||
                    Paths::home().contains("test-home"))
            << "runs under a temporary home only";
        ArchiveFixture::SetUp();
        // Says only that SetUp got to its end; the runtime itself is installed in the test's body.
        installed_ = true;
    }
    void TearDown() override {
        // The clock is shared by the process, so its scale is put back even when an assertion
        // ended the test early.
        Clock::shared().setScale(1.0);
        // GoogleTest calls TearDown after a skipped or failed SetUp too. Then there are no jobs to
        // unload, and the base fixture was not fully set up.
        if (!installed_)
            return;
        // Both jobs are unloaded before the base fixture cleans up, so that launchctl does not
        // keep them for a finished test.
        runLaunchctl({"launchctl", "unload", Paths::launchAgentPlistPath()});
        runLaunchctl({"launchctl", "unload", GuardianManager::shared().guardPlistPath});
        ArchiveFixture::TearDown();
    }

    // The built runtime archive, unpacked with its version raised to `version`; `prelude`
    // goes first into the entry module.
    VersionInfo offerRuntime(const QString& version, const QByteArray& prelude = {}) {
        // Exactly one built archive is expected. With none, value(0) gives an empty name and tar
        // fails, where an index would be out of range.
        const QStringList built =
            QDir(qvtest::bundleResources()).entryList({"vantorix-bundle-*.tar.gz"}, QDir::Files);
        EXPECT_EQ(built.size(), 1);
        const QString tree = scratch("runtime-" + version);
        QProcess tar;
        tar.start("/usr/bin/tar",
                  {"-xzf", qvtest::bundleResources() + "/" + built.value(0), "-C", tree});
        EXPECT_TRUE(tar.waitForFinished(120000) && tar.exitCode() == 0);
        // Only the version changes; the other fields of package.json are written back as they were
        // read.
        QJsonObject package =
            QJsonDocument::fromJson(qvtest::readFile(tree + "/package.json")).object();
        EXPECT_FALSE(package.value("version").toString().isEmpty());
        package.insert("version", version);
        qvtest::writeFile(tree + "/package.json", QJsonDocument(package).toJson());
        if (!prelude.isEmpty())
            qvtest::writeFile(tree + "/vantorix.mjs",
                              prelude + qvtest::readFile(tree + "/vantorix.mjs"));
        return publish("vantorix-bundle-" + version + ".tar.gz", tarGz(tree), version);
    }

    // What one update showed: each status text as it changed, and whether the completion callbacks
    // came. completedVersion stays empty if trackComplete was not called.
    struct PanelRun {
        QStringList statusTexts;
        std::optional<QString> completedVersion;
        bool dashboardShown = false;
        UpdateState finalState;
    };

    // Accepting the offer: the panel runs the shared updater, as the update alert starts it.
    PanelRun runThroughPanel(const VersionInfo& offer) {
        PanelRun run;
        UpdateProgressPanel::BundleCompletion completion;
        completion.trackComplete = [&run](const VersionInfo& done) {
            run.completedVersion = done.version;
        };
        completion.showDashboard = [&run] { run.dashboardShown = true; };
        bool finished = false;
        BundleUpdater& updater = BundleUpdater::shared();
        // Subscribed before the update starts, so that even a quick end is noticed.
        const auto token = updater.state.subscribe([&](const UpdateState& state) {
            if (state.phase == UpdatePhase::done || state.phase == UpdatePhase::failed)
                finished = true;
        });
        UpdateProgressPanel::runBundleUpdate("update", offer, completion);
        const QList<UpdateProgressPanel*> panels = openPanels();
        EXPECT_EQ(panels.size(), 1);
        // The panel may be deleted during the wait below; the QPointer then turns null instead of
        // dangling.
        QPointer<UpdateProgressPanel> panel = panels.value(0);
        qvtest::waitUntil(
            [&] {
                // Keeps a text only when it differs from the last one kept. The label is sampled
                // at each poll, so a text that comes and goes between two polls is not recorded.
                if (panel && (run.statusTexts.isEmpty() ||
                              run.statusTexts.back() != panel->statusLabel()->text()))
                    run.statusTexts << panel->statusLabel()->text();
                // A finished update is not enough on success: the completion callback comes later,
                // unless the panel is gone. A failure has no completion to wait for.
                return finished && (run.completedVersion || !panel ||
                                    updater.state.get().phase == UpdatePhase::failed);
            },
            180000);
        // The updater is shared and outlives this function, while the subscriber refers to a local
        // variable.
        updater.state.unsubscribe(token);
        run.finalState = updater.state.get();
        // The state can turn to failed before the label shows it, so the label is awaited and its
        // text added once more as the last one.
        if (run.finalState.phase == UpdatePhase::failed && panel) {
            // A failure stays on screen, with its reason, until the user closes it.
            qvtest::waitUntil([&] { return panel->statusLabel()->text().contains("❌"); });
            run.statusTexts << panel->statusLabel()->text();
            panel->close();
        }
        // The next run expects exactly one open panel, so this one has to be gone first.
        qvtest::waitUntil([&] { return openPanels().isEmpty(); }, 10000);
        return run;
    }

    bool installed_ = false;
};

TEST_F(RuntimeUpdateOnThisSystem, TheGatewayComesBackAsTheNewVersionOrAsTheOldOne) {
    const QString marker = Paths::home() + "/update-marker";
    // Keeps the update marker inside the test's home.
    qputenv("QUORVANE_UPDATE_MARKER", marker.toUtf8());
    auto installer = std::make_unique<CLIInstaller>();
    qvtest::runInstall(*installer);
    ASSERT_FALSE(installer->errorMessage.get()) << installer->errorMessage.get()->toStdString();
    const QString shipped = cliVersion();
    ASSERT_FALSE(shipped.isEmpty());
    // The starting point must be a running gateway, or a later failure could not be laid to the
    // update.
    ASSERT_TRUE(gatewayRunsAs(shipped, 60000));

    // The update's pauses (the stop, the gateway's restart, the panel's countdown) run fast;
    // the wait for the new gateway keeps its real time.
    Clock::shared().setScale(0.05);
    // Raises the minor number and resets the patch: a shipped 1.4.2 gives 1.5.0 here and 1.6.0 for
    // the broken runtime below.
    const QString next = shipped.section('.', 0, 0) + "." +
                         QString::number(shipped.section('.', 1, 1).toInt() + 1) + ".0";
    const PanelRun update = runThroughPanel(offerRuntime(next));
    ASSERT_EQ(update.finalState.phase, UpdatePhase::done) << update.finalState.reason;
    EXPECT_EQ(update.completedVersion, next);
    EXPECT_TRUE(update.dashboardShown);
    EXPECT_TRUE(update.statusTexts.size() >= 3) << update.statusTexts.join(" | ");
    EXPECT_EQ(cliVersion(), next);
    EXPECT_TRUE(gatewayRunsAs(next, 30000));
    EXPECT_EQ(QDir(QFileInfo(Paths::runtimePackageDir()).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"vantorix"});

    // A runtime that tells its version but whose gateway never starts is not an update.
    const QString broken =
        next.section('.', 0, 0) + "." + QString::number(next.section('.', 1, 1).toInt() + 1) + ".0";
    // slice(2) skips the node binary and the script. The process exits only when "gateway" is
    // among the arguments, so the new package passes the version question and fails at the wait
    // for its gateway.
    const PanelRun failed = runThroughPanel(
        offerRuntime(broken, "if (process.argv.slice(2).includes('gateway')) process.exit(1);\n"));
    EXPECT_EQ(failed.finalState, UpdateState::failedWith("网关未能以新版本启动，已恢复旧版本"));
    EXPECT_FALSE(failed.completedVersion);
    EXPECT_FALSE(failed.dashboardShown);
    ASSERT_FALSE(failed.statusTexts.isEmpty());
    EXPECT_TRUE(failed.statusTexts.back().contains("已恢复旧版本")) << failed.statusTexts.back();
    // The rollback returns to the version of the first update, not to the shipped one.
    EXPECT_EQ(cliVersion(), next);
    EXPECT_TRUE(gatewayRunsAs(next, 60000));
    EXPECT_EQ(QDir(QFileInfo(Paths::runtimePackageDir()).absolutePath())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"vantorix"});
}

} // namespace
} // namespace qv
