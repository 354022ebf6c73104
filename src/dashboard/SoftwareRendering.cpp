#include "dashboard/SoftwareRendering.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <xcb/xcb.h>

namespace qv {

namespace {

// Qt's own switches for the drawing path; set by the user, they are the user's choice.
constexpr const char* kUserSwitches[] = {"QT_QUICK_BACKEND", "QMLSCENE_DEVICE",
                                         "QT_XCB_GL_INTEGRATION"};

// The platform Qt will take is surely X11: asked for by name, or chosen by default outside a
// Wayland session. On Wayland, or with another platform, nothing is decided here.
bool surelyOnX11() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform.startsWith("xcb");
    return qgetenv("XDG_SESSION_TYPE") != "wayland" && !qgetenv("DISPLAY").isEmpty();
}

} // namespace

std::optional<bool> SoftwareRendering::offersDirectRendering(const QByteArray& display) {
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0)
        return std::nullopt;
    // All three asked at once: one round trip.
    constexpr const char* kExtensions[] = {"DRI3", "DRI2", "NV-GLX"};
    xcb_query_extension_cookie_t cookies[std::size(kExtensions)];
    for (std::size_t i = 0; i < std::size(kExtensions); ++i)
        cookies[i] =
            xcb_query_extension(connection.get(), std::strlen(kExtensions[i]), kExtensions[i]);
    bool offered = false;
    for (const xcb_query_extension_cookie_t& cookie : cookies) {
        const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection.get(), cookie, nullptr), &std::free);
        offered = offered || (reply && reply->present);
    }
    return offered;
}

std::optional<QString> SoftwareRendering::chooseBeforeApplication() {
    for (const char* name : kUserSwitches) {
        if (qEnvironmentVariableIsSet(name))
            return std::nullopt;
    }
    if (!surelyOnX11() || offersDirectRendering(qgetenv("DISPLAY")) != false)
        return std::nullopt;
    // Without an OpenGL integration Qt loads no OpenGL library, and the web engine, seeing Qt
    // Quick draw in software, turns its GPU process off as well.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    qputenv("QT_QUICK_BACKEND", "software");
    return QStringLiteral("the X server offers no direct rendering (no DRI3, DRI2 or NV-GLX): "
                          "drawing in software, without OpenGL");
}

} // namespace qv
