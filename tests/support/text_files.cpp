/*
 * Moves whole files as raw bytes between disk and strings; the writers throw on failure, while the
 * reader just returns what it got.
 */
#include "tests/support/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tolvo::test_support {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& file, std::string_view text, std::optional<std::filesystem::perms> perms) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffer, so a late write error still shows in the check below.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  // Set last, so a mode without write permission cannot block the write above.
  if (perms) std::filesystem::permissions(file, *perms);
}

void rewrite_in_place(const std::filesystem::path& file, std::string_view text, std::int64_t mtime_sec) {
  {
    // Opening with in and out neither truncates nor creates: "XY" over "abcdef" leaves "XYcdef",
    // and a missing file fails.
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot rewrite " + file.string());
  }
  // Set after the close, since a later flush would move the modification time.
  const timespec times[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    throw std::runtime_error("cannot set the time of " + file.string());
  }
}

}  // namespace tolvo::test_support
