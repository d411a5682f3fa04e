/*
 * Assembles the constants the window application starts from and converts them to the form the
 * shell takes. The version text passes through a strict semantic version parser on the way in and
 * is written back as text on the way out. A bad version or access table ends the assembly with an
 * error, so a context that is returned is complete.
 */
#include "helper/src/app/app_context.h"

#include <limits>

#include "common/version.h"
#include "helper/src/app/app_icon.h"

namespace tolvo::helper::app {
namespace {

// Callers pass the whole version text, not the part that failed, so the message shows the version
// as it was given.
common::Error version_error(std::string_view text, std::string_view why) {
  return common::Error{common::Code::kInvalidArgument,
                       "version \"" + std::string(text) + "\" is not a semantic version: " + std::string(why)};
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  // Empty text is not a number; this makes "1..2" fail and lets callers look at the first
  // character without a further check.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

[[nodiscard]] common::Result<std::uint64_t> numeric_part(std::string_view whole, std::string_view part) {
  if (!all_digits(part)) return std::unexpected(version_error(whole, "expected a number"));
  // A lone "0" is valid, "01" is not.
  if (part.size() > 1 && part.front() == '0') return std::unexpected(version_error(whole, "leading zero"));
  std::uint64_t v = 0;
  for (char c : part) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161 a final 5
    // still fits, being the largest 64-bit value, while a 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected(version_error(whole, "number too large"));
    }
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers; numeric ones in a pre-release have no leading zero.
[[nodiscard]] common::Status check_identifiers(std::string_view whole, std::string_view ids, bool pre_release) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = ids.find('.', start);
    const std::string_view id = ids.substr(start, dot == std::string_view::npos ? ids.npos : dot - start);
    // Catches an empty list as well as a leading, doubled or trailing dot.
    if (id.empty()) return std::unexpected(version_error(whole, "empty identifier"));
    for (char c : id) {
      if (!is_ident_char(c)) return std::unexpected(version_error(whole, "invalid character"));
    }
    // Applies to pre-releases only: "-01" is refused, while "+001" is valid build data. An
    // identifier with a letter, such as "0a", is not numeric and passes.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return std::unexpected(version_error(whole, "leading zero"));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

common::Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view core = text;
  SemVer v;
  // Build data is cut off first because it may contain "-", which would otherwise be taken for the
  // start of a pre-release. "1.2.3-rc.1+b-7" gives build "b-7", then pre-release "rc.1", then core
  // "1.2.3". A second "+" stays in the build part and fails as an invalid character.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (auto st = check_identifiers(text, core.substr(plus + 1), false); !st) return std::unexpected(st.error());
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  // The first dash separates, so later ones belong to the pre-release: "1.0.0-a-b" gives "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (auto st = check_identifiers(text, core.substr(dash + 1), true); !st) return std::unexpected(st.error());
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  // The second search runs only if the first found a dot, since npos + 1 would wrap to 0 and
  // search from the start again.
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected(version_error(text, "expected major.minor.patch"));
  }
  auto major = numeric_part(text, core.substr(0, d1));
  auto minor = numeric_part(text, core.substr(d1 + 1, d2 - d1 - 1));
  auto patch = numeric_part(text, core.substr(d2 + 1));
  // The parts are checked in order, so with several bad ones the leftmost is reported.
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Reverses parse(): a separator is written only before a non-empty part, and parse() accepts no
// empty one, so a parsed version gives back its text.
std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

platform::shell::WindowSpec main_window_declaration() {
  platform::shell::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tolvo";
  main.width = 520;
  main.height = 580;
  main.resizable = false;
  main.decorations = true;
  // The window is created hidden and appears only once something shows it.
  main.visible = false;
  main.closable = true;
  main.skip_taskbar = true;
  main.focused = true;
  return main;
}

common::Result<AppContext> build_app_context(std::shared_ptr<const platform::shell::PageSource> pages) {
  AppContext context;
  context.configuration.windows.push_back(main_window_declaration());
  context.configuration.global_script_object = true;
  context.configuration.page_folder = "src/ui";
  context.configuration.product_name = "tolvo-helper";
  context.configuration.identifier = "com.tolvo.helper";
  context.pages = std::move(pages);
  const auto icon = app_icon_png();
  // The icon bytes are copied out of the read-only data, so the context owns its own buffer.
  context.app_icon_png.assign(icon.begin(), icon.end());

  auto version = SemVer::parse(common::kVersion);
  if (!version) return std::unexpected(version.error());
  context.package = PackageIdentity{"tolvo-helper", std::move(*version), "", ""};

  auto access = build_command_access_table();
  if (!access) return std::unexpected(access.error());
  context.access = std::move(*access);

  context.default_window_icon = default_window_icon();
  context.page_scripts.push_back(platform::shell::page_bridge_script());
  return context;
}

// Copies what the shell needs and leaves the context usable; the pages are shared through their
// pointer, not duplicated. The page folder and the package's authors and description are not
// passed on.
platform::shell::ShellContext to_shell_context(const AppContext& context) {
  platform::shell::ShellContext shell;
  shell.identity = {context.configuration.product_name, context.package.version.to_string(),
                    context.configuration.identifier};
  shell.windows = context.configuration.windows;
  shell.pages = context.pages;
  shell.access = context.access;
  shell.app_icon_png = context.app_icon_png;
  shell.default_window_icon = context.default_window_icon;
  // With the switch off the shell gets no page scripts, even though the context still holds them.
  if (context.configuration.global_script_object) shell.page_scripts = context.page_scripts;
  return shell;
}

}  // namespace tolvo::helper::app
