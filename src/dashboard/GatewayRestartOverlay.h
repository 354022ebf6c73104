#pragma once

#include <QWidget>

class QLabel;

namespace qv {

// The dimming cover over the whole dashboard while the gateway restarts: a card with a busy
// indicator, the "gateway.restarting.title" text and the countdown label.
class GatewayRestartOverlay : public QWidget {
    Q_OBJECT
public:
    GatewayRestartOverlay(QWidget* parent, int seconds);

    QLabel* countdownLabel() const { return countdown_; }
    void showSeconds(int seconds);

signals:
    // Each count the label shows, so a watcher misses none however fast the clock runs.
    void secondsShown(int seconds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* countdown_ = nullptr;
};

} // namespace qv
