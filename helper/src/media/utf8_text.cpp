#include "helper/src/media/utf8_text.h"

#include "common/text.h"

namespace tolvo::helper::media {
namespace {

enum class Seq { kOk, kInvalid, kTruncated };

// Classifies the character that starts `s` (non-empty). kOk: `len` is its
// length. kInvalid: `len` is the length of the maximal ill-formed subpart,
// which one U+FFFD replaces. kTruncated: a valid start cut off by the end.
Seq classify(std::string_view s, std::size_t& len) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    len = 1;
    return Seq::kOk;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return Seq::kInvalid;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) {
      len = i;
      return Seq::kTruncated;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const bool fits = (i == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) {
      len = i;
      return Seq::kInvalid;
    }
  }
  len = need;
  return Seq::kOk;
}

}  // namespace

void Utf8StreamValidator::feed(std::string_view chunk) noexcept {
  if (!ok_) return;
  std::size_t i = 0;
  std::size_t len = 0;
  while (!pending_.empty() && i < chunk.size()) {
    pending_.push_back(chunk[i++]);
    const Seq r = classify(pending_, len);
    if (r == Seq::kOk) pending_.clear();
    if (r == Seq::kInvalid) {
      ok_ = false;
      return;
    }
  }
  while (i < chunk.size()) {
    const Seq r = classify(chunk.substr(i), len);
    if (r == Seq::kInvalid) {
      ok_ = false;
      return;
    }
    if (r == Seq::kTruncated) {
      pending_.assign(chunk.substr(i));
      return;
    }
    i += len;
  }
}

}  // namespace tolvo::helper::media
