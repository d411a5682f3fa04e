#define FUSE_USE_VERSION 312
#include "extension/mount/fuse_mount.h"

#include <fuse.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvo::extension::mount {
namespace {

// Exceptions never cross into libfuse's C frames: a request that throws
// answers EIO.
template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvo-fileprovider-mount: request failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tolvo-fileprovider-mount: request failed\n");
  }
  return -EIO;
}

FuseMount& mount() { return *static_cast<FuseMount*>(fuse_get_context()->private_data); }
BucketFs& bucket() { return mount().fs(); }

// A request that may wait for the bucket: on a worker, so that an interrupt
// of the waiting program answers EINTR at once (Offload). `work` runs
// guarded and must own everything it uses: it may outlive the request.
int waiting(std::function<int()> work, std::function<void(int)> abandoned = nullptr) {
  return mount().offload().run([work = std::move(work)] { return guarded(work); }, std::move(abandoned));
}

std::optional<std::uint64_t> handle_of(const fuse_file_info* fi) {
  return fi != nullptr ? std::optional<std::uint64_t>(fi->fh) : std::nullopt;
}

// The path of a request that may come by handle alone (nullpath_ok).
std::string_view path_or_none(const char* path) { return path != nullptr ? path : std::string_view(); }

void* on_init(fuse_conn_info* conn, fuse_config* cfg) {
  // The kernel asks again soon: the bucket can change behind the mount.
  cfg->entry_timeout = 1;
  cfg->attr_timeout = 1;
  cfg->negative_timeout = 0;
  // An unlinked open file must not live on under a hidden name in the
  // bucket.
  cfg->hard_remove = 1;
  cfg->use_ino = 0;
  // Requests on open handles (read, write, flush, fsync, release, getattr
  // and setattr of a descriptor) go by the handle and take no path lock in
  // libfuse: a close waiting for its save holds up no rename or lookup of
  // its name. Their path arrives as a null pointer.
  cfg->nullpath_ok = 1;
  // libfuse passes the kernel's interrupts on, as a signal to the thread of
  // the interrupted request (kWake, whose handler loop() installs).
  cfg->intr = 1;
  cfg->intr_signal = FuseMount::kWake;
  // O_TRUNC comes with the open, so truncating and rewriting a file is
  // one save, not two.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if ((conn->capable & FUSE_CAP_SPLICE_WRITE) != 0) conn->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE;
  conn->max_readahead = 1u << 20;
  return fuse_get_context()->private_data;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  // A descriptor's attributes are its local copy's.
  if (fi != nullptr) return guarded([&] { return bucket().getattr(path_or_none(path), *st, handle_of(fi)); });
  auto answer = std::make_shared<struct stat>();
  const int err =
      waiting([&fs = bucket(), path = std::string(path), answer] { return fs.getattr(path, *answer, std::nullopt); });
  if (err == 0) *st = *answer;
  return err;
}

int on_opendir(const char* path, fuse_file_info* fi) {
  return guarded([&] { return bucket().opendir(path, fi->fh); });
}

int on_releasedir(const char* /*path*/, fuse_file_info* fi) {
  return guarded([&] { return bucket().releasedir(fi->fh); });
}

int on_readdir(const char* /*path*/, void* buf, fuse_fill_dir_t filler, off_t /*offset*/, fuse_file_info* fi,
               fuse_readdir_flags flags) {
  auto entries = std::make_shared<std::vector<DirEntry>>();
  if (int err = waiting([&fs = bucket(), fh = fi->fh, entries] { return fs.readdir(fh, *entries); }); err != 0) {
    return err;
  }
  return guarded([&] {
    const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
    const auto fill = plus ? FUSE_FILL_DIR_PLUS : static_cast<fuse_fill_dir_flags>(0);
    filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const auto& entry : *entries) {
      if (filler(buf, entry.name.c_str(), &entry.attributes, 0, fill) != 0) break;
    }
    return 0;
  });
}

int on_statfs(const char* /*path*/, struct statvfs* st) {
  return guarded([&] { return bucket().statfs(*st); });
}

