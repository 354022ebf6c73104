#pragma once

#include <QWidget>

class QLabel;

namespace qv {

class Spinner;

// The self-repair's progress panel: a spinner, a step line, a message line and a hint. It has
// no close button; the flow that opened it closes it.
class RepairProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit RepairProgressPanel(QWidget* parent = nullptr);

    void setStep(const QString& step);
    void setMessage(const QString& message);

    QLabel* stepLabel() const { return step_; }
    QLabel* messageLabel() const { return message_; }
    QLabel* hintLabel() const { return hint_; }

protected:
    bool event(QEvent* event) override;

private:
    void fitHeight();

    Spinner* spinner_ = nullptr;
    QLabel* step_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* hint_ = nullptr;
};

} // namespace qv
