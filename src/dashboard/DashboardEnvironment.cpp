/*
 * Builds the production environment from the process-wide `DashboardProcess`, created on first
 * use.
 */
#include "dashboard/DashboardEnvironment.h"

#include "dashboard/DashboardProcess.h"

namespace qv {

DashboardEnvironment DashboardEnvironment::production() {
    return DashboardProcess::shared().environment();
}

} // namespace qv
