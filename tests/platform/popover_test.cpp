/*
 * Opens a fresh popover beside a second window for each table case, performs one action and checks
 * whether the popover closed, whether that closing counts as a click and how often it was
 * announced. A press or a change of focus elsewhere counts as a click; Escape closes without
 * counting, and a press on the content leaves it open.
 */
#include "platform/Popover.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

void pressOn(QWidget* widget) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    QMouseEvent event(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

void settle() {
    // The condition never holds, so the wait ends only at its limit, leaving time for the focus
    // change to arrive.
    qvtest::waitUntil([] { return false; }, 50);
}

// Like a transient popover: what closes it, and which closings count as the click that may
// have been on its own toggle button.
TEST(Popover, ClosesOnAClickOrFocusElsewhereButNotOnItsOwnContent) {
    struct Case {
        const char* what;
        std::function<void(qv::Popover&, QWidget& other)> act;
        bool closes;
        bool byClick;
    };
    const Case cases[] = {
        {"press on its content", [](qv::Popover& p, QWidget&) { pressOn(p.findChild<QLabel*>()); },
         false, false},
        {"press on another window", [](qv::Popover&, QWidget& other) { pressOn(&other); }, true,
         true},
        {"focus to another window",
         [](qv::Popover&, QWidget& other) {
             other.activateWindow();
             settle();
         },
         true, true},
        {"Escape",
         [](qv::Popover& p, QWidget&) {
             QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(p.findChild<QLabel*>(), &escape);
         },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget other;
        other.resize(100, 100);
        other.show();
        qv::Popover popover;
        auto* layout = new QVBoxLayout(&popover);
        layout->addWidget(new QLabel("content"));
        popover.resize(120, 80);
        int dismissed = 0;
        QObject::connect(&popover, &qv::Popover::dismissed, [&] { ++dismissed; });
        popover.popUp();
        // Until the popover is the active window it has no focus to lose, so acting earlier would
        // test nothing.
        ASSERT_TRUE(qvtest::waitUntil([&] { return popover.isActiveWindow(); }, 2000));
        // A popup-type window would leave the accessibility tree.
        EXPECT_NE(popover.windowType(), Qt::Popup);

        c.act(popover, other);
        EXPECT_EQ(popover.isVisible(), !c.closes);
        EXPECT_EQ(popover.closedByClickJustNow(), c.byClick);
        // The signal goes with click closings only: Escape hides the popover yet leaves the count
        // at 0.
        EXPECT_EQ(dismissed, c.byClick ? 1 : 0);
    }
}

} // namespace
