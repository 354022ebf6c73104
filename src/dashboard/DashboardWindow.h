#pragma once

#include <QWidget>

namespace qv {

// The dashboard's top-level window. It is never closed: the close button miniaturises it, so
// the page survives until the next showing.
class DashboardWindow : public QWidget {
    Q_OBJECT
public:
    DashboardWindow();

signals:
    void minimizedChanged(bool minimized);
    // Shown, hidden, miniaturised, restored or retitled: what the application mirrors.
    void appearanceChanged();
    // Moved or resized; the controller saves the geometry.
    void geometryChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool wasMinimized_ = false;
};

} // namespace qv
