// The S3 test bed across a bench's rounds: what the header says about it, and
// the bucket brought back after each round to what the bench seeded, so that
// no round's uploads (ours or a peer's, finished or not) pile up in the bed.
#pragma once

#include <map>
#include <string>

#include "common/result.h"
#include "tests/support/s3_test_bed.h"

namespace tolvo::bench {

// "test bed: moto 5.2.1, multipart completion: ours": a big upload's time
// on the bed depends on who completes it, so every bench on the bed says so.
[[nodiscard]] std::string bed_banner(const test_support::S3TestBed& bed);

// The objects of a bucket once seeded. Rounds end with restore().
class SeededBucket {
 public:
  // Lists the bucket as it is now. Errors: the bed's.
  [[nodiscard]] static common::Result<SeededBucket> take(const test_support::S3TestBed& bed, std::string bucket);

  // Deletes every object not seeded (any key a run left) and aborts every
  // multipart upload not completed (parts of a failed or cut-short run), then
  // says what it removed and what the bed holds: "left nothing; bed holds
  // 1 object, 1024.0 MiB, 650 MiB resident". A seeded object changed or gone
  // is said too (the next rounds would not measure the same thing). Errors:
  // the bed's (listing, deleting or aborting failed).
  [[nodiscard]] common::Result<std::string> restore(test_support::S3TestBed& bed) const;

 private:
  std::string bucket_;
  std::map<std::string, std::string> etags_;  // key -> ETag, as seeded
};

}  // namespace tolvo::bench
