#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace qv {

enum class AlertStyle { Informational, Warning, Critical };

struct AlertSpec {
    QString messageText;
    QString informativeText;
    QStringList buttons; // first is the default button; none means one "OK"
    AlertStyle style = AlertStyle::Informational;
};

// Modal alerts. Texts are always shown as plain text, never interpreted as markup.
class Alerts {
public:
    using Responder = std::function<int(const AlertSpec&)>;

    // Runs the alert modally on the main thread; returns the index of the button pressed.
    static int run(const AlertSpec& spec);
    // Tests answer alerts without a display; an empty responder restores the real dialog.
    static void setResponder(Responder responder);
    // Main thread. Raises and activates the application's open modal alert; false when none is
    // open.
    static bool bringOpenAlertForward();
};

} // namespace qv
