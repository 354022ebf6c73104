#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "windows/UpdateProgressPanel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UpdateProgressPanel, ProgressAndStateTexts) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    L10n::setLanguage("en");
    UpdateProgressPanel panel("Updating");
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.progress.downloading"));
    panel.showProgress(0.555);
    EXPECT_EQ(panel.bar()->value(), 55);
    EXPECT_EQ(panel.percentLabel()->text(), "55%");
    panel.showProgress(1.0);
    EXPECT_EQ(panel.percentLabel()->text(), "100%");

    panel.showBundleState({UpdatePhase::restarting, {}});
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.bundle.restarting"));
    panel.showBundleState({UpdatePhase::idle, {}});
    panel.showBundleState({UpdatePhase::done, {}});
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.bundle.restarting"));
    panel.showBundleState(UpdateState::failedWith("<b>no</b>"));
    EXPECT_EQ(panel.statusLabel()->text(), "❌ <b>no</b>");
    EXPECT_EQ(panel.statusLabel()->textFormat(), Qt::PlainText);
    panel.showAppState({UpdatePhase::done, {}});
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.progress.done"));
}

TEST(UpdateProgressPanel, CountdownThenReportsClosesAndShowsTheDashboard) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    L10n::setLanguage("en");
    Clock::shared().setScale(0.1);
    auto* panel = new UpdateProgressPanel("Updating");
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->show();
    QPointer<UpdateProgressPanel> guard(panel);
    QStringList texts;
    QStringList order;
    VersionInfo offer;
    offer.version = "2.0.0";
    UpdateProgressPanel::BundleCompletion completion;
    completion.trackComplete = [&](const VersionInfo& o) { order << "complete:" + o.version; };
    completion.showDashboard = [&] {
        order << (guard && guard->isVisible() ? "dashboard-early" : "dashboard");
    };
    panel->startRestartCountdown(5, offer, completion);
    QElapsedTimer clock;
    clock.start();
    while (order.size() < 2 && clock.elapsed() < 20000) {
        if (guard && (texts.isEmpty() || texts.last() != guard->statusLabel()->text()))
            texts << guard->statusLabel()->text();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    Clock::shared().setScale(1);
    EXPECT_EQ(order, (QStringList{"complete:2.0.0", "dashboard"}));
    QStringList expected;
    for (int n = 5; n >= 1; --n)
        expected << L10n::format("update.bundle.countdown", n);
    EXPECT_EQ(texts, expected);
}

} // namespace
} // namespace qv
