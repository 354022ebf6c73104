/*
 * Packs a page's call into a ScriptMessage, logs the handler's name and passes the message to the
 * dashboard controller.
 */
#include "dashboard/SkillMessageHandlerPlaceholder.h"

#include "dashboard/DashboardWindowController.h"
#include "platform/Log.h"

namespace qv {

QStringList SkillMessageHandlerPlaceholder::handlerNames() {
    return {QStringLiteral("quorvaneLink"), QStringLiteral("skillLauncher")};
}

void SkillMessageHandlerPlaceholder::postMessage(const QString& name, const QVariant& body,
                                                 const QString& frameURL) {
    forward({name, body, QUrl(frameURL)});
}

void SkillMessageHandlerPlaceholder::forward(const ScriptMessage& message) {
    logLine("SkillLauncher", "placeholder received: " + message.name);
    // The QPointer becomes null when the controller is destroyed; messages arriving then are
    // logged and dropped.
    if (target)
        target->handleScriptMessage(message);
}

} // namespace qv
