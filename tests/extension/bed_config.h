// The storage configuration that the host application would write into the
// App Group, pointing at a running S3 test bed.
#pragma once

#include <string>

#include "common/json.h"
#include "tests/support/s3_test_bed.h"

namespace tolvo::extension::test {

inline std::string bed_config(const test_support::S3TestBed& bed, const std::string& bucket, bool read_only = false) {
  common::Json c;
  c["domain"] = bed.domain();
  c["region"] = bed.region();
  c["access_key"] = bed.access_key();
  c["secret_key"] = bed.secret_key();
  c["bucket"] = bucket;
  c["display_name"] = "Media";
  if (read_only) c["read_only"] = true;
  return common::dump_compact(c);
}

}  // namespace tolvo::extension::test
