#pragma once

class QWidget;

namespace qv {

// Moves a top-level window, already at its size, to the middle of the screen the user is
// working on (the one under the pointer, else the primary one). Call before showing it.
void centreOnScreen(QWidget* window);

} // namespace qv
