#pragma once

#include <QWebEngineUrlRequestInterceptor>
#include <atomic>

namespace qv {

// Stops every request of the dashboard's pages to the main gateway's port (the page itself,
// its scripts, its WebSocket) unless the user's own process listens there. The control
// interface keeps the token in its local storage and sends it again on every reconnect: a
// process of another user that took the port while the gateway restarts would get it.
class GatewayRequestGuard : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    explicit GatewayRequestGuard(int port, QObject* parent = nullptr);

    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

private:
    const int port_;
    // Said once each time another user takes the port, not for every request stopped.
    std::atomic<bool> heldByOther_{false};
};

} // namespace qv
