// Whole lines in and out of the host's standard streams.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvo::extension::host {

// Writes each line with its line feed in one go, so that lines written from
// several threads never mix. A reader that went away loses the lines (the
// host ignores SIGPIPE); nothing is reported.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write(std::string line);

 private:
  int fd_;
  std::mutex mu_;
};

// Reads `fd` to its end and hands over each line without its line feed (nor
// a carriage return before it); the last line may lack the line feed. A line
// longer than `max_line` bytes is skipped to its end and reported through
// `too_long` instead, so memory stays bounded whatever comes in.
void read_lines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& line,
                const std::function<void()>& too_long);

}  // namespace tolvo::extension::host
