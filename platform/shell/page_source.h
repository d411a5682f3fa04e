// Pages served to the windows through the shell's own URI scheme. Pages are
// kept compressed (one Brotli stream each) and decoded afresh per request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::platform::shell {

// The scheme and host of every page the shell serves ("tolvo://localhost/").
inline constexpr std::string_view kPageScheme = "tolvo";
inline constexpr std::string_view kPageHost = "localhost";

class PageSource {
 public:
  virtual ~PageSource() = default;
  // The page's bytes for an exact key ("/progress.html"); kNotFound when the
  // table has no such key, kDataLoss when its stored form cannot be decoded.
  [[nodiscard]] virtual common::Result<std::string> get(std::string_view key) const = 0;
};

// One entry of a table generated at build time; the bytes stay in read-only data.
struct EmbeddedPage {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

class EmbeddedPages final : public PageSource {
 public:
  explicit EmbeddedPages(std::span<const EmbeddedPage> pages) : pages_(pages) {}
  [[nodiscard]] common::Result<std::string> get(std::string_view key) const override;
  [[nodiscard]] std::span<const EmbeddedPage> entries() const noexcept { return pages_; }

 private:
  std::span<const EmbeddedPage> pages_;
};

// Decodes one whole Brotli stream; kDataLoss when it is damaged or truncated.
[[nodiscard]] common::Result<std::string> brotli_decode(std::span<const std::uint8_t> stream);

struct ServedPage {
  std::string key;
  std::string body;
  std::string mime_type;
};

// Turns a request path (as it appears in the URL, still percent-encoded) into
// a page: one trailing "/" dropped, percent-decoded (invalid UTF-8 replaced),
// empty -> "index.html", one leading "/" dropped; then the key "/" + path, or
// failing that path + ".html", path + "/index.html", and "index.html".
// kNotFound when every candidate misses.
[[nodiscard]] common::Result<ServedPage> serve_page(const PageSource& pages, std::string_view request_path);

// The address under which a page of the table is shown ("tolvo://localhost/diag.html").
[[nodiscard]] std::string page_url(std::string_view page);

// True when the address is one of the shell's own pages (scheme and host).
[[nodiscard]] bool is_own_page_url(std::string_view url) noexcept;

}  // namespace tolvo::platform::shell
