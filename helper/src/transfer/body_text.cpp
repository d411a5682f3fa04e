/*
 * Makes readable, bounded text from raw bytes and names HTTP statuses. A preview is decoded first
 * and cut second, because the cut finds character boundaries by looking for continuation bytes and
 * so relies on valid UTF-8.
 */
#include "helper/src/transfer/body_text.h"

namespace tolvo::helper::transfer {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Three bytes long and added after the cut, so a shortened text can exceed the limit by up to
// three bytes.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid sequence starting at `p`, or 0 with `bad` set to the
// number of bytes that form the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t p, std::size_t& bad) {
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the first continuation byte only; later ones may be anything from 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // A smaller second byte would encode a character that fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    // A larger second byte would encode a UTF-16 surrogate, which UTF-8 does not allow.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // A smaller second byte would encode a character that fits in three bytes.
    if (c == 0xF0) lo = 0x90;
    // A larger second byte would go beyond U+10FFFF.
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and the lead values C0, C1 and F5 to FF end up here.
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= s.size()) break;
    const auto d = static_cast<unsigned char>(s[p + i]);
    const unsigned char min = (i == 1) ? lo : 0x80;
    const unsigned char max = (i == 1) ? hi : 0xBF;
    if (d < min || d > max) break;
  }
  // The loop ran to its end only if every needed byte fitted. For E2 80 41, need is 2 and the loop
  // stops at i = 2, so bad is 2: one replacement covers E2 80, and 41 is then decoded as "A".
  if (i == need + 1) return need + 1;
  bad = i;  // the lead byte and the continuation bytes that still fit
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t p = 0;
  // Each round advances by at least one byte, since either n or bad is at least 1, so the loop
  // ends on any input.
  while (p < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, p, bad);
    if (n > 0) {
      out.append(bytes.substr(p, n));
      p += n;
    } else {
      out.append(kReplacement);
      p += bad;
    }
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Steps back while the first byte left out is a continuation byte. For 61 C3 A9 with limit 2,
  // byte 2 is A9, so end drops to 1 and the result is "a" plus the ellipsis. With limit 0 a
  // non-empty text becomes the ellipsis alone.
  std::size_t end = limit;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  std::string out(text.substr(0, end));
  out.append(kEllipsis);
  return out;
}

// The limit applies to the decoded text, where one bad byte has grown to three. FF FF with limit 4
// decodes to six bytes and is cut back to three, leaving one replacement character and the
// ellipsis.
std::string body_preview(std::string_view body_bytes, std::size_t limit) {
  return cut_with_ellipsis(utf8_lossy(body_bytes), limit);
}

// The views refer to string literals, so callers may keep them for as long as they like.
std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "HTTP error";
  }
}

}  // namespace tolvo::helper::transfer
