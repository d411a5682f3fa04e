// What the machine says about itself, for the metadata stored with uploads:
// its hardware UUID and the hardware addresses of its network interfaces.
// On macOS these come from "/usr/sbin/ioreg -rd1 -c IOPlatformExpertDevice"
// (IOPlatformUUID) and "/sbin/ifconfig" ("ether" lines), run by absolute path
// with an empty environment; Linux has neither tool, and the same values are
// read from the firmware's product UUID and /sys/class/net. Nothing here
// fails: what cannot be read is simply absent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvo::platform::system {

// As the system reports it, trimmed; unchecked.
[[nodiscard]] std::optional<std::string> hardware_uuid_text();

// One entry per interface, in the system's interface order (by index), as the
// system reports it; unchecked.
[[nodiscard]] std::vector<std::string> interface_hardware_addresses();

}  // namespace tolvo::platform::system
