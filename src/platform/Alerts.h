#pragma once

#include "platform/AlertDismissal.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace qv {

enum class AlertStyle { Informational, Warning, Critical };

struct AlertSpec {
    QString messageText;
    QString informativeText;
    QStringList buttons; // first is the default button; none means one "OK"
    AlertStyle style = AlertStyle::Informational;
    // For an alert about a state that can end while it shows: closes it when dismissed.
    std::shared_ptr<AlertDismissal> dismissal = {};
};

// Modal alerts. Texts are always shown as plain text, never interpreted as markup.
//
// The same alert (texts, buttons and style) asked for while it is open is not opened twice:
// the open one comes forward, and both callers get its answer. A different one opened while
// others are open is placed a step down and right of them, so each can be seen.
class Alerts {
public:
    using Responder = std::function<int(const AlertSpec&)>;

    // What `run` returns for an alert its dismissal closed (or kept from opening).
    static constexpr int dismissed = -1;

    // Runs the alert modally on the main thread; returns the index of the button pressed, or
    // `dismissed`.
    static int run(const AlertSpec& spec);
    // Tests answer alerts without a display; an empty responder restores the real dialog.
    static void setResponder(Responder responder);
    // Main thread. Raises and activates the application's open modal alert; false when none is
    // open.
    static bool bringOpenAlertForward();
};

} // namespace qv
