// Constants fixed when the program is built.
#pragma once

namespace tolvo::helper::app {

// The build's UTC time stamp, "YYYYMMDDThhmmssZ" (SOURCE_DATE_EPOCH when set).
extern const char kBuildId[];

}  // namespace tolvo::helper::app
