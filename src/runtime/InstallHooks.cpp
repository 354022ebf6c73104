// The installer's links to the app's other components, kept apart so that code using an
// installer with hooks of its own does not pull those components in.
#include "app/Paths.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"

namespace qv {

InstallHooks InstallHooks::system(const RuntimeLayout& layout) {
    InstallHooks hooks;
    hooks.stopOldGateway = [layout] { CLIInstaller::stopOldGateway(layout, Paths::mainPort); };
    hooks.installLaunchAgent = [layout] { return GatewayManager::installLaunchAgent(layout); };
    hooks.restartGateway = [] { GatewayManager::shared().restartGateway(true); };
    // installGuardian and reportUpdateComplete join when the guardian and the event tracker
    // exist.
    return hooks;
}

CLIInstaller::CLIInstaller() : CLIInstaller(RuntimeLayout::current(), {}) {
    hooks_ = InstallHooks::system(layout_);
}

} // namespace qv
