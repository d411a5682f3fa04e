/*
 * Gives the platform the App Group and builds the domain value; the group has to be declared
 * first, because the domain's display name is looked up through AppGroupPaths.
 */
#include "extension/daemon/domain_setup.h"

#include <memory>
#include <string>
#include <vector>

#include "extension/app_group_paths.h"
#include "platform/fileprovider/app_group_containers.h"

namespace tolvo::extension::daemon {

namespace fp = platform::fileprovider;

void declare_entitled_app_group() {
  (void)fp::installAppGroupContainers(
      std::make_shared<fp::EntitledAppGroupContainers>(std::vector<std::string>{AppGroupPaths::kGroupIdentifier}));
}

fp::NSFileProviderDomain domain_from_configuration() { return {kDomainIdentifier, AppGroupPaths::sharedDisplayName()}; }

}  // namespace tolvo::extension::daemon
