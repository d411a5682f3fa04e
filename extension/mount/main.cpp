// tolvo-fileprovider-mount: the bucket of the extension's domain as a folder.
// The kernel's FUSE interface and ordinary programs stand where the File
// Provider daemon and Finder stand on macOS: this program creates the
// extension object for the domain (configured from the same App Group sources
// as the extension), keeps its main queue running on the main thread, and
// turns each file-system request into the extension's own entry points.
//
//   tolvo-fileprovider-mount [-d] [-v] MOUNTPOINT
//
// It runs in the foreground until SIGINT, SIGTERM or SIGHUP (saves in
// progress finish, then it unmounts) or until the folder is unmounted from
// outside (fusermount3 -u); then it exits 0. Its own lines on standard error
// say what failed and why (the extension's message). -d prints every FUSE
// request; -v shows the extension's unified log there too, which on macOS
// only `log stream` would show (its lines for the plug-in's log file are
// written either way).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "extension/daemon/file_provider_daemon.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_extension.h"
#include "extension/mount/bucket_fs.h"
#include "extension/mount/fuse_mount.h"
#include "extension/mount/staging_folder.h"
#include "platform/fileprovider/unified_log.h"
#include "platform/system/system.h"

namespace {

using namespace tolvo::extension;

int usage() {
  std::fputs("usage: tolvo-fileprovider-mount [-d] [-v] MOUNTPOINT\n", stderr);
  return 2;
}

class DiscardedLog final : public tolvo::platform::fileprovider::OSLogSink {
 public:
  void write(const tolvo::platform::fileprovider::OSLogEntry& /*entry*/) override {}
};

}  // namespace

int main(int argc, char** argv) {
  bool debug = false;
  bool verbose = false;
  std::string mountpoint;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-d") {
      debug = true;
    } else if (arg == "-v") {
      verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      (void)usage();
      return 0;
    } else if (arg.starts_with("-") || !mountpoint.empty()) {
      return usage();
    } else {
      mountpoint = arg;
    }
  }
  if (mountpoint.empty()) return usage();
  if (!verbose) (void)tolvo::platform::fileprovider::installOSLogSink(std::make_shared<DiscardedLog>());

  // Every thread started from here on inherits this mask: the stop signals
  // reach only the thread that waits for them.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&stops, s);
  (void)pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // A private folder for the copies of files being written; gone at exit.
  // Those of mounts that were killed are gone from now on too.
  const auto temp_dir = tolvo::platform::system::temp_dir();
  if (const auto removed = mount::remove_abandoned_staging_folders(temp_dir); removed != 0) {
    std::fprintf(stderr, "tolvo-fileprovider-mount: removed %zu staging folder(s) left by mounts that were killed\n",
                 removed);
  }
  auto staging = mount::make_staging_folder(temp_dir);
  if (!staging) {
    std::fprintf(stderr, "tolvo-fileprovider-mount: no temporary folder for files being written: %s\n",
                 staging.error().message.c_str());
    return 1;
  }

  int status = 0;
  {
    daemon::FileProviderDaemon file_providers(FileProviderExtension::create, {});
    mount::BucketFs bucket(file_providers, staging->path());
    auto mounted = mount::FuseMount::mount(mountpoint, debug, bucket, [] { daemon::FileProviderDaemon::wake(); });
    if (!mounted) {
      std::fprintf(stderr, "tolvo-fileprovider-mount: %s\n", mounted.error().message.c_str());
      status = 1;
    } else {
      auto& fuse = **mounted;
      std::atomic<bool> ended{false};
      std::thread loop([&] {
        if (fuse.loop() != 0) std::fprintf(stderr, "tolvo-fileprovider-mount: the FUSE loop ended with an error\n");
        ended = true;
        daemon::FileProviderDaemon::wake();
      });
      std::thread stopper([&] {
        sigset_t waited;
        sigemptyset(&waited);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&waited, s);
        int received = 0;
        while (sigwait(&waited, &received) != 0) {
        }
        if (received != SIGUSR2) fuse.stop();
      });
      std::fprintf(stderr, "tolvo-fileprovider-mount: %s mounted at %s\n", file_providers.domain().displayName.c_str(),
                   mountpoint.c_str());
      // Work that interrupted requests left behind still uses the extension.
      file_providers.run([&] { return ended.load() && fuse.idle(); });
      loop.join();
      // Unmounted from outside: the stopper still waits.
      (void)pthread_kill(stopper.native_handle(), SIGUSR2);
      stopper.join();
      (void)bucket.open_with_unsaved_changes();
      std::fprintf(stderr, "tolvo-fileprovider-mount: %s unmounted\n", mountpoint.c_str());
    }
  }
  TolvoExtensionLogger::queue().sync([] {});
  return status;
}
