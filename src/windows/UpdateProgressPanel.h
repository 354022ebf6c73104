#pragma once

#include "updates/UpdateState.h"
#include "updates/VersionInfo.h"

#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <functional>

namespace qv {

// The small panel an accepted runtime or application update runs in: a bar, a percentage
// and a status line that follow the updater's progress and state.
class UpdateProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit UpdateProgressPanel(const QString& title, QWidget* parent = nullptr);
    // A panel shown centred on the screen, gone once closed.
    static UpdateProgressPanel* open(const QString& title);

    void showProgress(double fraction);
    void showBundleState(const UpdateState& state);
    void showAppState(const UpdateState& state);

    QProgressBar* bar() const { return bar_; }
    QLabel* percentLabel() const { return percent_; }
    QLabel* statusLabel() const { return status_; }

    // What a finished runtime update does after its countdown.
    struct BundleCompletion {
        std::function<void(const VersionInfo&)> trackComplete;
        std::function<void()> showDashboard;
    };
    // Opens a panel that runs the shared runtime updater with `offer`; returns at once. On
    // `done` the panel counts down 5 s, reports the update and shows the dashboard; on a
    // failure it stays with the reason and can then be closed.
    static void runBundleUpdate(const QString& title, const VersionInfo& offer,
                                BundleCompletion completion);
    // The same for the shared application updater. A successful update quits the
    // application; a failed one stays on screen with its reason until closed.
    static void runAppUpdate(const QString& title, const VersionInfo& offer);
    static constexpr int countdownSeconds = 5;
    // Shows counter, counter - 1 ... 1 a second apart, then completes and closes.
    void startRestartCountdown(int counter, const VersionInfo& offer,
                               const BundleCompletion& completion);

private:
    void allowClosing();
    // The status line wraps and the panel grows with it, so no text is ever cut.
    void setStatusText(const QString& text);

    QProgressBar* bar_;
    QLabel* percent_;
    QLabel* status_;
};

} // namespace qv