void hand_over(const Opened& opened, fuse_file_info* fi) {
  fi->fh = opened.fh;
  fi->keep_cache = opened.keep_cache ? 1 : 0;
  fi->direct_io = opened.direct_io ? 1 : 0;
}

// An open or creation: an abandoned one leaves no handle and nothing to save.
int opening(bool creates, const char* path, fuse_file_info* fi) {
  auto opened = std::make_shared<Opened>();
  BucketFs& fs = bucket();
  const int err =
      waiting([&fs, creates, path = std::string(path), flags = fi->flags,
               opened] { return creates ? fs.create(path, flags, *opened) : fs.open(path, flags, *opened); },
              [&fs, opened](int done) {
                if (done == 0) (void)fs.abandon(opened->fh);
              });
  if (err == 0) hand_over(*opened, fi);
  return err;
}

int on_open(const char* path, fuse_file_info* fi) { return opening(false, path, fi); }

int on_create(const char* path, mode_t /*mode*/, fuse_file_info* fi) { return opening(true, path, fi); }

// Reads are spliced from the local copy: the bytes never pass through here.
int on_read_buf(const char* /*path*/, fuse_bufvec** bufp, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    int fd = -1;
    if (int err = bucket().local_fd(fi->fh, fd); err != 0) return err;
    auto* vec = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
    if (vec == nullptr) return -ENOMEM;
    *vec = FUSE_BUFVEC_INIT(size);
    vec->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    vec->buf[0].fd = fd;
    vec->buf[0].pos = offset;
    *bufp = vec;
    return 0;
  });
}

int on_write(const char* /*path*/, const char* data, size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] { return bucket().write(fi->fh, data, size, offset); });
}

int on_flush(const char* /*path*/, fuse_file_info* fi) {
  return waiting([&fs = bucket(), fh = fi->fh] { return fs.flush(fh); });
}

int on_fsync(const char* /*path*/, int /*datasync*/, fuse_file_info* fi) {
  return waiting([&fs = bucket(), fh = fi->fh] { return fs.fsync(fh); });
}

int on_release(const char* /*path*/, fuse_file_info* fi) {
  return guarded([&] { return bucket().release(fi->fh); });
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return waiting([&fs = bucket(), path = std::string(path_or_none(path)), size, fh = handle_of(fi)] {
    return fs.truncate(path, size, fh);
  });
}

int on_mkdir(const char* path, mode_t /*mode*/) {
  return waiting([&fs = bucket(), path = std::string(path)] { return fs.mkdir(path); });
}

int on_unlink(const char* path) {
  return waiting([&fs = bucket(), path = std::string(path)] { return fs.unlink(path); });
}

int on_rmdir(const char* path) {
  return waiting([&fs = bucket(), path = std::string(path)] { return fs.rmdir(path); });
}

int on_rename(const char* from, const char* to, unsigned int flags) {
  return waiting(
      [&fs = bucket(), from = std::string(from), to = std::string(to), flags] { return fs.rename(from, to, flags); });
}

// A bucket holds files and folders only: links, pipes, sockets and devices
// are refused as a file system refuses what it cannot keep, the same way
// whichever call asks for one.
int on_symlink(const char* /*target*/, const char* /*path*/) { return -EPERM; }

int on_link(const char* /*from*/, const char* /*to*/) { return -EPERM; }

int on_mknod(const char* /*path*/, mode_t /*mode*/, dev_t /*rdev*/) { return -EPERM; }

// A descriptor's own answer is local; a path may need its folder listed.
int setattr_not_kept(const char* path, fuse_file_info* fi) {
  if (fi != nullptr) return guarded([&] { return bucket().setattr_not_kept(path_or_none(path), handle_of(fi)); });
  return waiting([&fs = bucket(), path = std::string(path)] { return fs.setattr_not_kept(path, std::nullopt); });
}

int on_chmod(const char* path, mode_t /*mode*/, fuse_file_info* fi) { return setattr_not_kept(path, fi); }

int on_chown(const char* path, uid_t /*uid*/, gid_t /*gid*/, fuse_file_info* fi) { return setattr_not_kept(path, fi); }

