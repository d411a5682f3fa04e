// The install downloads (the whisper tool, its shader library and models, the
// FFmpeg tools) end instead of waiting for ever on a server that stops
// sending: the connection must stand within the connect time-out, and a
// transfer that receives no byte for the stall time-out fails like any other
// download failure. The stall time-out is a setting: the environment variable
// kInstallStallTimeoutEnv (whole seconds above 0) overrides its default, so a
// test against a stalling server need not wait a minute.
#pragma once

#include <chrono>
#include <string>

namespace tolvo::helper::jobs {

inline constexpr const char* kInstallStallTimeoutEnv = "TOLVO_INSTALL_STALL_TIMEOUT_SECS";
inline constexpr std::chrono::seconds kInstallConnectTimeout{30};
inline constexpr std::chrono::seconds kDefaultInstallStallTimeout{60};

struct InstallTimeouts {
  std::chrono::seconds connect = kInstallConnectTimeout;
  std::chrono::seconds stall = kDefaultInstallStallTimeout;
};

// The time-outs of this process's install downloads. A setting that is not
// a whole number of seconds above 0 (empty, "0", "1.5", "60s") is ignored
// and the default holds. Reads the environment; call it on the job thread.
[[nodiscard]] InstallTimeouts install_timeouts();

// "60 s": a time-out as install failure messages name it.
[[nodiscard]] std::string seconds_text(std::chrono::seconds duration);

}  // namespace tolvo::helper::jobs
