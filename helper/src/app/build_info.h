// Constants fixed when the program is built.
#pragma once

namespace tolvo::helper::app {

// The build's UTC time stamp, "YYYYMMDDThhmmssZ", taken from the state of the
// sources (SOURCE_DATE_EPOCH, the commit, or the newest source; build_id.cmake).
extern const char kBuildId[];

}  // namespace tolvo::helper::app
