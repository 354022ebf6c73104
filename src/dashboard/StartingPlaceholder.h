#pragma once

#include <QWidget>

namespace qv {

// The cover shown over the dashboard while the gateway is awaited: a busy indicator and the
// "dashboard.starting" text.
class StartingPlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit StartingPlaceholder(QWidget* parent);
};

} // namespace qv
