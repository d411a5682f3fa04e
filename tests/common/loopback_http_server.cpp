/*
 * Runs a small HTTP server for tests with one accepting thread and one worker thread per
 * connection. A worker reads a request head, parses it, hands it to the script and goes round
 * again until the connection is to be closed. The mutex mu_ guards the request log, the set of
 * open sockets and the list of workers, which these threads and the test share. Shutdown goes from
 * the flag and the wake pipe to the accepting thread, which shuts the open sockets down so that
 * blocked workers can finish and be joined.
 */
#include "tests/common/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvo::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter since tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> ServerRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// Logs a request at most once: clearing pending_ turns further calls into no-ops. The log gets a
// copy as the request stands at that moment, so a script must store the body before it sends or
// resets.
void ServerConnection::record_request() {
  if (pending_ == nullptr) return;
  std::lock_guard lock(server_->mu_);
  server_->requests_.push_back(*pending_);
  pending_ = nullptr;
}

bool ServerConnection::send_all(std::string_view bytes) {
  // Recorded before the first answer byte leaves, so a client that has its
  // answer always finds its request in the log.
  record_request();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ServerConnection::read_body(const ServerRequest& request, std::size_t* chunk_count) {
  auto lengths = request.values("content-length");
  std::size_t left = lengths.empty() ? 0 : std::stoull(lengths.front());
  body_read_ = true;
  std::string body = request.body;  // bytes that arrived with the head
  // With 10000 bytes declared and 4000 already here, 6000 are left to read. The comparison keeps
  // the unsigned subtraction from wrapping when enough has arrived.
  left = body.size() >= left ? 0 : left - body.size();
  char buf[65536];
  while (left > 0) {
    const ssize_t n = ::recv(fd_, buf, std::min(left, sizeof buf), 0);
    if (n <= 0) break;
    if (chunk_count != nullptr) ++*chunk_count;
    body.append(buf, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  return body;
}

void ServerConnection::stall(std::chrono::milliseconds at_most) {
  // Returns early when the peer goes away or the server stops (shutdown).
  pollfd p{fd_, POLLRDHUP, 0};
  ::poll(&p, 1, static_cast<int>(at_most.count()));
}

void ServerConnection::reset() {
  record_request();
  // Lingering for zero seconds makes close send a reset and drop unsent data. The reset therefore
  // goes out when the worker closes the socket after the script returns, not here.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  reset_ = true;
  keep_alive_ = false;
}

LoopbackHttpServer::LoopbackHttpServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reads back below; tests running
  // side by side do not collide.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, as the new thread uses the listening socket and the pipe at once.
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set before the pipe is written, so the accepting thread finds it true when it wakes. That
  // thread is joined first, after which no worker can be added.
  stopping_ = true;
  (void)!::write(wake_pipe_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without holding mu_, because each worker takes it on its way out and would otherwise
  // wait for ever.
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ServerRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::uint16_t LoopbackHttpServer::unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void LoopbackHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
  // Wake every connection still blocked in a read so its worker ends.
  std::lock_guard lock(mu_);
  // Shuts down but does not close, as the worker still owns the descriptor. A blocked recv then
  // returns and a stall ends.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackHttpServer::handle(int fd) {
  ServerConnection conn(fd);
  conn.server_ = this;
  std::string pending;
  char buf[65536];
  while (!stopping_ && conn.keep_alive()) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) goto done;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    {
      ServerRequest req;
      std::string_view head(pending.data(), end);
      auto line_end = head.find("\r\n");
      std::string_view request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
      // characters "/x".
      auto sp2 = request_line.rfind(' ');
      req.method = std::string(request_line.substr(0, sp1));
      req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string_view::npos) next = head.size();
        std::string_view line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        pos = next + 2;
      }
      // Whatever came after the head is taken as body, perhaps only its beginning, so a client
      // must wait for an answer before sending its next request.
      req.body = pending.substr(end + 4);
      pending.clear();
      conn.body_read_ = false;
      conn.pending_ = &req;
      script_(req, conn);
      // Covers scripts that sent nothing. It also clears pending_, which points at a request about
      // to go out of scope.
      conn.record_request();
      // Unread body bytes would be taken for the next request.
      auto declared = req.values("content-length");
      if (!conn.body_read_ && !declared.empty() && std::stoull(declared.front()) > req.body.size()) {
        conn.close_after();
      }
    }
  }
done:
  {
    std::lock_guard lock(mu_);
    // Removed from the set before closing, since the system may reuse the number at once and
    // shutdown would then hit a foreign socket.
    open_fds_.erase(fd);
  }
  ::close(fd);
}

}  // namespace tolvo::testing
