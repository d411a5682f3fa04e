#include "tests/support/text_files.h"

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
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  if (perms) std::filesystem::permissions(file, *perms);
}

}  // namespace tolvo::test_support
