/*
 * Drives a real update window through progress, phase changes and the restart countdown, and reads
 * back its texts, size, position and lifetime. Expected texts come from L10n, so a test sets the
 * bundle path and the language before it builds a panel. Those settings and the clock's scale are
 * shared by the process, which is why the countdown test returns the scale to 1 and the language
 * loop ends on "en".
 */
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "windows/UpdateProgressPanel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(UpdateProgressPanel, ProgressAndStateTexts) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    L10n::setLanguage("en");
    UpdateProgressPanel panel("Updating");
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.progress.downloading"));
    panel.showProgress(0.555);
    // The fraction is cut, not rounded: 0.555 gives 55 rather than 56, so 100% cannot appear
    // before the work is complete.
    EXPECT_EQ(panel.bar()->value(), 55);
    EXPECT_EQ(panel.percentLabel()->text(), "55%");
    panel.showProgress(1.0);
    EXPECT_EQ(panel.percentLabel()->text(), "100%");

    panel.showBundleState({UpdatePhase::restarting, {}});
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.bundle.restarting"));
    panel.showBundleState({UpdatePhase::idle, {}});
    panel.showBundleState({UpdatePhase::done, {}});
    // Neither idle nor done replaces the line of a bundle update, so the restarting text still
    // stands. An application update does have a text for done, as the last check of this test
    // shows.
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.bundle.restarting"));
    panel.showBundleState(UpdateState::failedWith("<b>no</b>"));
    EXPECT_EQ(panel.statusLabel()->text(), "❌ <b>no</b>");
    // Plain text keeps markup inside a failure reason visible as typed characters instead of
    // rendering it.
    EXPECT_EQ(panel.statusLabel()->textFormat(), Qt::PlainText);
    panel.showAppState({UpdatePhase::done, {}});
    EXPECT_EQ(panel.statusLabel()->text(), L10n::tr("update.progress.done"));
}

TEST(UpdateProgressPanel, CountdownThenReportsClosesAndShowsTheDashboard) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    L10n::setLanguage("en");
    Clock::shared().setScale(0.1);
    // Made with new because WA_DeleteOnClose has Qt delete the panel when it closes; a panel on
    // the stack would be destroyed twice.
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
        // The panel has to be gone or hidden by the time the dashboard is asked for; otherwise
        // this entry differs and the comparison of the order fails.
        order << (guard && guard->isVisible() ? "dashboard-early" : "dashboard");
    };
    panel->startRestartCountdown(5, offer, completion);
    QElapsedTimer clock;
    clock.start();
    while (order.size() < 2 && clock.elapsed() < 20000) {
        // A text is recorded only when it changes, so a number is listed once however often the
        // loop turns. The first sample comes before any event is processed, so 5 must be on the
        // label as soon as startRestartCountdown returns.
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

TEST(UpdateProgressPanel, EachLanguagesLongestTextIsShownWhole) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    // A failure reason as long as the updaters give: a prefix and the system's own error text.
    const QString reason = QStringLiteral("下载失败：") +
                           "Error transferring https://objects.example/downloads/"
                           "vantorix-bundle-2.3.1-linux-x86_64.tar.gz - server replied: "
                           "Service Temporarily Unavailable";
    for (const char* language : {"en", "zh-Hans", "zh-Hant"}) {
        L10n::setLanguage(language);
        UpdateProgressPanel panel("Updating");
        const auto fitsWhole = [&](const QString& expected) {
            const QLabel* label = panel.statusLabel();
            EXPECT_EQ(label->text(), expected) << language;
            // Measures the text in the label's own font, wrapped at its present width. The 10,000
            // pixel height is there so that it does not limit the result.
            const QRect needed = label->fontMetrics().boundingRect(
                QRect(0, 0, label->width(), 10'000), Qt::TextWordWrap, expected);
            EXPECT_TRUE(label->wordWrap() || needed.width() <= label->width()) << language;
            EXPECT_LE(needed.height(), label->height()) << language << ": " << expected;
            EXPECT_LE(label->geometry().bottom(), panel.height()) << language;
            EXPECT_LE(label->geometry().right(), panel.width()) << language;
        };
        // The next line expects the number 5, so this also ties countdownSeconds to 5. The test
        // runs no event loop in between, so the panel must already have its new size when the call
        // returns.
        panel.startRestartCountdown(UpdateProgressPanel::countdownSeconds, {}, {});
        fitsWhole(L10n::format("update.bundle.countdown", 5));
        panel.showBundleState(UpdateState::failedWith(reason));
        fitsWhole("❌ " + reason);
        const int tall = panel.height();
        panel.showAppState({UpdatePhase::installing, {}});
        fitsWhole(L10n::tr("update.progress.installing"));
        EXPECT_LT(panel.height(), tall) << language; // and shrinks back for a short one
    }
    L10n::setLanguage("en");
}

TEST(UpdateProgressPanel, OpensCentredOnTheScreen) {
    Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    QPointer<UpdateProgressPanel> panel = UpdateProgressPanel::open("Updating");
    ASSERT_TRUE(panel);
    EXPECT_TRUE(panel->isVisible());
    const QPoint offset = panel->frameGeometry().center() - screen->availableGeometry().center();
    // The sum of both distances counts: an offset of 3 and -4 makes 7 and passes.
    EXPECT_LE(offset.manhattanLength(), 8) << offset.x() << "," << offset.y();
    panel->close();
    // A deferred deletion waits for an event loop to return to, and the test has none running, so
    // it is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(panel); // gone once closed
}

} // namespace
} // namespace qv
