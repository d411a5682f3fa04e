/*
 * Decides which allow entries admit a page's call to a command. Patterns are checked for form when
 * compiled, so matching needs no error path. A check looks the command up among the denied names,
 * then among the allowed ones, and filters those entries by origin and by window or webview.
 */
#include "platform/shell/access_table.h"

#include <fnmatch.h>

namespace tolvo::platform::shell {

common::Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size())
        return common::fail(common::Code::kInvalidArgument, "glob pattern ends in an escape: " + std::string(text));
      // Skips the escaped character, so the "[" in "\[" opens no set.
      ++i;
    } else if (c == '[') {
      // A "]" right after "[" or "[!" belongs to the set.
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) ++j;
      // In "[]a]" the first "]" is a member and the second closes the set; "[]" alone is
      // unterminated.
      if (j < text.size() && text[j] == ']') ++j;
      while (j < text.size() && text[j] != ']') ++j;
      if (j == text.size())
        return common::fail(common::Code::kInvalidArgument,
                            "unterminated bracket in glob pattern: " + std::string(text));
      i = j;
    }
  }
  return GlobPattern(std::string(text));
}

bool GlobPattern::matches(std::string_view label) const {
  // Labels are short texts; NUL inside one can never match a pattern.
  if (label.find('\0') != std::string_view::npos) return false;
  // With no flags set, "*" also matches "/" and a leading dot.
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

void AccessTable::allow(std::string command, AllowEntry entry) {
  allowed_[std::move(command)].push_back(std::move(entry));
}

void AccessTable::deny(std::string command, AllowEntry entry) {
  denied_[std::move(command)].push_back(std::move(entry));
}

namespace {

bool origin_matches(const AllowEntry& e, const PageOrigin& origin) {
  // An entry without a remote pattern admits local pages only, and one with a pattern never admits
  // them.
  if (!e.remote_url) return origin.local;
  return !origin.local && e.remote_url->matches(origin.url);
}

bool any_match(const std::vector<GlobPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

}  // namespace

std::vector<const AllowEntry*> AccessTable::check(std::string_view command, std::string_view window,
                                                  std::string_view webview, const PageOrigin& origin) const {
  // Any deny entry refuses the command for every page; its origin and patterns are not consulted.
  if (denied_.find(command) != denied_.end()) return {};
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return {};
  std::vector<const AllowEntry*> kept;
  for (const auto& e : it->second) {
    if (!origin_matches(e, origin)) continue;
    // Either list is enough, but an entry with both empty admits nothing. The pointers lead into
    // the table, and adding an entry for the same command may invalidate them.
    if (any_match(e.webviews, webview) || any_match(e.windows, window)) kept.push_back(&e);
  }
  return kept;
}

bool is_builtin_command(std::string_view name) noexcept { return name.find('|') != std::string_view::npos; }

}  // namespace tolvo::platform::shell
