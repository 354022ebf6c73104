// The installer's links to the app's other components, kept apart so that code using an
// installer with hooks of its own does not pull those components in.
#include "app/Paths.h"
#include "guardian/GuardianManager.h"
#include "runtime/CLIInstaller.h"
#include "runtime/GatewayManager.h"
#include "telemetry/EventTracker.h"

namespace qv {

InstallHooks InstallHooks::system(const RuntimeLayout& layout) {
    InstallHooks hooks;
    hooks.stopOldGateway = [layout] { CLIInstaller::stopOldGateway(layout, Paths::mainPort); };
    hooks.installLaunchAgent = [layout] { return GatewayManager::installLaunchAgent(layout); };
    hooks.installGuardian = [] {
        GuardianManager& guardian = GuardianManager::shared();
        guardian.installGuardian();
        guardian.startGuardian();
    };
    hooks.restartGateway = [] { GatewayManager::shared().restartGateway(true); };
    hooks.gatewayFailure = [layout] {
        return CLIInstaller::gatewayFailure(layout, Paths::mainPort);
    };
    hooks.reportUpdateComplete = [](const QString& version) {
        // No key passed: the stored account key, and nothing is sent without one.
        EventTracker::shared().track(EventTracker::Event::update_complete,
                                     {{"version", version}, {"type", "app"}});
    };
    return hooks;
}

CLIInstaller::CLIInstaller() : CLIInstaller(RuntimeLayout::current(), {}) {
    hooks_ = InstallHooks::system(layout_);
}

} // namespace qv
