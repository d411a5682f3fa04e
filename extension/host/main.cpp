// tolvo-fileprovider-host: stands where the system's File Provider daemon
// would, so that the extension runs end to end here. It creates the extension
// object for the domain on the main thread and keeps the main queue running
// there, reads one JSON request per line on standard input (another thread),
// and writes one JSON line per answer on standard output as answers complete,
// plus lines for enumerator signals and progress (host_session.h, answers.h).
// At the end of its input it finishes what is running and exits 0.
//
// The extension's unified log goes to standard error; its lines for the
// plug-in's log file go where the extension sends them.
#include <csignal>
#include <cstdio>
#include <exception>
#include <thread>

#include <unistd.h>

#include "extension/daemon/file_provider_daemon.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_extension.h"
#include "extension/host/answers.h"
#include "extension/host/host_session.h"
#include "extension/host/line_io.h"

namespace {

using namespace tolvo::extension;

// Far beyond any request; keeps a runaway line from taking the memory.
constexpr std::size_t kMaxRequestLine = 1u << 20;

}  // namespace

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    std::fputs("usage: tolvo-fileprovider-host < requests (one JSON object per line)\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);

  host::LineWriter out(STDOUT_FILENO);
  {
    daemon::FileProviderDaemon file_provider_daemon(
        FileProviderExtension::create,
        {.on_signal = [&out](const std::string& container) { out.write(host::signal_line(container)); }});
    host::HostSession session(file_provider_daemon, out);

    std::atomic<bool> input_ended{false};
    std::thread reader([&] {
      try {
        host::read_lines(
            STDIN_FILENO, kMaxRequestLine, [&](std::string_view line) { session.handle(line); },
            [&] {
              out.write(host::bad_request_line(
                  nullptr, "request line longer than " + std::to_string(kMaxRequestLine) + " bytes"));
            });
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvo-fileprovider-host: reading requests failed: %s\n", e.what());
      }
      input_ended = true;
      daemon::FileProviderDaemon::wake();
    });

    file_provider_daemon.run([&] { return input_ended.load() && session.pending() == 0; });
    reader.join();
  }
  // The extension's lines for the plug-in's log are written on their own
  // queue; the last ones (the extension's end included) go out before exit.
  TolvoExtensionLogger::queue().sync([] {});
  return 0;
}
