/*
 * Removes a job's argument file once two separately given paths prove to lead to one inode.
 */
#include "helper/src/media/argument_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tolvo::helper::media {

void delete_argument_file(const std::optional<std::string>& args_path,
                          const std::optional<std::string>& argument_file) noexcept {
  if (!args_path || !argument_file || args_path->empty() || argument_file->empty()) return;
  struct stat named {
  }, started{};
  // lstat does not follow a link, so a link fails the regular-file test here.
  if (::lstat(args_path->c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  if (::stat(argument_file->c_str(), &started) != 0) return;
  if (named.st_dev != started.st_dev || named.st_ino != started.st_ino) return;
  (void)::unlink(args_path->c_str());
}

}  // namespace tolvo::helper::media
