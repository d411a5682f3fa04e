#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvo::test_support {
namespace {

std::filesystem::path temp_root() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

}  // namespace

common::Result<TempDir> TempDir::create(std::string_view prefix) {
  std::string pattern = (temp_root() / std::string(prefix)).string() + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    return common::fail(common::Code::kInternal,
                        "mkdtemp " + pattern + ": " + std::generic_category().message(errno));
  }
  return TempDir(Adopt{}, std::filesystem::path(buffer.data()));
}

TempDir::TempDir() {
  auto made = create();
  if (!made) {
    std::fprintf(stderr, "TempDir: %s\n", made.error().message.c_str());
    std::abort();
  }
  path_ = std::exchange(made->path_, {});
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only files or folders behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

common::Result<std::filesystem::path> TempDir::write(std::string_view name,
                                                     std::string_view bytes) const {
  const std::filesystem::path target = path_ / name;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec)
    return common::fail(common::Code::kInternal,
                        "create " + target.parent_path().string() + ": " + ec.message());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return common::fail(common::Code::kInternal, "write " + target.string() + " failed");
  return target;
}

}  // namespace tolvo::test_support
