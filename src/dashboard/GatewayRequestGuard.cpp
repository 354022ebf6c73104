#include "dashboard/GatewayRequestGuard.h"

#include "platform/Log.h"
#include "platform/PortOwner.h"

#include <QUrl>

namespace qv {

GatewayRequestGuard::GatewayRequestGuard(int port, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent), port_(port) {}

void GatewayRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
    const QUrl url = info.requestUrl();
    if (url.host() != QLatin1String("127.0.0.1") || url.port() != port_)
        return;
    const PortOwner::Holder holder = PortOwner::listener(static_cast<quint16>(port_));
    // With no listener at all the request would fail anyway; stopping it also closes the
    // moment between this look and the connection.
    if (holder != PortOwner::Holder::user)
        info.block(true);
    const bool other = holder == PortOwner::Holder::otherUser;
    if (heldByOther_.exchange(other) != other && other)
        logLine("DashboardWindowController",
                PortOwner::heldByOtherUser(port_) + "; the dashboard sends it nothing");
}

} // namespace qv