int on_utimens(const char* path, const timespec /*tv*/[2], fuse_file_info* fi) { return setattr_not_kept(path, fi); }

fuse_operations operations() {
  fuse_operations ops{};
  ops.init = on_init;
  ops.getattr = on_getattr;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.releasedir = on_releasedir;
  ops.statfs = on_statfs;
  ops.open = on_open;
  ops.create = on_create;
  ops.read_buf = on_read_buf;
  ops.write = on_write;
  ops.flush = on_flush;
  ops.fsync = on_fsync;
  ops.release = on_release;
  ops.truncate = on_truncate;
  ops.mkdir = on_mkdir;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.rename = on_rename;
  ops.symlink = on_symlink;
  ops.link = on_link;
  ops.mknod = on_mknod;
  ops.chmod = on_chmod;
  ops.chown = on_chown;
  ops.utimens = on_utimens;
  return ops;
}

// Wakes a thread out of its wait; does nothing else.
void on_wake(int) {}

}  // namespace

common::Result<std::unique_ptr<FuseMount>> FuseMount::mount(const std::string& mountpoint, bool debug, BucketFs& fs,
                                                            std::function<void()> on_idle) {
  std::vector<std::string> argv = {"tolvo-fileprovider-mount", "-o", "fsname=tolvo,subtype=tolvo"};
  if (debug) argv.emplace_back("-d");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  const fuse_operations ops = operations();
  std::unique_ptr<FuseMount> self(new FuseMount);
  self->fs_ = &fs;
  self->offload_ = std::make_unique<Offload>([] { return fuse_interrupted() != 0; }, kWake, std::move(on_idle));
  self->fuse_ = fuse_new(&fargs, &ops, sizeof(ops), self.get());
  fuse_opt_free_args(&fargs);
  if (self->fuse_ == nullptr) {
    return std::unexpected(common::Error{common::Code::kInvalidArgument, "FUSE could not be set up"});
  }
  if (fuse_mount(self->fuse_, mountpoint.c_str()) != 0) {
    return std::unexpected(common::Error{common::Code::kUnavailable, "mounting " + mountpoint + " failed"});
  }
  self->mounted_ = true;
  // Tells the kernel, by the path libfuse knows the file under, to drop its
  // attributes and pages of it: the next stat, read past the old end or
  // lseek(SEEK_END) asks again. A file the kernel never looked up has none.
  fs.set_forget(
      [f = self->fuse_](const std::string& kernel_path) { (void)fuse_invalidate_path(f, kernel_path.c_str()); });
  return self;
}

FuseMount::~FuseMount() {
  // Work abandoned by interrupted requests ends first: it may still tell the
  // kernel to forget a file.
  offload_.reset();
  if (fs_ != nullptr) fs_->set_forget(nullptr);
  if (fuse_ == nullptr) return;
  if (mounted_) fuse_unmount(fuse_);
  fuse_destroy(fuse_);
}

bool FuseMount::idle() const { return !offload_ || offload_->idle(); }

int FuseMount::loop() {
  // stop() wakes this thread with kWake: the loop waits in sem_wait, which
  // a signal interrupts. The request threads, started from here, let it in
  // as well, for libfuse's word of an interrupt (without SA_RESTART, so that
  // it ends the wait it comes in).
  struct sigaction wake {};
  wake.sa_handler = on_wake;
  sigemptyset(&wake.sa_mask);
  (void)sigaction(kWake, &wake, nullptr);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, kWake);
  (void)pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);

  loop_thread_ = pthread_self();
  looping_ = true;
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_idle_threads(config, 16);
  // Opens wait for whole downloads: many at once must not queue behind them.
  fuse_loop_cfg_set_max_threads(config, 64);
  const int result = fuse_loop_mt(fuse_, config);
  fuse_loop_cfg_destroy(config);
  looping_ = false;
  fuse_unmount(fuse_);
  mounted_ = false;
  return result;
}

void FuseMount::stop() {
  fuse_exit(fuse_);
  // Repeated, since the loop may have checked for the end just before the
  // first wake-up reached it.
  while (looping_) {
    (void)pthread_kill(loop_thread_, kWake);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tolvo::extension::mount
