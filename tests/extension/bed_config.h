// The storage configuration that the host application would write into the
// App Group, pointing at a running S3 test bed.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// Where the bridge looks up the machine's addresses for an upload's metadata:
// on loopback, where nothing answers, so that a test never sends anything off
// the machine (the values are then left out, which never fails an upload).
inline std::vector<std::pair<std::string, std::string>> loopback_address_lookups() {
  return {{"TOLVO_FILEPROVIDER_PUBLIC_IP_JSON_URL", "https://127.0.0.1:9/json"},
          {"TOLVO_FILEPROVIDER_PUBLIC_IP_TEXT_URL", "https://127.0.0.1:9/text"},
          {"TOLVO_FILEPROVIDER_ROUTE_PROBE_ADDRESSES", "127.0.0.1"}};
}

}  // namespace tolvo::extension::test
