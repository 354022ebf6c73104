#pragma once

#include <QWidget>

class QLabel;

namespace qv {

// The cover shown over the dashboard while the gateway is awaited: a busy indicator and the
// "dashboard.starting" text.
class StartingPlaceholder : public QWidget {
    Q_OBJECT
public:
    StartingPlaceholder(QWidget* parent, const QString& language);
    void setLanguage(const QString& language);

private:
    QLabel* label_ = nullptr;
};

} // namespace qv
