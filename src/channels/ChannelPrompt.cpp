/*
 * Shows a modal prompt built from a PromptSpec and returns the index of the pressed button with
 * the text of the fields. A call to run first looks for an installed responder; when there is one
 * it answers in place of the dialog, and no widget is made. Otherwise runDialog builds the widgets
 * from top to bottom, blocks in exec and reads the fields afterwards. The responder is the one
 * piece of shared state, and a mutex guards both its replacement and its reading.
 */
#include "channels/ChannelPrompt.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <mutex>

namespace qv {

namespace {

std::mutex& responderMutex() {
    static std::mutex m;
    return m;
}

// Callers hold responderMutex while they use the returned reference, since it refers to the shared
// slot itself and not to a copy.
ChannelPrompt::Responder& responderSlot() {
    static ChannelPrompt::Responder responder;
    return responder;
}

QStyle::StandardPixmap iconOf(AlertStyle style) {
    switch (style) {
    case AlertStyle::Warning:
        return QStyle::SP_MessageBoxWarning;
    case AlertStyle::Critical:
        return QStyle::SP_MessageBoxCritical;
    case AlertStyle::Informational:
        break;
    }
    return QStyle::SP_MessageBoxInformation;
}

PromptAnswer runDialog(const PromptSpec& spec) {
    QDialog dialog;
    dialog.setWindowTitle(spec.messageText);
    auto* outer = new QHBoxLayout(&dialog);
    // The size of its content, like any alert: a resizable dialog gets a resize handle from
    // the window manager, a strip under the buttons.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* icon = new QLabel;
    icon->setPixmap(dialog.style()->standardIcon(iconOf(spec.style)).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    outer->addWidget(icon);
    auto* column = new QVBoxLayout;
    outer->addLayout(column);

    auto* message = new QLabel(spec.messageText);
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    column->addWidget(message);
    if (!spec.informativeText.isEmpty()) {
        auto* informative = new QLabel(spec.informativeText);
        informative->setTextFormat(Qt::PlainText);
        informative->setWordWrap(true);
        column->addWidget(informative);
    }
    if (!spec.instructions.isEmpty()) {
        auto* box = new QFrame;
        QColor fill = spec.tint;
        // The tint becomes a faint background through its alpha, so the style sheet below needs
        // the HexArgb form; the default colour name would drop the alpha and paint a solid box.
        fill.setAlphaF(0.12);
        box->setObjectName("instructionBox");
        box->setStyleSheet(QString("#instructionBox { background: %1; border-radius: 8px; }")
                               .arg(fill.name(QColor::HexArgb)));
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(16, 14, 16, 14);
        boxLayout->setSpacing(8);
        auto* text = new QLabel(spec.instructions);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        boxLayout->addWidget(text);
        if (!spec.linkTitle.isEmpty()) {
            auto* link = new QPushButton(spec.linkTitle);
            link->setFlat(true);
            link->setCursor(Qt::PointingHandCursor);
            link->setStyleSheet(QString("color: %1; text-align: left;").arg(spec.tint.name()));
            // Capturing spec by reference works because exec returns before runDialog does, so the
            // caller's spec outlives each click. The link leaves the dialog open.
            QObject::connect(link, &QPushButton::clicked, &dialog, [&spec] {
                if (spec.onLink)
                    spec.onLink();
            });
            boxLayout->addWidget(link, 0, Qt::AlignLeft);
        }
        column->addWidget(box);
        column->addSpacing(8);
    }
    std::vector<QLineEdit*> edits;
    for (const PromptField& field : spec.fields) {
        auto* edit = new QLineEdit;
        edit->setPlaceholderText(field.placeholder);
        edit->setAccessibleName(field.accessibleName.isEmpty() ? field.placeholder
                                                               : field.accessibleName);
        edit->setText(field.initialText);
        if (field.masked)
            edit->setEchoMode(QLineEdit::Password);
        edit->setMinimumSize(field.size);
        column->addWidget(edit);
        edits.push_back(edit);
    }
    auto* buttons = new QDialogButtonBox;
    const QStringList titles = spec.buttons.isEmpty() ? QStringList{"好的"} : spec.buttons;
    // Closing the window or pressing Escape clicks no button, so the answer starts as the last
    // one. With {"确认", "取消"} that gives 1, the cancel; with a single button it gives 0, the same
    // as pressing it.
    int pressed = static_cast<int>(titles.size()) - 1;
    for (int i = 0; i < titles.size(); ++i) {
        auto* button = buttons->addButton(titles[i], i == 0 ? QDialogButtonBox::AcceptRole
                                                            : QDialogButtonBox::RejectRole);
        if (i == 0)
            button->setDefault(true);
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, &pressed, i] {
            pressed = i;
            dialog.done(i == 0 ? QDialog::Accepted : QDialog::Rejected);
        });
    }
    column->addWidget(buttons);
    QApplication::setActiveWindow(&dialog);
    dialog.exec();
    PromptAnswer answer;
    answer.button = pressed;
    // The texts are collected whichever button ended the dialog, so a caller has to check the
    // button before it uses them.
    for (QLineEdit* edit : edits)
        answer.values << edit->text();
    return answer;
}

} // namespace

PromptAnswer ChannelPrompt::run(const PromptSpec& spec) {
    Responder responder;
    {
        // The responder is copied under the lock and called after its release. Called under the
        // lock, a responder that itself used run or setResponder would deadlock on this
        // non-recursive mutex.
        const std::lock_guard lock(responderMutex());
        responder = responderSlot();
    }
    if (responder)
        return responder(spec);
    return runDialog(spec);
}

void ChannelPrompt::setResponder(Responder responder) {
    const std::lock_guard lock(responderMutex());
    responderSlot() = std::move(responder);
}

} // namespace qv
