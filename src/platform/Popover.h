#pragma once

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QFrame>
#include <QMetaObject>

namespace qv {

// A transient popover: a frameless tool window that closes when the user clicks elsewhere in
// the application, presses Escape, or moves the focus to another window or application.
// A popup-type window would do the closing by itself, but Qt leaves popups out of the
// accessibility tree, and a screen reader must reach what the popover holds.
class Popover : public QFrame, private QAbstractNativeEventFilter {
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
    // X11: the server's focus-in to a window of the popover.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    bool holds(const QWidget* widget) const;
    bool holdsWindow(WId window) const;
    // Whether the X server still has the keyboard focus in a window of the popover.
    bool serverFocusIsHeld() const;
    void dismiss();

    QElapsedTimer closedAt_;
    QMetaObject::Connection focusWatch_;
    // The popover had the keyboard focus since it showed. On X11 only the server's focus-in
    // counts: the platform reports the focus as soon as the popover asks for it.
    bool hadFocus_ = false;
};

} // namespace qv
