/*
 * Fills a bundled workflow template with the helper's path and a menu label and puts it in the
 * user's Services folder, or deletes it from there. install_workflow() works out the folders and
 * hands them to install_workflow_to(), which prepares both texts in memory and copies the bundle
 * unless the same texts are already installed. Errors travel back as Result values, with the name
 * of the failed step put before the cause. The menu refresh stays in the outer functions, so the
 * inner one works on just the folders it is given.
 */
#include "helper/src/finder/workflows.h"

#include <cstdio>
#include <system_error>

#include "common/atomic_file.h"
#include "common/system_error.h"
#include "common/text.h"
#include "platform/system/system.h"

namespace tolvo::helper::finder::workflows {
namespace fs = std::filesystem;
using common::Code;
using common::Result;
using common::Status;

namespace {

constexpr const char* kKnownName = "send_to_fm";
constexpr const char* kBundle = "SendToFileMaker.workflow";

std::unexpected<common::Error> failed(std::string_view what, const std::error_code& ec) {
  return common::fail(Code::kInternal, std::string(what) + ec.message());
}

// Keeps the inner error's code and changes only its text, while the overload above reports
// kInternal for whatever cause.
std::unexpected<common::Error> failed(std::string_view what, const common::Error& e) {
  return common::fail(e.code, std::string(what) + e.message);
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. `from` must not be empty, since an empty string matches at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// One pass over the input, so the "&" that starts an inserted entity is not itself escaped.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The template's shell script holds the helper's path inside single quotes;
// a quote in the path closes, escapes and reopens them.
std::string shell_single_quoted_body(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out;
}

Status write_text(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) return std::unexpected(common::error_from_errno(errno));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may reach the disk only at the close, so its result counts as much as that of
  // fwrite. The file is closed after a short write too.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return common::fail(Code::kInternal, "write failed");
  return {};
}

// A link whose target is gone counts as absent, and so does a path whose status can't be read.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// The workflow's files are already changed by now, so a failed refresh is reported on standard
// error and does not alter the caller's result.
void refresh() {
  if (auto st = platform::system::refresh_services_menu(); !st) {
    std::fprintf(stderr, "pbs -flush failed: %s\n", st.error().message.c_str());
  }
}

}  // namespace

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return common::fail(Code::kInternal, ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return common::fail(Code::kInternal, ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return common::fail(Code::kInternal, ec.message());
    // symlink_status does not follow links, so a link matches neither branch below and cannot lead
    // the recursion out of the source folder.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return common::fail(Code::kInternal, ec.message());
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(st)) {
      if (auto s = copy_dir_recursive(it->path(), target); !s) return s;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return common::fail(Code::kInternal, ec.message());
      fs::permissions(target, st.permissions(), ec);
      if (ec) return common::fail(Code::kInternal, ec.message());
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before its
  // body can look at ec. Without this check a listing cut short would pass for a full copy.
  if (ec) return common::fail(Code::kInternal, ec.message());
  return {};
}

Result<bool> install_workflow_to(const std::string& name, const std::string& label, const fs::path& template_dir,
                                 const fs::path& services_dir, const std::string& exe_path) {
  if (name != kKnownName) return common::fail(Code::kInvalidArgument, "unknown workflow " + name);
  if (common::has_control_chars(label)) {
    return common::fail(Code::kInvalidArgument, "label must not contain control characters");
  }
  const fs::path source = template_dir / kBundle;
  const fs::path target = services_dir / kBundle;
  std::error_code ec;
  if (!fs::is_directory(fs::status(source, ec))) {
    return common::fail(Code::kNotFound, "bundled workflow not found at " + source.string());
  }

  // Both texts are read and filled in before the target is touched, so an unreadable template
  // leaves an existing install as it was.
  auto document = common::read_file(source / "Contents" / "document.wflow");
  if (!document) return failed("read source document.wflow: ", document.error());
  // The shell quoting goes on first and the XML escaping around it, because the XML is decoded
  // before the shell sees the script. A path part "Bob's" becomes "Bob'\''s" and then
  // "Bob&apos;\&apos;&apos;s".
  replace_all(*document, "__TOLVO_HELPER__", xml_escape(shell_single_quoted_body(exe_path)));

  auto info = common::read_file(source / "Contents" / "Info.plist");
  if (!info) return failed("read source Info.plist: ", info.error());
  replace_all(*info, "__TOLVO_MENU_NOUN__", xml_escape(label));

  if (exists_following_links(target)) {
    auto installed_doc = common::read_file(target / "Contents" / "document.wflow");
    auto installed_info = common::read_file(target / "Contents" / "Info.plist");
    // The comparison is with the filled-in texts, so a helper that has moved or a changed label
    // leads to a new install.
    if (installed_doc && installed_info && *installed_doc == *document && *installed_info == *info) {
      return true;
    }
    // Removing the old bundle first keeps files that the template no longer has from staying
    // behind.
    fs::remove_all(target, ec);
    if (ec) return failed("remove existing install: ", ec);
  }
  if (auto s = copy_dir_recursive(source, target); !s) return failed("copy workflow: ", s.error());
  // Must follow the copy, which brings over the template files with their placeholders still in
  // them.
  if (auto s = write_text(target / "Contents" / "document.wflow", *document); !s) {
    return failed("write templated document.wflow: ", s.error());
  }
  if (auto s = write_text(target / "Contents" / "Info.plist", *info); !s) {
    return failed("write templated Info.plist: ", s.error());
  }
  return false;
}

Result<bool> install_workflow(const std::string& name, const std::string& label) {
  auto located = platform::system::executable_path();
  if (!located) return failed("locate current exe: ", located.error());
  const fs::path exe = *located;
  std::error_code ec;
  // The parent of the root is the root itself, so the last test catches a program directly in "/",
  // which has no folder two levels up.
  if (!exe.has_parent_path() || !exe.parent_path().has_parent_path() ||
      exe.parent_path() == exe.parent_path().parent_path()) {
    return common::fail(Code::kInternal, "could not derive Resources/Workflows path");
  }
  // For a program at "X.app/Contents/MacOS/helper" this gives
  // "X.app/Contents/Resources/Workflows".
  const fs::path template_dir = exe.parent_path().parent_path() / "Resources" / "Workflows";
  auto home = platform::system::home_dir();
  if (!home) return common::fail(Code::kNotFound, "HOME not set");
  const fs::path services = *home / "Library" / "Services";
  fs::create_directories(services, ec);
  if (ec) return failed("create Services dir: ", ec);
  auto result = install_workflow_to(name, label, template_dir, services, exe.string());
  // Tests whether there is a value, not the bool inside it, so an install that was already there
  // (true) and a fresh one (false) both refresh.
  if (result) refresh();
  return result;
}

Result<bool> uninstall_workflow(const std::string& name) {
  if (name != kKnownName) return common::fail(Code::kInvalidArgument, "unknown workflow " + name);
  auto home = platform::system::home_dir();
  if (!home) return common::fail(Code::kNotFound, "HOME not set");
  const fs::path target = *home / "Library" / "Services" / kBundle;
  // Returns before the refresh, since the menu has nothing to drop.
  if (!exists_following_links(target)) return true;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) return failed("remove workflow: ", ec);
  refresh();
  return false;
}

}  // namespace tolvo::helper::finder::workflows
