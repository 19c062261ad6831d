/// The cluster servers' start-up: each registers its attribute access interface and command
/// handler. Called by the server before the data model's clusters are initialised.
#pragma once

void MatterDescriptorPluginServerInitCallback();
void MatterAccessControlPluginServerInitCallback();
void MatterBasicInformationPluginServerInitCallback();
void MatterGeneralCommissioningPluginServerInitCallback();
void MatterGeneralDiagnosticsPluginServerInitCallback();
void MatterAdministratorCommissioningPluginServerInitCallback();
void MatterOperationalCredentialsPluginServerInitCallback();
void MatterGroupKeyManagementPluginServerInitCallback();

namespace chip {
namespace app {

/// Runs the plugin callbacks above, then the data model's init (emberAfInit).
void InitDataModelHandler();

}  // namespace app
}  // namespace chip
