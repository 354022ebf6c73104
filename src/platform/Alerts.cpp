#include "platform/Alerts.h"

#include "platform/Dispatch.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <algorithm>
#include <mutex>

namespace qv {

namespace {

std::mutex& responderMutex() {
    static std::mutex m;
    return m;
}

Alerts::Responder& responderSlot() {
    static Alerts::Responder responder;
    return responder;
}

// Past this width a text wraps: a line longer than this is hard to read at a glance.
constexpr int kMaxTextWidth = 520;
// Room the box keeps beside its texts for its icon and margins.
constexpr int kBoxChrome = 160;

// The box lays its texts out at the least width they allow, which for a wrapping text means
// a line per few words, breaking a name in two. Each text gets the width of its longest line
// instead, up to the limit (and the screen), past which it wraps.
void fitTextWidths(QMessageBox& box) {
    int limit = kMaxTextWidth;
    if (const QScreen* screen = box.screen())
        limit = std::min(limit, screen->availableGeometry().width() - kBoxChrome);
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box.findChild<QLabel*>(name);
        if (label == nullptr || label->text().isEmpty())
            continue;
        int widest = 0;
        for (const QString& line : label->text().split('\n'))
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
        label->setMinimumWidth(std::clamp(widest + 1, 0, std::max(limit, 0)));
    }
}

int runDialog(const AlertSpec& spec) {
    QMessageBox box;
    box.setTextFormat(Qt::PlainText);
    box.setText(spec.messageText);
    box.setInformativeText(spec.informativeText);
    // The text format only covers the main label; the informative one is set apart.
    if (auto* label = box.findChild<QLabel*>("qt_msgbox_informativelabel"))
        label->setTextFormat(Qt::PlainText);
    switch (spec.style) {
    case AlertStyle::Informational:
        box.setIcon(QMessageBox::Information);
        break;
    case AlertStyle::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case AlertStyle::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    const QStringList titles = spec.buttons.isEmpty() ? QStringList{"OK"} : spec.buttons;
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < titles.size(); ++i) {
        auto* button =
            box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons.push_back(button);
    }
    box.setDefaultButton(buttons.front());
    fitTextWidths(box);
    box.exec();
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i])
            return static_cast<int>(i);
    }
    return static_cast<int>(buttons.size()) - 1;
}

} // namespace

int Alerts::run(const AlertSpec& spec) {
    Responder responder;
    {
        const std::lock_guard lock(responderMutex());
        responder = responderSlot();
    }
    if (responder)
        return responder(spec);
    int answer = 0;
    dispatch::onMainSync([&] { answer = runDialog(spec); });
    return answer;
}

bool Alerts::bringOpenAlertForward() {
    QWidget* const alert = QApplication::activeModalWidget();
    if (alert == nullptr)
        return false;
    alert->raise();
    alert->activateWindow();
    return true;
}

void Alerts::setResponder(Responder responder) {
    const std::lock_guard lock(responderMutex());
    responderSlot() = std::move(responder);
}

} // namespace qv
