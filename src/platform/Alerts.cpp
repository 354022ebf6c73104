#include "platform/Alerts.h"

#include "platform/Dispatch.h"

#include <QApplication>
#include <QEventLoop>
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

// Each open alert carries what it asks, so the same question is not put twice, and its
// answer once given, for those who joined it.
const char* const kAlertKey = "qvAlertKey";
const char* const kAlertAnswer = "qvAlertAnswer";
// How far down and right of the last open alert the next one goes: a title bar and more.
constexpr int kCascadeStep = 36;

QString keyOf(const AlertSpec& spec) {
    return QStringList{QString::number(static_cast<int>(spec.style)), spec.messageText,
                       spec.informativeText, spec.buttons.join(QChar(0x1e))}
        .join(QChar(0x1f));
}

std::vector<QMessageBox*> openAlerts() {
    std::vector<QMessageBox*> open;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget);
            box != nullptr && box->isVisible() && box->property(kAlertKey).isValid())
            open.push_back(box);
    return open;
}

// The same alert is open already: it comes forward, and its answer is this caller's too.
int joinOpenAlert(QMessageBox* box) {
    box->raise();
    box->activateWindow();
    QEventLoop loop;
    int answer = Alerts::dismissed;
    QObject::connect(box, &QDialog::finished, &loop, [&loop, &answer, box] {
        answer = box->property(kAlertAnswer).toInt();
        loop.quit();
    });
    QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    return answer;
}

// A different alert would open exactly over the open ones (each is centred on the screen):
// it goes a step down and right of the last of them, on the same screen.
void placeBesideOpenAlerts(QMessageBox& box, const std::vector<QMessageBox*>& open) {
    if (open.empty())
        return;
    const QMessageBox* last =
        *std::max_element(open.begin(), open.end(), [](const QMessageBox* a, const QMessageBox* b) {
            return a->pos().x() + a->pos().y() < b->pos().x() + b->pos().y();
        });
    // Its own area a step from the other's: where the window manager puts the frame of a
    // window not yet shown is not known before it is.
    QPoint at = last->geometry().topLeft() + QPoint(kCascadeStep, kCascadeStep);
    if (const QScreen* screen = last->screen()) {
        const QRect area = screen->availableGeometry();
        const QSize size = box.sizeHint();
        at.setX(std::max(area.left(), std::min(at.x(), area.right() - size.width())));
        at.setY(std::max(area.top(), std::min(at.y(), area.bottom() - size.height())));
    }
    box.move(at);
}

int runDialog(const AlertSpec& spec) {
    if (spec.dismissal && spec.dismissal->isDismissed())
        return Alerts::dismissed;
    const QString key = keyOf(spec);
    const std::vector<QMessageBox*> open = openAlerts();
    for (QMessageBox* box : open)
        if (box->property(kAlertKey).toString() == key)
            return joinOpenAlert(box);

    QMessageBox box;
    box.setProperty(kAlertKey, key);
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
    placeBesideOpenAlerts(box, open);

    bool ended = false;
    int answer = static_cast<int>(buttons.size()) - 1;
    // Before anyone who joined reads it.
    QObject::connect(&box, &QDialog::finished, &box, [&] {
        if (!ended) {
            for (size_t i = 0; i < buttons.size(); ++i)
                if (box.clickedButton() == buttons[i])
                    answer = static_cast<int>(i);
        }
        box.setProperty(kAlertAnswer, answer);
    });
    if (spec.dismissal)
        QObject::connect(spec.dismissal.get(), &AlertDismissal::dismissed, &box, [&] {
            ended = true;
            answer = Alerts::dismissed;
            box.done(QDialog::Rejected);
        });
    box.exec();
    return answer;
}

} // namespace

int Alerts::run(const AlertSpec& spec) {
    // What it would say has already ended.
    if (spec.dismissal && spec.dismissal->isDismissed())
        return dismissed;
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
