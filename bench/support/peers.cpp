/*
 * Supplies the commands and environments for running rclone and aws-cli against the test bed. Both
 * environments take their keys, region and CA file from the bed passed in, and HOME from the
 * caller's folder. aws_cli() yields the start of a command line, which aws_cli_version() runs with
 * one flag added.
 */
#include "bench/support/peers.h"

#include <unistd.h>

#include "common/child_process.h"
#include "common/text.h"

namespace tolvo::bench {

// The RCLONE_CONFIG_BED_ variables define the remote in place of a configuration file. The list
// holds the secret key, so keep it out of reports.
std::vector<std::string> rclone_environment(const test_support::S3TestBed& bed, const std::filesystem::path& home) {
  return {"HOME=" + home.string(),
          "PATH=/usr/bin:/bin",
          "RCLONE_CONFIG=/dev/null",
          "SSL_CERT_FILE=" + bed.ca_file().string(),
          "RCLONE_CONFIG_BED_TYPE=s3",
          "RCLONE_CONFIG_BED_PROVIDER=Other",
          "RCLONE_CONFIG_BED_ACCESS_KEY_ID=" + bed.access_key(),
          "RCLONE_CONFIG_BED_SECRET_ACCESS_KEY=" + bed.secret_key(),
          "RCLONE_CONFIG_BED_REGION=" + bed.region(),
          "RCLONE_CONFIG_BED_ENDPOINT=" + bed.endpoint(),
          "RCLONE_CONFIG_BED_FORCE_PATH_STYLE=true",
          "RCLONE_CONFIG_BED_LIST_VERSION=2"};
}

common::Result<std::vector<std::string>> aws_cli() {
  constexpr char kPython[] = "/usr/bin/python3";
  constexpr char kAws[] = "/usr/bin/aws";
  // The script needs only read permission, as the interpreter is what gets executed.
  if (::access(kAws, R_OK) != 0 || ::access(kPython, X_OK) != 0) {
    return common::fail(common::Code::kNotFound,
                        "aws-cli peer: /usr/bin/aws is missing (Debian package awscli; scripts/setup installs it)");
  }
  // -I has to come before the script path; after it, the option would go to aws. Further arguments
  // belong at the end.
  return std::vector<std::string>{kPython, "-I", kAws};
}

std::string aws_cli_version(const std::vector<std::string>& aws) {
  common::ProcessSpec spec;
  spec.argv = aws;
  spec.argv.push_back("--version");
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  auto run = common::run_and_capture(spec, {.timeout = std::chrono::seconds(60)});
  // The text is only for reports, so a failed run gives these words and not an error.
  if (!run || !run->status.success()) return "unknown version";
  return std::string(common::trim_ascii(run->out));
}

std::vector<std::string> aws_environment(const test_support::S3TestBed& bed, const std::filesystem::path& home) {
  return {"HOME=" + home.string(),
          "PATH=/usr/bin:/bin",
          "AWS_ACCESS_KEY_ID=" + bed.access_key(),
          "AWS_SECRET_ACCESS_KEY=" + bed.secret_key(),
          "AWS_DEFAULT_REGION=" + bed.region(),
          "AWS_CONFIG_FILE=/dev/null",
          "AWS_SHARED_CREDENTIALS_FILE=/dev/null",
          "AWS_CA_BUNDLE=" + bed.ca_file().string(),
          "AWS_PAGER=",
          "AWS_EC2_METADATA_DISABLED=true"};
}

}  // namespace tolvo::bench
