#pragma once

#include "platform/Alerts.h"

#include <QColor>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

namespace qv {

// A modal alert with text fields under its message: the channel flows' token, code and app
// dialogs. Like Alerts, tests answer it through a responder without a display.
struct PromptField {
    QString placeholder;
    QString initialText;
    bool masked = false; // a secret: never shown, not even the stored one
    QSize size{260, 24};
    // What a screen reader calls the field; the placeholder when empty. A placeholder that is
    // only an example of the input ("123456:ABC-DEF...") needs a name of its own.
    QString accessibleName;
};

struct PromptSpec {
    QString messageText;
    QString informativeText;
    // An instruction box above the fields, tinted with `tint`, with an optional link button.
    QString instructions;
    QString linkTitle;
    std::function<void()> onLink;
    QColor tint;
    QStringList buttons; // the first is the default
    std::vector<PromptField> fields;
    AlertStyle style = AlertStyle::Informational;
};

struct PromptAnswer {
    int button = -1;    // index into buttons
    QStringList values; // one per field, as typed
};

class ChannelPrompt {
public:
    using Responder = std::function<PromptAnswer(const PromptSpec&)>;
    // Main thread.
    static PromptAnswer run(const PromptSpec& spec);
    static void setResponder(Responder responder);
};

} // namespace qv
