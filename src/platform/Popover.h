#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QMetaObject>

namespace qv {

// A transient popover: a frameless tool window that closes when the user clicks elsewhere in
// the application, presses Escape, or moves the focus to another window or application.
// A popup-type window would do the closing by itself, but Qt leaves popups out of the
// accessibility tree, and a screen reader must reach what the popover holds.
class Popover : public QFrame {
    Q_OBJECT
public:
    explicit Popover(QWidget* parent = nullptr);
    ~Popover() override;

    // Shows it in front and gives it the focus, so a later focus change can close it.
    void popUp();
    // True for a short while after a click or a focus change elsewhere closed it: that click
    // may have been on the very button that toggles the popover, which must not reopen it.
    bool closedByClickJustNow() const;

signals:
    // Closed by a click or a focus change elsewhere (not by close() or Escape).
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool holds(const QWidget* widget) const;
    // Whether the X server still has the keyboard focus in a window of the popover.
    bool serverFocusIsHeld() const;
    void dismiss();

    QElapsedTimer closedAt_;
    QMetaObject::Connection focusWatch_;
    bool hadFocus_ = false;
};

} // namespace qv
