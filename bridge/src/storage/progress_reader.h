// The body reader of an upload request: hands out bytes held in memory and
// tells the transfer's progress sink how far the whole transfer has come (a
// part's bytes count on top of the parts sent before it). Reports run on the
// thread that reads, which is the thread sending the request.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tolvo::bridge::storage {

// (bytes done, total) of one transfer. Empty: nobody listens.
using ProgressSink = std::function<void(std::uint64_t completed, std::uint64_t total)>;

// At most one report per this many bytes read, plus the reports at the end.
inline constexpr std::uint64_t kProgressStepBytes = 262144;

// Sum that stops at the largest value instead of wrapping.
[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

class ProgressReader {
 public:
  // `source` must outlive the reader.
  ProgressReader(ProgressSink sink, std::string_view source, std::uint64_t base_offset, std::uint64_t total)
      : sink_(std::move(sink)), source_(source), base_(base_offset), last_reported_(base_offset), total_(total) {}

  // Copies the next bytes into `buffer`; 0 at the end, where the final count
  // is reported again on every call.
  std::size_t read(std::span<char> buffer);

 private:
  void report(std::uint64_t completed) const {
    if (sink_) sink_(completed, total_);
  }

  ProgressSink sink_;
  std::string_view source_;
  std::size_t position_ = 0;
  std::uint64_t base_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t last_reported_;
  std::uint64_t total_;
};

}  // namespace tolvo::bridge::storage
