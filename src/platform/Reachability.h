#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

// Blocking HTTP probes of a loopback port, callable from any thread but the main one.
class Reachability {
public:
    // True when a GET of `path` gets any HTTP response within `timeoutSeconds`.
    static bool httpResponds(quint16 port, double timeoutSeconds, const QString& path = "/");
    // The same, counting only an answer from a listener of the user's own: any user's process
    // may listen on loopback. The owner is asked after the answer, so a process that took the
    // port meanwhile is not counted.
    static bool ownListenerResponds(quint16 port, double timeoutSeconds, const QString& path = "/");
    // The status code of a GET of `path`, or 0 when no response arrives in time.
    static int httpStatus(quint16 port, double timeoutSeconds, const QString& path = "/");
    // The body of a 2xx answer to a GET of `path` read to its end, or none.
    static std::optional<QByteArray> httpBody(quint16 port, double timeoutSeconds,
                                              const QString& path);
    // True when something accepts TCP connections on the port.
    static bool isListening(quint16 port, double timeoutSeconds);
};

} // namespace qv
