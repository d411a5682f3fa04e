// The argument file a job was started with, which the job deletes: the record
// names it in "args_path", and the command line named it when the process
// started. Only the two together say which file that is; "args_path" alone
// could name any file of the user's.
#pragma once

#include <optional>
#include <string>

namespace tolvo::helper::media {

// Deletes `args_path` when it is the very file the command line named
// (`argument_file`, the record's read-from path): the same device and inode,
// and a file of its own (a link is left, whatever it points to). Otherwise,
// or without either path, nothing is deleted and the job goes on; a failure
// to delete is ignored too.
void delete_argument_file(const std::optional<std::string>& args_path,
                          const std::optional<std::string>& argument_file) noexcept;

}  // namespace tolvo::helper::media
