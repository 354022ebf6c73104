/*
 * Checks what the install view shows for a given installer state, and when it starts an
 * installation. Most tests set the installer's observable values by hand and read the widgets,
 * found by object name, straight afterwards without turning the event loop. The retry and
 * delayed-start tests let an installation run and fail, and turn the loop until its error appears.
 * The window tests then check the frame around the view, including its layout at several font
 * sizes.
 */
#include "app/L10n.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "runtime/CLIInstaller.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "windows/InstallProgressView.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

using qv::CLIInstaller;
using qv::InstallProgressView;
using qv::L10n;

namespace {

class BundleEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test, so the bundle path is set before a view or
    // a translated text is asked for.
    void SetUp() override {
        qv::Bundle::setBundlePathForTesting(qEnvironmentVariable("QV_BUNDLE_DIR"));
    }
};
// The variable exists so that the registration runs during static initialisation, ahead of
// RUN_ALL_TESTS. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

// Keeps the event loop turning for at least this long. A plain sleep would hold back timers and
// queued calls, and a check that nothing has started would then prove nothing.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The limit of a minute is there to end a stuck run; it is no expected duration.
bool spinUntil(const std::function<bool()>& done, int ms = 60000) {
    return qvtest::waitUntil(done, ms);
}

// An installer whose every run fails at once (its root is a file), counting its starts.
struct Fixture {
    // The member order matters: makeInstaller() runs while view is being initialised and uses home
    // and starts, so both must be declared before view.
    QTemporaryDir home;
    // Shared with the installer's hook, so the counter stays alive for as long as either side
    // holds it. It is atomic so that a hook called on another thread can count too.
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
    // The outer optional tells whether the completion was called, the inner one holds the URL it
    // was given, if there was one.
    std::optional<std::optional<QUrl>> completed;
    InstallProgressView view;

    // The completion captures this, so a fixture must not be copied or moved. Passing false gives
    // the view an empty function instead.
    Fixture(bool withCompletion = true)
        : view(makeInstaller(),
               withCompletion ? InstallProgressView::Completion(
                                    [this](const std::optional<QUrl>& url) { completed = url; })
                              : InstallProgressView::Completion()) {}

    std::unique_ptr<CLIInstaller> makeInstaller() {
        auto layout = qv::RuntimeLayout::under(home.path(), {}, "1.0.0");
        // An ordinary file takes the place of the installation folder, so a run cannot create
        // anything beneath it.
        qvtest::writeFile(layout.installDir, "not a folder");
        qv::InstallHooks hooks;
        // A run calls this hook before it fails, which makes it usable as a count of starts. It
        // captures the counter itself and not the fixture.
        hooks.stopOldGateway = [counter = starts] { ++*counter; };
        return std::make_unique<CLIInstaller>(layout, hooks);
    }

    // The view owns the installer once it is built, so tests reach it through the view.
    CLIInstaller& installer() { return view.installer(); }
    QString rowState(int i) {
        return view.findChild<QWidget*>(QString("stepRow%1").arg(i))->property("state").toString();
    }
    QLabel* label(const char* name) { return view.findChild<QLabel*>(name); }
    // Asks whether the widget would show if the view did. isVisible() would be false throughout in
    // the tests that never show the view.
    bool shown(const char* name) { return view.findChild<QWidget*>(name)->isVisibleTo(&view); }
};

} // namespace

TEST(InstallProgressView, StepStatesFollowProgress) {
    Fixture f;
    // The steps overlap and leave gaps: at 0.25 the first is done and none is active, while at
    // 0.78 the last two are active together.
    const std::pair<double, QStringList> cases[] = {
        {0.0, {"active", "pending", "pending", "pending"}},
        {0.25, {"done", "pending", "pending", "pending"}},
        {0.6, {"done", "done", "active", "pending"}},
        {0.78, {"done", "done", "active", "active"}},
        {0.85, {"done", "done", "done", "active"}},
        {0.88, {"done", "done", "done", "active"}},
        {1.0, {"done", "done", "done", "done"}},
    };
    for (const auto& [progress, states] : cases) {
        f.installer().progress.set(progress);
        QStringList seen;
        for (int i = 0; i < 4; ++i)
            seen << f.rowState(i);
        EXPECT_EQ(seen, states) << progress;
    }
    // Only an active step turns a spinner; only a done one has the mark.
    f.installer().progress.set(0.78);
    auto* row3 = f.view.findChild<QWidget*>("stepRow3");
    EXPECT_TRUE(row3->findChild<QWidget*>("spinner")->isVisibleTo(row3));
    EXPECT_FALSE(row3->findChild<QWidget*>("doneMark")->isVisibleTo(row3));
    auto* row0 = f.view.findChild<QWidget*>("stepRow0");
    EXPECT_FALSE(row0->findChild<QWidget*>("spinner")->isVisibleTo(row0));
    EXPECT_TRUE(row0->findChild<QWidget*>("doneMark")->isVisibleTo(row0));
}

