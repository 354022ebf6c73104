#pragma once

#include <QWidget>

class QLabel;

namespace qv {

// The small floating "切换模型" panel of a model switch: a busy indicator above the message,
// or the message alone once it starts with "✅". It has no close button; the switch's own
// phases close it.
class ModelProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit ModelProgressPanel(const QString& message);

    QLabel* label() const { return label_; }
    bool hasSpinner() const { return hasSpinner_; }

private:
    QLabel* label_ = nullptr;
    bool hasSpinner_ = false;
};

} // namespace qv
