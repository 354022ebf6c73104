/*
 * Translates Qt's window events into coarser signals, each sent after the base class has handled
 * the event.
 */
#include "dashboard/DashboardWindow.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QShowEvent>

namespace qv {

DashboardWindow::DashboardWindow() : QWidget(nullptr) {}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    // An accepted close event would let Qt hide the window.
    event->ignore();
    showMinimized();
}

void DashboardWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowTitleChange)
        emit appearanceChanged();
    if (event->type() != QEvent::WindowStateChange)
        return;
    emit appearanceChanged();
    const bool minimized = isMinimized();
    // Going from normal to maximised is also a state change, but stops here: false equals false.
    if (minimized == wasMinimized_)
        return;
    // Stored before emitting, so a slot that changes the state again compares against the new
    // value.
    wasMinimized_ = minimized;
    emit minimizedChanged(minimized);
}

void DashboardWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    emit appearanceChanged();
}

void DashboardWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit appearanceChanged();
}

void DashboardWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // Sent unfiltered; the controller's saveGeometry skips hidden and minimised windows.
    emit geometryChanged();
}

void DashboardWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emit geometryChanged();
}

} // namespace qv
