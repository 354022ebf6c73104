#pragma once

#include <QString>

namespace qv {

// The page-side half of the dashboard's link handling: a capture-phase click listener that
// turns clicks on "quorvane://" links into script messages over the web channel. Both
// scripts run in the application's own script world, never in the page's.
class LinkInterceptor {
public:
    // The object name the page reaches the message handler by.
    static inline const QString bridgeName = QStringLiteral("quorvaneBridge");

    // Injected at document creation into every frame.
    static QString userScript();
    // Evaluated after a finished navigation: installs the listener where the user script did
    // not run, posting to "quorvaneLink" only. Evaluates to "" or to the error's text.
    static QString fallbackScript();
};

} // namespace qv
