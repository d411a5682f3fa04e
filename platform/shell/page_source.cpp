/*
 * Finds the page for a request and unpacks it. serve_page turns the path into a short list of keys
 * and asks the page source for each in turn; EmbeddedPages looks the key up in its table and
 * inflates the stored bytes with brotli_decode. A missing key moves the search on, while any other
 * error ends it. The two address functions share the scheme and host constants, so what one builds
 * the other recognises.
 */
#include "platform/shell/page_source.h"

#include "common/text.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

namespace tolvo::platform::shell {
namespace {

// Lets unique_ptr destroy the decoder on every return path of brotli_decode.
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

// 0 to 15 for a hex digit of either case ('b' gives 11), -1 for anything else.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" with two hex digits becomes that byte; anything else stays as written.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must be there, so a "%4" at the end stays as written. "%2F" gives 2 * 16 + 15 =
    // 47, a slash. Decoded bytes are not looked at again: "%2541" becomes "%41".
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// The suffix match is case-sensitive: "/A.PNG" gets the fallback type.
std::string mime_for(std::string_view key) {
  if (key.ends_with(".html") || key.ends_with(".htm")) return "text/html";
  if (key.ends_with(".js") || key.ends_with(".mjs")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".json")) return "application/json";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

common::Result<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) return common::fail(common::Code::kInternal, "brotli decoder could not be created");
  std::string out;
  std::array<std::uint8_t, 16384> buf;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  for (;;) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Append before looking at the result, since the last round delivers bytes too. Each round
    // starts with an empty 16384-byte buffer, so a 40000-byte page needs at least three; the input
    // position carries over.
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return common::fail(common::Code::kDataLoss, "brotli stream has trailing bytes");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole stream was offered in the first round, so a wish for more means its end is
    // missing. An empty stream ends here as well.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return common::fail(common::Code::kDataLoss, "brotli stream is truncated");
    }
    return common::fail(common::Code::kDataLoss, std::string("brotli stream is damaged: ") +
                                                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get())));
  }
}

common::Result<std::string> EmbeddedPages::get(std::string_view key) const {
  for (const auto& page : pages_) {
    // A linear scan; of two entries with the same key the first is served.
    if (page.key == key) {
      auto body = brotli_decode(page.brotli);
      if (!body) return std::unexpected(common::with_prefix(body.error(), "page " + std::string(key) + ": "));
      return body;
    }
  }
  return common::fail(common::Code::kNotFound, "no page " + std::string(key));
}

common::Result<ServedPage> serve_page(const PageSource& pages, std::string_view request_path) {
  std::string_view raw = request_path;
  // Done before decoding, so only a literal slash is dropped: "/a%2F" still ends in a slash
  // afterwards.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = common::utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/diag" the keys are "/diag", "/diag.html", "/diag/index.html" and "/index.html". The last
  // makes an unknown path show the index page, as long as the source has one.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto body = pages.get(key);
    if (!body) {
      // A page that exists but cannot be decoded must not be hidden behind a later candidate.
      if (body.error().code == common::Code::kNotFound) continue;
      return std::unexpected(body.error());
    }
    ServedPage page{key, std::move(*body), mime_for(key)};
    if (key.ends_with(".html")) page.body = common::utf8_lossy(page.body);
    return page;
  }
  return common::fail(common::Code::kNotFound, "no page for " + std::string(request_path));
}

std::string page_url(std::string_view page) {
  std::string url;
  url.append(kPageScheme).append("://").append(kPageHost).append("/");
  // "diag.html" and "/diag.html" give the same address. The name is appended as it is, without
  // percent-encoding.
  if (!page.empty() && page.front() == '/') page.remove_prefix(1);
  url.append(page);
  return url;
}

bool is_own_page_url(std::string_view url) noexcept {
  std::string prefix;
  prefix.append(kPageScheme).append("://").append(kPageHost);
  if (url.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = url.substr(prefix.size());
  // The host must end here; otherwise a longer host that merely starts with ours would pass. A
  // port after the host is refused too.
  return rest.empty() || rest.front() == '/';
}

}  // namespace tolvo::platform::shell
