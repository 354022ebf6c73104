#pragma once

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

class QWindow;

namespace qv {

// The user's say-so for bringing a window to the front, carried from where the user acted to
// the process whose window comes forward. Window managers that prevent focus stealing refuse
// a window of another process that cannot show one.
struct Activation {
    // X11: the server time of the user's action; 0 when unknown.
    quint32 userTime = 0;
    // X11: the startup-notification id of a launch the user made (it ends in "_TIME<time>").
    QString startupId;
    // Wayland: an xdg-activation token.
    QString token;

    bool isEmpty() const { return userTime == 0 && startupId.isEmpty() && token.isEmpty(); }
    // The time to activate with: the user time, else the one the startup id carries, else 0.
    quint32 timestamp() const;

    QVariantMap toMap() const;
    static Activation fromMap(const QVariantMap& map);

    // What whoever started this process handed it in its environment. Call before the
    // application object exists: the X11 platform takes the startup id out of it.
    static Activation ofThisLaunch();
    // This activation, completed for a request the user is making now. Such a request reaches
    // the process over D-Bus, a socket or the network, so no event of it carries a time: on
    // X11 the server's current time stands for it when this one has none. On Wayland, without
    // a token of its own: the token the process was launched with, once (tokens are
    // single-use).
    Activation orNow() const;
    // Brings the shown `window` to the front with `activation`: on X11 its user time and an
    // activation request carrying it (after the platform's own), the startup id set and its
    // launch feedback ended; on Wayland the token goes with the activation request.
    static void activate(QWindow* window, const Activation& activation);
};

} // namespace qv
