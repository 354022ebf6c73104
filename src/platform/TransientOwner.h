#pragma once

#include <QObject>
#include <QWindow>
#include <memory>

class QWidget;

namespace qv {

// Makes the application's alerts and panels (dialog and tool windows without a parent of their
// own) transient for a window of another process while that window is on screen, so the window
// manager keeps them above it whenever it comes forward, and focuses a modal one in its place.
// Windows shown while an owner is set are handed to it before they are mapped; those already
// open when it is set are handed over as well. Where the platform cannot refer to another
// process's window (no X11), nothing changes. Main thread only.
class TransientOwner : public QObject {
public:
    TransientOwner();
    ~TransientOwner() override;
    TransientOwner(const TransientOwner&) = delete;
    TransientOwner& operator=(const TransientOwner&) = delete;

    // The owner's native window id; 0 while it is not on screen (windows shown then stay
    // free).
    void setOwner(WId id);
    // Whether `widget` is a window that goes with the owner.
    static bool isOwnable(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void adopt(QWidget* widget) const;

    WId ownerId_ = 0;
    std::unique_ptr<QWindow> owner_;
    bool active_ = false;
};

} // namespace qv
