/*
 * Answers the calls that pages make by name: dispatch_command finds the name in a constant table
 * and runs the function stored beside it, handing over the call and the shell. Commands with an
 * argument check it before they touch the preferences file. The cache and log settings are read
 * from that file at each call instead of being held in memory, while the upload and diagnostics
 * commands work on values kept in the shell's state. The commands that launch the opener wait for
 * it, so such a call lasts until the opener ends.
 */
#include "helper/src/app/page_commands.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include "common/child_process.h"
#include "common/version.h"
#include "helper/src/app/build_info.h"
#include "helper/src/app/diagnostics.h"
#include "helper/src/app/preferences.h"
#include "helper/src/app/window_state.h"
#include "platform/system/system.h"

namespace tolvo::helper::app {
namespace {

using common::Code;
using common::Json;
using platform::shell::CommandOutcome;
using platform::shell::Invocation;
using platform::shell::Shell;

constexpr std::uint64_t kBytesPerMb = 1'000'000;

CommandOutcome reply(common::Result<Json> r) { return CommandOutcome::replied(std::move(r)); }

// The code is kFailedPrecondition whatever went wrong, so callers that pass on a store or open
// error keep its message but lose its own code.
CommandOutcome rejected(std::string message) {
  return reply(common::fail(Code::kFailedPrecondition, std::move(message)));
}

// A missing key and a value of the wrong type give the same message, which names the key, the
// command and the expected type.
common::Error invalid_arg(const Invocation& call, const char* key, const char* expected) {
  return common::Error{Code::kInvalidArgument,
                       "invalid args `" + std::string(key) + "` for command " + call.command + ": " + expected};
}

// Only a plain JSON unsigned integer: no fraction, no exponent form, nothing
// beyond 64 bits (those arrive as floating-point numbers).
[[nodiscard]] common::Result<std::uint64_t> u64_arg(const Invocation& call, const char* key) {
  auto it = call.args.find(key);
  // 5 passes; -5, 5.0 and the string "5" do not, because the JSON library holds them as a signed,
  // a floating-point and a text value.
  if (it == call.args.end() || !it->is_number_unsigned()) {
    return std::unexpected(invalid_arg(call, key, "expected an unsigned 64-bit integer"));
  }
  return it->get<std::uint64_t>();
}

[[nodiscard]] common::Result<bool> bool_arg(const Invocation& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_boolean()) return std::unexpected(invalid_arg(call, key, "expected a boolean"));
  return it->get<bool>();
}

// The opener with its output discarded; waits for it to end.
[[nodiscard]] common::Status open_quietly(const std::string& target) {
  common::ProcessSpec spec;
  spec.argv = {platform::system::opener_program(), target};
  spec.in = common::StdStream::kNull;
  spec.out = common::StdStream::kNull;
  spec.err = common::StdStream::kNull;
  auto child = common::ChildProcess::start(spec);
  // Not starting, not being waited for and ending badly are reported separately, and the last one
  // tells a signal from an exit status.
  if (!child) {
    return common::fail(child.error().code,
                        "launch " + std::string(spec.argv[0]) + " failed: " + child.error().message);
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  if (!status->success()) {
    return common::fail(Code::kUnavailable, std::string(spec.argv[0]) + " failed with " +
                                                (status->signaled ? "signal " + std::to_string(status->signal)
                                                                  : "exit status " + std::to_string(status->code)));
  }
  return {};
}

// Hands back a copy, so the caller never holds a reference into the shared state; a T that was
// never put there reads as a default-built one.
template <class T>
T state_or_default(const Shell& app) {
  auto value = app.state().get<T>();
  return value ? *value : T{};
}

CommandOutcome quit_app(const Invocation&, Shell& app) {
  app.handle()->exit(0);
  return CommandOutcome::no_reply();
}

// Closes the window the call came from, whichever that is; no window name is checked here.
CommandOutcome close_prefs(const Invocation& call, Shell& app) {
  (void)app.close_window(call.window);  // a request that cannot be delivered changes nothing
  return reply(Json());
}

// The result of the opener is dropped, so the page gets null even when the site did not open.
// open_cache_dir, in contrast, rejects the call.
CommandOutcome open_website(const Invocation&, Shell&) {
  (void)open_quietly(std::string(kProductWebsite));
  return reply(Json());
}

CommandOutcome get_app_build_info(const Invocation&, Shell&) {
  return reply(Json{{"build_id", std::string(kBuildId)}, {"version", std::string(common::kVersion)}});
}

CommandOutcome get_upload_info(const Invocation&, Shell& app) {
  return reply(to_json(state_or_default<UploadInfo>(app)));
}

CommandOutcome get_diag_target(const Invocation&, Shell& app) {
  return reply(to_json(state_or_default<DiagInfo>(app)));
}

// With no UploadCancel in the state there is nothing to cancel, and the page gets the same null
// reply.
CommandOutcome cancel_upload(const Invocation&, Shell& app) {
  if (auto cancel = app.state().get<UploadCancel>()) {
    common::CancelToken token = cancel->token;  // copies share one state
    token.cancel();
  }
  return reply(Json());
}

// The reply does not carry the outcome: the run works on its own thread and reports through the
// "diag" events.
CommandOutcome rerun_diag(const Invocation&, Shell& app) {
  const std::string host = state_or_default<DiagInfo>(app).host;
  (void)start_connection_diag(app.handle(), host);  // a run that cannot start reports nothing, like a failed one
  return reply(Json());
}

CommandOutcome get_cache_settings(const Invocation&, Shell&) {
  const std::uint64_t limit = load_max_cache_bytes();
  const std::uint64_t used = cache_used_bytes();
  // Megabytes are rounded down: a limit of 1500000 bytes shows as max_mb 1, and one of 999999 as
  // 0. Only a stored 0 means no limit, so the page has to go by "unlimited" and not by max_mb
  // being 0.
  return reply(Json{{"max_mb", limit / kBytesPerMb},
                    {"perf_log_enabled", load_perf_log_enabled()},
                    {"unlimited", limit == 0},
                    {"used_bytes", used},
                    {"used_mb", used / kBytesPerMb}});
}

CommandOutcome set_cache_limit(const Invocation& call, Shell&) {
  auto mb = u64_arg(call, "mb");
  if (!mb) return reply(std::unexpected(mb.error()));
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: 18446744073709 MB is the largest value that still multiplies
  // within 64 bits, and from 18446744073710 on the 64-bit maximum is stored. 700 becomes
  // 700000000, and 0 stays 0, which get_cache_settings reports as unlimited.
  const std::uint64_t bytes = *mb > max / kBytesPerMb ? max : *mb * kBytesPerMb;
  if (auto st = store_max_cache_bytes(bytes); !st) return rejected(st.error().message);
  return reply(Json{{"max_bytes", bytes}, {"ok", true}});
}

CommandOutcome set_perf_log(const Invocation& call, Shell&) {
  auto enabled = bool_arg(call, "enabled");
  if (!enabled) return reply(std::unexpected(enabled.error()));
  if (auto st = store_perf_log_enabled(*enabled); !st) return rejected(st.error().message);
  return reply(Json{{"enabled", *enabled}, {"ok", true}});
}

CommandOutcome open_cache_dir(const Invocation&, Shell&) {
  auto path = cache_dir_path();
  if (!path) return rejected("cache directory not found");
  std::error_code ec;
  // cache_dir() is empty in the same case as cache_dir_path(), an unset HOME, so the check above
  // also covers this dereference.
  std::filesystem::create_directories(*cache_dir(), ec);  // an existing folder is fine; failures show at open
  if (auto st = open_quietly(*path); !st) return rejected(st.error().message);
  return reply(Json());
}

// The twelve commands, found by their whole name, byte for byte.
struct PageCommand {
  std::string_view name;
  CommandOutcome (*run)(const Invocation& call, Shell& app);
};
// A new command needs a function of this signature and a row here. The names differ, so the order
// of the rows does not matter.
constexpr PageCommand kPageCommands[] = {
    {"quit_app", quit_app},
    {"close_prefs", close_prefs},
    {"open_website", open_website},
    {"get_app_build_info", get_app_build_info},
    {"get_upload_info", get_upload_info},
    {"get_diag_target", get_diag_target},
    {"cancel_upload", cancel_upload},
    {"rerun_diag", rerun_diag},
    {"get_cache_settings", get_cache_settings},
    {"set_cache_limit", set_cache_limit},
    {"set_perf_log", set_perf_log},
    {"open_cache_dir", open_cache_dir},
};

}  // namespace

// A linear search that stops at the first equal name. The outcome of the command is passed through
// unchanged, including the missing reply of quit_app.
CommandOutcome dispatch_command(const Invocation& call, Shell& app) {
  for (const PageCommand& command : kPageCommands) {
    if (command.name == call.command) return command.run(call, app);
  }
  return CommandOutcome::not_handled();
}

}  // namespace tolvo::helper::app
