#include "dashboard/DashboardWindow.h"

#include <QCloseEvent>

namespace qv {

DashboardWindow::DashboardWindow() : QWidget(nullptr) {}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    showMinimized();
}

void DashboardWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    const bool minimized = isMinimized();
    if (minimized == wasMinimized_)
        return;
    wasMinimized_ = minimized;
    emit minimizedChanged(minimized);
}

void DashboardWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    emit geometryChanged();
}

void DashboardWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit geometryChanged();
}

} // namespace qv
