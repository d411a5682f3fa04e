// The allow list of the shell's built-in commands. A page call whose name lies
// in the built-in namespace ("module|command") runs only when an allow entry
// for that exact name matches the calling page's origin and window.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tolvo::platform::shell {

// A glob over a whole label, case-sensitive ("*", "?", "[...]").
class GlobPattern {
 public:
  // kInvalidArgument for an unterminated bracket expression or a trailing "\".
  [[nodiscard]] static common::Result<GlobPattern> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  explicit GlobPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Where the calling page came from: served by the shell itself, or an outside
// address.
struct PageOrigin {
  bool local = true;
  std::string url;  // for a remote origin
};

struct AllowEntry {
  // Local origin when nullopt; otherwise a glob over the remote page address.
  std::optional<GlobPattern> remote_url;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

class AccessTable {
 public:
  void allow(std::string command, AllowEntry entry);
  void deny(std::string command, AllowEntry entry);

  // The allow entries that admit this call; empty means refused. The command
  // name must match a key whole and exactly.
  [[nodiscard]] std::vector<const AllowEntry*> check(std::string_view command, std::string_view window,
                                                     std::string_view webview, const PageOrigin& origin) const;

  [[nodiscard]] const std::map<std::string, std::vector<AllowEntry>, std::less<>>& allowed() const { return allowed_; }
  [[nodiscard]] const std::map<std::string, std::vector<AllowEntry>, std::less<>>& denied() const { return denied_; }

 private:
  std::map<std::string, std::vector<AllowEntry>, std::less<>> allowed_;
  std::map<std::string, std::vector<AllowEntry>, std::less<>> denied_;
};

// Built-in command names carry their module before a "|"; every other name is
// one of the program's own commands.
[[nodiscard]] bool is_builtin_command(std::string_view name) noexcept;

}  // namespace tolvo::platform::shell
