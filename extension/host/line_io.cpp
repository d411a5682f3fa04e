/*
 * Sends whole lines to a descriptor and cuts an incoming byte stream back into lines, carrying an
 * unfinished line over from one read to the next until its line feed arrives.
 */
#include "extension/host/line_io.h"

#include <unistd.h>

#include <cerrno>

namespace tolvo::extension::host {

void LineWriter::write(std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t at = 0;
  // The system may take only part of a line at a time; the lock is held until the rest has
  // followed.
  while (at < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void read_lines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& line,
                const std::function<void()>& too_long) {
  std::string current;
  bool skipping = false;
  char buffer[65536];
  auto finish = [&] {
    if (skipping) {
      too_long();
    } else {
      std::string_view text(current);
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      line(text);
    }
    current.clear();
    skipping = false;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        if (current.size() + part.size() > max_line) {
          skipping = true;
          current.clear();
        } else {
          current.append(part);
        }
      }
      // Has to come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
      // forever.
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  // Input that ends in a line feed leaves current empty here, so no extra empty line is handed
  // over.
  if (skipping || !current.empty()) finish();
}

}  // namespace tolvo::extension::host
