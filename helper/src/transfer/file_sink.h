// A response handler that streams a successful (2xx) body into a local file
// and keeps only a preview of any other body. Which file, and what a job calls
// each of its failures, stay with the job.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/http_client.h"

namespace tolvo::helper::transfer {

class FileSink : public common::HttpResponseHandler {
 public:
  enum class Stage { kCreate, kWrite };
  struct LocalError {
    Stage stage;
    common::Error error;
  };

  struct Hooks {
    // Creates the file; called once, at a 2xx head, before any body byte.
    std::function<common::Status(const common::HttpResponseHead&)> create;
    std::function<common::Status(std::span<const char>)> write;
    // After each chunk has been written, with the running count.
    std::function<void(std::uint64_t written)> progress;
  };

  FileSink(Hooks hooks, std::size_t preview_limit) : hooks_(std::move(hooks)), keep_(preview_limit + 16) {}

  [[nodiscard]] common::Status on_head(const common::HttpResponseHead& head) override;
  common::Status on_body(std::span<const char> chunk) override;

  [[nodiscard]] const std::optional<common::HttpResponseHead>& head() const { return head_; }
  [[nodiscard]] bool streaming() const { return streaming_; }
  [[nodiscard]] const std::string& kept() const { return kept_; }
  // Bytes written; held at the largest 64-bit value rather than wrapping.
  [[nodiscard]] std::uint64_t written() const { return written_; }
  [[nodiscard]] const std::optional<LocalError>& local_error() const { return local_error_; }

 private:
  Hooks hooks_;
  std::size_t keep_;
  std::optional<common::HttpResponseHead> head_;
  bool streaming_ = false;
  std::string kept_;
  std::uint64_t written_ = 0;
  std::optional<LocalError> local_error_;
};

}  // namespace tolvo::helper::transfer
