// The JSON-lines face of the host: each request line becomes one call on the
// FileProviderDaemon, made on a thread of the system's own (as the framework
// calls the extension from its threads), and each answer is written when it
// comes, so answers leave in the order they complete. Fetches, creations and
// modifications also write their progress lines as the progress object
// changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

#include "extension/host/line_io.h"
#include "extension/host/request.h"
#include "extension/daemon/file_provider_daemon.h"

namespace tolvo::extension::host {

class HostSession {
 public:
  HostSession(daemon::FileProviderDaemon& file_providers, LineWriter& out) : daemon_(file_providers), out_(out) {}

  // Any thread; returns at once. A bad line is answered here.
  void handle(std::string_view line);

  // Requests taken whose answer has not been written yet.
  [[nodiscard]] std::size_t pending() const noexcept { return pending_.load(); }

 private:
  void run(const Request& request);
  void answered();

  daemon::FileProviderDaemon& daemon_;
  LineWriter& out_;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace tolvo::extension::host
