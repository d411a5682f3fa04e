// TempDir: a private directory (mkdtemp, mode 0700) that is removed with
// everything in it when the object goes away.
//
//   tolvo::test_support::TempDir dir;              // aborts the binary if mkdtemp fails
//   std::filesystem::path out = dir / "result.json";
//   auto input = dir.write("in/a.txt", "hello");   // Result<path>, parents created
//
// Created under $TMPDIR (or /tmp), so parallel tests never share a path.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tolvo::test_support {

class TempDir {
 public:
  // Prints the reason and aborts when the directory cannot be made: a test
  // that cannot get a private folder has nothing sensible left to do.
  TempDir();
  [[nodiscard]] static common::Result<TempDir> create(std::string_view prefix = "tolvo-test-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

  // Writes bytes to path()/name (creating parent folders); returns the full path.
  [[nodiscard]] common::Result<std::filesystem::path> write(std::string_view name,
                                                            std::string_view bytes) const;

 private:
  struct Adopt {};
  TempDir(Adopt, std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace tolvo::test_support
