/*
 * Words the bench header's account of the test bed, and returns a bucket to its seeded keys after
 * a round. take() has to run once seeding is finished and before the first round, since the key
 * and ETag map it records is what restore() compares a new listing with. restore() alters the bed
 * but not that map, so one snapshot serves all rounds. The first listing, abort or delete that
 * fails ends the call, and its error is passed on.
 */
#include "bench/support/bed_rounds.h"

#include <cstdio>
#include <utility>

namespace tolvo::bench {
namespace {

std::string mib(std::uint64_t bytes) {
  char text[32];
  // 1,572,864 bytes give "1.5 MiB"; the largest 64-bit count gives 20 characters, which fits the
  // buffer.
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string bed_banner(const test_support::S3TestBed& bed) {
  const std::string& completion = bed.multipart_completion();
  return "test bed: moto " + (bed.moto_version().empty() ? std::string("(version unknown)") : bed.moto_version()) +
         ", multipart completion: " +
         (completion == "ours"   ? std::string("ours")
          : completion == "moto" ? std::string("moto's own (this moto is not the one ours was written for; big "
                                               "uploads complete more slowly)")
                                 : "unknown");
}

common::Result<SeededBucket> SeededBucket::take(const test_support::S3TestBed& bed, std::string bucket) {
  auto objects = bed.list_objects(bucket);
  if (!objects) return std::unexpected(objects.error());
  SeededBucket seeded;
  seeded.bucket_ = std::move(bucket);
  for (const auto& o : *objects) seeded.etags_[o.key] = o.etag;
  return seeded;
}

common::Result<std::string> SeededBucket::restore(test_support::S3TestBed& bed) const {
  auto uploads = bed.list_uploads(bucket_);
  if (!uploads) return std::unexpected(uploads.error());
  for (const auto& upload : *uploads) {
    // A failure here returns with later uploads still open and no object deleted yet.
    if (auto aborted = bed.abort_upload(bucket_, upload); !aborted) return std::unexpected(aborted.error());
  }
  auto objects = bed.list_objects(bucket_);
  if (!objects) return std::unexpected(objects.error());
  std::size_t removed = 0, changed = 0, kept = 0;
  std::uint64_t removed_bytes = 0, held_bytes = 0;
  for (const auto& o : *objects) {
    const auto seeded = etags_.find(o.key);
    if (seeded == etags_.end()) {
      if (auto deleted = bed.delete_object(bucket_, o.key); !deleted) return std::unexpected(deleted.error());
      ++removed;
      removed_bytes += o.size;
      continue;
    }
    ++kept;
    held_bytes += o.size;
    // A rewritten object still counts as kept and held; it is reported, not put back.
    if (seeded->second != o.etag) ++changed;
  }
  std::string text = removed == 0 && uploads->empty()
                         ? std::string("left nothing")
                         : "left " + count(removed, "object", "objects") + " (" + mib(removed_bytes) + ") and " +
                               count(uploads->size(), "unfinished upload", "unfinished uploads") + ", now removed";
  // With three seeded keys, one deleted and one overwritten, kept is 2 and changed is 1: "1 gone,
  // 1 rewritten".
  if (kept != etags_.size() || changed != 0) {
    text += "; SEEDED OBJECTS CHANGED: " + std::to_string(etags_.size() - kept) + " gone, " + std::to_string(changed) +
            " rewritten";
  }
  text += "; bed holds " + count(kept, "object", "objects") + ", " + mib(held_bytes);
  if (auto resident = bed.resident_bytes()) text += ", " + mib(*resident) + " resident";
  return text;
}

}  // namespace tolvo::bench
