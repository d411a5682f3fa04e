// Small helpers shared by the shell's tests: pages compressed at test time,
// and a context with a little access table.
#pragma once

#include <brotli/encode.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/page_source.h"
#include "platform/shell/shell_context.h"

namespace tolvo::platform::shell::testing {

inline std::vector<std::uint8_t> brotli_encode(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // Goes in as the capacity of out and comes back as the number of bytes written, which the resize
  // below trims to.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A page table built at run time: owns its keys and streams.
class TestPages : public PageSource {
 public:
  explicit TestPages(const std::map<std::string, std::string>& pages) {
    for (const auto& [key, text] : pages) {
      keys_.push_back(key);
      streams_.push_back(brotli_encode(text));
    }
    // Entries are made in a second pass, once both vectors have stopped growing, so an entry that
    // only views its key or stream cannot be left pointing at storage that a push_back moved.
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i]});
  }
  // Takes the stream as it is, without compressing it, so a test can supply bytes that are not
  // valid brotli. Duplicate keys are not looked for.
  void add_raw(std::string key, std::vector<std::uint8_t> stream) {
    keys_.push_back(std::move(key));
    streams_.push_back(std::move(stream));
    // The two push_backs may have moved the earlier strings and vectors, so the whole table is
    // rebuilt.
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i]});
  }
  common::Result<std::string> get(std::string_view key) const override { return EmbeddedPages(entries_).get(key); }

 private:
  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<EmbeddedPage> entries_;
};

// Each pattern must compile, since the result is dereferenced without a check.
inline AllowEntry local_entry(std::initializer_list<const char*> windows) {
  AllowEntry e;
  for (const char* w : windows) e.windows.push_back(*GlobPattern::compile(w));
  return e;
}

// Gives every listed command the same windows. With the defaults, a window labelled "other" is
// refused them all.
inline ShellContext test_context(std::shared_ptr<const PageSource> pages,
                                 std::initializer_list<const char*> windows = {"main", "upload"}) {
  ShellContext ctx;
  ctx.identity = {"tolvo-helper", "0.3.15", "com.tolvo.helper"};
  ctx.pages = std::move(pages);
  for (const char* c : {"event|listen", "event|unlisten", "window|start_dragging", "app|name", "app|version",
                        "app|identifier", "menu|new"}) {
    ctx.access.allow(c, local_entry(windows));
  }
  ctx.page_scripts.push_back(page_bridge_script());
  return ctx;
}

}  // namespace tolvo::platform::shell::testing
