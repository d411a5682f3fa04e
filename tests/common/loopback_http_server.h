// A small HTTP/1.1 server on 127.0.0.1 for client tests: each request is
// handed to a script that answers with raw bytes on the socket, so faults a
// well-behaved server never makes (short bodies, resets, stalls) are easy.
//
//   LoopbackHttpServer server([](const ServerRequest& req, ServerConnection& c) {
//     c.send_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   });
//   std::string url = server.url("/path");
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvo::testing {

struct ServerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // whole when read_body was true for the script
  // Values of a header (any letter case), in arrival order.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
};

class LoopbackHttpServer;

class ServerConnection {
 public:
  explicit ServerConnection(int fd) : fd_(fd) {}
  bool send_all(std::string_view bytes);
  // Reads the request body declared by Content-Length (the script decides
  // whether to); returns what arrived before the peer went away.
  std::string read_body(const ServerRequest& request, std::size_t* chunk_count = nullptr);
  // Sends nothing until the peer hangs up or `at_most` passes.
  void stall(std::chrono::milliseconds at_most);
  // Ends the connection with a TCP reset instead of an orderly close.
  void reset();
  void close_after() { keep_alive_ = false; }
  [[nodiscard]] bool keep_alive() const { return keep_alive_; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  bool keep_alive_ = true;
  bool reset_ = false;
  bool body_read_ = false;
  class LoopbackHttpServer* server_ = nullptr;
  ServerRequest* pending_ = nullptr;
  void record_request();
  friend class LoopbackHttpServer;
};

class LoopbackHttpServer {
 public:
  // The script runs on the server's thread, once per request. It reads the
  // body itself (ServerConnection::read_body) when it wants it.
  using Script = std::function<void(ServerRequest& request, ServerConnection& connection)>;

  explicit LoopbackHttpServer(Script script);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const;
  // Requests seen so far (bodies as the script read them).
  [[nodiscard]] std::vector<ServerRequest> requests() const;
  [[nodiscard]] int connections() const { return connections_.load(); }

  // A port on which nothing listens (bound, then closed).
  static std::uint16_t unused_port();

 private:
  void serve();
  void handle(int fd);
  friend class ServerConnection;

  Script script_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<ServerRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvo::testing
