#pragma once

#include "runtime/CLIInstaller.h"

#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPropertyAnimation;
class QPushButton;

namespace qv {

// Shows the install as it runs: four coarse steps, a progress bar with a percentage, the
// installer's step text or its error, a retry button after a failure and a start button once
// the install has finished. Owns its installer and starts it half a second after it is
// first shown.
class InstallProgressView : public QWidget {
    Q_OBJECT
public:
    using Completion = std::function<void(const std::optional<QUrl>& loginUrl)>;

    enum class StepState { done, active, pending };
    struct InstallStep {
        QString icon;
        QString title;
        double progress;
    };

    InstallProgressView(std::unique_ptr<CLIInstaller> installer, Completion onComplete,
                        QWidget* parent = nullptr);
    ~InstallProgressView() override;

    CLIInstaller& installer() { return *installer_; }
    bool didStart() const { return didStart_; }

    void startOnce();
    void retry();
    void finish();

    // Built anew at every render, in the language current then.
    static QList<InstallStep> steps();
    static StepState stepState(double progress, double stepProgress);
    // The whole percentage, truncated: 0.999 gives "99%".
    static QString percentText(double progress);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render();

    std::unique_ptr<CLIInstaller> installer_;
    Completion onComplete_;
    bool didStart_ = false;

    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QList<QWidget*> rows_;
    QProgressBar* bar_ = nullptr;
    QPropertyAnimation* barAnimation_ = nullptr;
    QLabel* errorIcon_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* percent_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* startButton_ = nullptr;
};

// The install window: 520 × 400, titled, closable; closing it keeps the view and its run.
class InstallWindow : public QWidget {
    Q_OBJECT
public:
    InstallWindow(std::unique_ptr<CLIInstaller> installer,
                  InstallProgressView::Completion onComplete, QWidget* parent = nullptr);

    InstallProgressView* view() const { return view_; }

private:
    InstallProgressView* view_ = nullptr;
};

} // namespace qv
