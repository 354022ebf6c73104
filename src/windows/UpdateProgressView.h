#pragma once

#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QProgressBar;

namespace qv {

// Content of the move-to-Applications window: stops what still runs of the installed copy
// and the gateway's launch agent, in three steps with a progress bar, then calls `onReady`.
// The steps run off the main thread; the view is only touched on the main thread.
class UpdateProgressView : public QWidget {
    Q_OBJECT
public:
    // What the two shutdown steps do; each blocks its (worker) thread until done.
    struct Actions {
        std::function<void()> stopInstalledCopy;
        std::function<void()> unloadLaunchAgent;
    };

    UpdateProgressView(bool hasOldVersion, std::function<void()> onReady, Actions actions,
                       QWidget* parent = nullptr);
    ~UpdateProgressView() override;

    QString step() const { return step_; }
    double progress() const { return progress_; }
    bool done() const { return done_; }
    QString iconName() const;
    QString title() const;
    QString percentText() const;

    void startUpdate();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setStep(const QString& key, double progress, bool done);
    void render();

    bool hasOldVersion_;
    std::function<void()> onReady_;
    Actions actions_;
    QString step_;
    double progress_ = 0.0;
    bool done_ = false;
    QLabel* stepLabel_ = nullptr;
    QLabel* percentLabel_ = nullptr;
    QProgressBar* bar_ = nullptr;
};

// The window of 480 x 260 without a close button that hosts the view.
class MoveToApplicationsWindow : public QWidget {
    Q_OBJECT
public:
    MoveToApplicationsWindow(bool hasOldVersion, std::function<void()> onReady,
                             UpdateProgressView::Actions actions, QWidget* parent = nullptr);
    UpdateProgressView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    UpdateProgressView* view_ = nullptr;
};

} // namespace qv
