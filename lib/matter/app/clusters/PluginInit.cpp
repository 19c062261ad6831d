/*
 * Runs each cluster plugin's server init callback in a fixed order and calls emberAfInit last,
 * after all of them.
 */
#include "matter/app/clusters/PluginInit.h"

#include "matter/app/util/attribute-storage.h"

namespace chip {
namespace app {

void InitDataModelHandler() {
  MatterDescriptorPluginServerInitCallback();
  MatterAccessControlPluginServerInitCallback();
  MatterBasicInformationPluginServerInitCallback();
  MatterGeneralCommissioningPluginServerInitCallback();
  MatterGeneralDiagnosticsPluginServerInitCallback();
  MatterAdministratorCommissioningPluginServerInitCallback();
  MatterOperationalCredentialsPluginServerInitCallback();
  MatterGroupKeyManagementPluginServerInitCallback();
  emberAfInit();
}

}  // namespace app
}  // namespace chip
