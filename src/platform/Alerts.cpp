#include "platform/Alerts.h"

#include "platform/Dispatch.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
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