TEST(InstallProgressView, PercentIsTruncated) {
    Fixture f;
    // Rounding would turn 0.999 into 100% before the end is reached. 0.82 and 0.15 have no exact
    // binary form, and cutting the fraction must not cost them a percent.
    for (const auto& [progress, text] :
         {std::pair{0.0, "0%"}, {0.999, "99%"}, {1.0, "100%"}, {0.82, "82%"}, {0.15, "15%"}}) {
        f.installer().progress.set(progress);
        EXPECT_EQ(f.label("percent")->text(), text) << progress;
    }
}

TEST(InstallProgressView, StatusLineAndButtons) {
    Fixture f;
    f.installer().stepMessage.set("Unpacking");
    EXPECT_EQ(f.label("status")->text(), "Unpacking");
    EXPECT_FALSE(f.shown("retryButton"));
    EXPECT_FALSE(f.shown("startButton"));
    EXPECT_FALSE(f.shown("errorIcon"));

    // The error takes the place of the step message in the same line.
    f.installer().errorMessage.set(QString("boom"));
    EXPECT_EQ(f.label("status")->text(), "boom");
    EXPECT_TRUE(f.shown("errorIcon"));
    EXPECT_TRUE(f.shown("retryButton"));
    EXPECT_EQ(f.view.findChild<QPushButton*>("retryButton")->text(), L10n::tr("install.retry"));

    f.installer().isFinished.set(true);
    EXPECT_TRUE(f.shown("retryButton")) << "both when finished with an error";
    EXPECT_TRUE(f.shown("startButton"));
    auto* start = f.view.findChild<QPushButton*>("startButton");
    EXPECT_TRUE(start->text().contains(L10n::tr("install.start_button")));
    // Its arrow is drawn, not read.
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(start);
    // The next line dereferences the interface, so a missing one ends the test.
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), L10n::tr("install.start_button"));
}

TEST(InstallProgressView, RetryClearsTheErrorAtOnceAndRunsAgain) {
    Fixture f;
    f.installer().errorMessage.set(QString("earlier failure"));
    // Values left over from a failed run, to tell what the click clears from what it leaves alone.
    f.installer().progress.set(0.15);
    f.installer().stepMessage.set("Unpacking");

    f.view.findChild<QPushButton*>("retryButton")->click();
    // Read before the event loop turns, so the click itself must clear the error. The status line
    // then falls back to the step message.
    EXPECT_FALSE(f.installer().errorMessage.get());
    EXPECT_FALSE(f.shown("retryButton"));
    EXPECT_EQ(f.label("status")->text(), "Unpacking");
    EXPECT_EQ(f.installer().progress.get(), 0.15) << "left for the run to set";

    ASSERT_TRUE(spinUntil([&] { return f.installer().errorMessage.get().has_value(); }));
    EXPECT_EQ(*f.starts, 1);
    // The new run has replaced the old 0.15 with 0.05 before it failed.
    EXPECT_EQ(f.installer().progress.get(), 0.05);
    // Filled with an empty text, the template leaves its fixed wording. The reason that follows it
    // is not checked.
    EXPECT_TRUE(
        f.installer().errorMessage.get()->startsWith(L10n::fill(L10n::tr("install.error"), {""})));
    EXPECT_TRUE(f.shown("retryButton"));
}

TEST(InstallProgressView, StartsHalfASecondAfterFirstShownAndOnlyOnce) {
    // The delay is measured in real time here, so a scale other than 1 would upset the 300 ms
    // check.
    qv::Clock::shared().setScale(1.0);
    Fixture f;
    f.view.show();
    // The flag is set when the start is scheduled, half a second before the run itself begins.
    EXPECT_TRUE(f.view.didStart());
    spin(300);
    EXPECT_EQ(*f.starts, 0) << "not before half a second";
    ASSERT_TRUE(spinUntil([&] { return f.installer().errorMessage.get().has_value(); }));
    EXPECT_EQ(*f.starts, 1);

    f.view.hide();
    f.view.show();
    // Longer than the half-second delay, so a second start would have been counted by now.
    spin(800);
    EXPECT_EQ(*f.starts, 1) << "showing again starts nothing";
}

