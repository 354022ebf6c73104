#include "dashboard/DashboardEnvironment.h"

#include "account/AuthManager.h"
#include "account/MessageService.h"
#include "account/ModelManager.h"
#include "account/UserInfoStore.h"
#include "app/Dashboard.h"
#include "app/Paths.h"
#include "channels/ChannelPanelController.h"
#include "dashboard/DashboardWindowController.h"
#include "dashboard/MessageBoxPopover.h"
#include "dashboard/SelfRepair.h"
#include "telemetry/EventTracker.h"

namespace qv {

DashboardEnvironment DashboardEnvironment::production() {
    DashboardEnvironment env;
    UserInfoStore& info = UserInfoStore::shared();
    env.balance = &info.balance;
    env.todayUsed = &info.todayUsed;
    env.inviteUrl = &info.inviteUrl;
    ModelManager& models = ModelManager::shared();
    env.models = &models.models;
    env.selectedModel = &models.selectedModel;
    env.unreadCount = &MessageService::shared().unreadCount;
    env.webBaseURL = Paths::webBaseURL();
    env.apiKey = [] { return AuthManager::shared().apiKey.get(); };
    env.selectModel = [](const QString& id) { ModelManager::shared().selectModel(id); };
    env.track = &EventTracker::trackNamed;
    env.routeURL = &Dashboard::routeURL;
    env.openExternal = &openInSafari;
    env.openMessageBox = [](QWidget* anchor) { MessageBoxPopover::shared().toggle(anchor); };
    env.triggerSelfRepair = [] { SelfRepair::shared().start(); };
    env.openChannelPanel = [](QWidget* anchor) {
        ChannelPanelController& panel = ChannelPanelController::shared();
        // The anchor lives as long as the dashboard's window: a channel error reloads the page
        // only while it is there.
        panel.setDashboardController(
            anchor, [] { DashboardWindowController::shared().reloadWhenGatewayReady(); });
        panel.togglePopover(anchor);
    };
    return env;
}

} // namespace qv
