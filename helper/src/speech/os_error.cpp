/*
 * Joins an errno value's description and number, as in "No such file or directory (os error 2)".
 */
#include "helper/src/speech/os_error.h"

namespace tolvo::helper::speech {

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tolvo::helper::speech