TEST(InstallProgressView, StartButtonHandsTheLoginUrlToTheOwner) {
    Fixture f;
    f.installer().loginUrl.set(QUrl("http://127.0.0.1:8789/"));
    f.installer().isFinished.set(true);
    f.view.findChild<QPushButton*>("startButton")->click();
    // First that the completion was called at all, then which URL it received.
    ASSERT_TRUE(f.completed);
    EXPECT_EQ(*f.completed, QUrl("http://127.0.0.1:8789/"));

    Fixture withoutUrl;
    withoutUrl.view.finish();
    ASSERT_TRUE(withoutUrl.completed);
    // The owner is still called when there is no URL, and receives an empty optional.
    EXPECT_EQ(*withoutUrl.completed, std::nullopt);

    Fixture withoutOwner(false);
    withoutOwner.view.finish(); // nothing to call, nothing happens
}

TEST(InstallWindow, SizeTitleAndContent) {
    QTemporaryDir home;
    qv::InstallWindow window(
        std::make_unique<CLIInstaller>(qv::RuntimeLayout::under(home.path(), {}, "1.0.0"),
                                       qv::InstallHooks{}),
        {});
    EXPECT_EQ(window.windowTitle(), L10n::tr("window.install_title"));
    EXPECT_EQ(window.size(), QSize(520, 400));
    EXPECT_TRUE(window.isWindow());
    // Building the window schedules no installation; that waits until the view is shown.
    EXPECT_FALSE(window.view()->didStart());
}

// Every step's icon circle shows whole, at any font size and with the tallest status line
// (a two-line error with both buttons): no row is squeezed below its icon, and nothing of the
// view falls outside the window.
TEST(InstallWindow, StepIconsShowWholeAtAnyFontSize) {
    // The application font is shared by the whole process, so it is put back at the end for the
    // tests that follow.
    const QFont savedFont = QApplication::font();
    for (const int points : {7, 9, 10, 11, 13, 16, 20}) {
        SCOPED_TRACE(points);
        QFont font = savedFont;
        font.setPointSize(points);
        QApplication::setFont(font);
        QTemporaryDir home;
        qv::InstallWindow window(
            std::make_unique<CLIInstaller>(qv::RuntimeLayout::under(home.path(), {}, "1.0.0"),
                                           qv::InstallHooks{}),
            {});
        auto& installer = window.view()->installer();
        installer.progress.set(0.6);
        // Each run of ten characters keeps nine and ends in a space, so the 400 make 40 words.
        // Without spaces the line would have no place to wrap.
        installer.errorMessage.set(
            QString(400, 'x').replace(QRegularExpression("(.{9})."), "\\1 "));
        installer.isFinished.set(true);
        // The geometry read below is settled once the window is shown and its pending layout
        // events have run.
        window.show();
        QCoreApplication::processEvents();

        QWidget* view = window.view();
        EXPECT_TRUE(window.rect().contains(view->geometry())) << "view inside the window";
        for (int i = 0; i < 4; ++i) {
            auto* row = view->findChild<QWidget*>(QString("stepRow%1").arg(i));
            auto* icon = row->findChild<QWidget*>("icon");
            EXPECT_TRUE(row->rect().contains(icon->geometry()))
                << "row " << i << " icon " << icon->geometry().y() << "+"
                << icon->geometry().height() << " in a row of height " << row->height();
            EXPECT_EQ(icon->size(), QSize(36, 36));
            EXPECT_TRUE(view->rect().contains(row->geometry())) << "row " << i;
        }
        // These widgets may sit deeper inside the view, so their position is mapped to the view
        // before it is compared.
        for (const char* name : {"retryButton", "startButton", "status", "percent"}) {
            auto* widget = view->findChild<QWidget*>(name);
            EXPECT_TRUE(
                view->rect().contains(QRect(widget->mapTo(view, QPoint(0, 0)), widget->size())))
                << name;
        }
        // Writes a picture for each font size into the folder named by the variable. The folder
        // must already exist: saving does not create it, and a failed save goes unnoticed.
        if (std::getenv("QV_INSTALL_WINDOW_SHOTS"))
            window.grab().save(QString("%1/install-window-%2pt.png")
                                   .arg(qEnvironmentVariable("QV_INSTALL_WINDOW_SHOTS"))
                                   .arg(points));
    }
    QApplication::setFont(savedFont);
}
