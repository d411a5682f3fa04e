// What the system does before it starts the extension of a domain: it grants
// the App Group that the extension's entitlement names (macOS reads it from
// the code signature; here the platform learns it from us, at the user's
// "Library/Group Containers/<group>"), and it knows the domain that the host
// application registered, shown under the configuration's display name.
#pragma once

#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension::daemon {

inline constexpr char kDomainIdentifier[] = "com.tolvo.fileprovider.domain";

// Makes the platform know the extension's App Group. Any thread; once is
// enough, repeating is harmless.
void declare_entitled_app_group();

// The domain, named from the same configuration sources the extension reads
// (its "display_name", else the bundle's name). Call after
// declare_entitled_app_group().
[[nodiscard]] platform::fileprovider::NSFileProviderDomain domain_from_configuration();

}  // namespace tolvo::extension::daemon
