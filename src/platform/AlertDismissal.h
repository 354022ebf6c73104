#pragma once

#include <QObject>
#include <atomic>

namespace qv {

// Closes an alert about a state that can end while the alert shows (the gateway down, its port
// held): whoever opened the alert calls `dismiss` once that state has ended. An alert not open
// yet then does not open. Dismissed on the main thread; read from any.
class AlertDismissal : public QObject {
    Q_OBJECT
public:
    void dismiss();
    bool isDismissed() const { return dismissed_; }

signals:
    void dismissed();

private:
    std::atomic<bool> dismissed_{false};
};

} // namespace qv
