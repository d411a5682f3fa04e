// Whole files in one call, for tests that set up inputs and read what a job
// left behind.
//
//   write_text(dir / "in" / "args.json", "{}");          // parents created
//   write_text(dir / "tool", "#!/bin/sh\n", fs::perms::owner_all);
//   EXPECT_EQ(read_text(dir / "out.txt"), "done\n");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::test_support {

// The file's bytes; empty when it is missing or cannot be read, so a test can
// poll for a file that a job has yet to write.
[[nodiscard]] std::string read_text(const std::filesystem::path& file);

// Writes the bytes over whatever is there (parent folders created) and, when
// given, sets exactly these permissions. Throws std::runtime_error when the
// file cannot be written: the test cannot go on without it.
void write_text(const std::filesystem::path& file, std::string_view text,
                std::optional<std::filesystem::perms> perms = std::nullopt);

// Writes the bytes over the start of an existing file, keeping its inode, and
// sets its modification time to `mtime_sec` (whole seconds since the epoch):
// a change that only the bytes show. Throws like write_text.
void rewrite_in_place(const std::filesystem::path& file, std::string_view text, std::int64_t mtime_sec);

}  // namespace tolvo::test_support
