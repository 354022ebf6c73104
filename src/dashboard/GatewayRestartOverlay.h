#pragma once

#include <QWidget>

class QLabel;

namespace qv {

// The dimming cover over the whole dashboard while the gateway restarts: a card with a busy
// indicator, the "gateway.restarting.title" text and the countdown label.
class GatewayRestartOverlay : public QWidget {
    Q_OBJECT
public:
    GatewayRestartOverlay(QWidget* parent, int seconds, const QString& language);

    QLabel* countdownLabel() const { return countdown_; }
    void showSeconds(int seconds);
    // Its texts in `language` from now on, the count kept.
    void setLanguage(const QString& language);

signals:
    // Each count the label shows, so a watcher misses none however fast the clock runs.
    void secondsShown(int seconds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString language_;
    QLabel* title_ = nullptr;
    QLabel* countdown_ = nullptr;
    int seconds_ = 0;
};

} // namespace qv
