/*
 * Centres the window's frame, not just its content, in the part of the screen that panels leave
 * free; with no window or no screen it does nothing.
 */
#include "platform/WindowPlacement.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace qv {

void centreOnScreen(QWidget* window) {
    if (window == nullptr)
        return;
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace qv
