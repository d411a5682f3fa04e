// The peers on the S3 test bed, each set up from the bed alone: no
// configuration file and no credentials of the machine's own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "tests/support/s3_test_bed.h"

namespace tolvo::bench {

// rclone with the bed as the remote "bed:" (path style, ListObjectsV2). The
// test CA goes through SSL_CERT_FILE: rclone 1.60 fails outright when
// AWS_CA_BUNDLE is set, --ca-cert or not.
[[nodiscard]] std::vector<std::string> rclone_environment(const test_support::S3TestBed& bed,
                                                          const std::filesystem::path& home);

// aws-cli as Debian packages it ("awscli", installed by scripts/setup):
// /usr/bin/aws under /usr/bin/python3 in isolated mode, so it runs on
// Debian's own modules whatever python3 or aws comes first on PATH (the test
// bed's pyenv python has a botocore of its own) and whatever PYTHON*
// variables or user site the machine has. PyPI is out of reach here, so a
// private venv could hold nothing else. Errors: kNotFound naming the package.
[[nodiscard]] common::Result<std::vector<std::string>> aws_cli();
// The command's version line ("aws-cli/2.9.19 Python/3.11.2 ..."), for reports.
[[nodiscard]] std::string aws_cli_version(const std::vector<std::string>& aws);

// aws-cli's environment for the bed: keys, region and CA from the bed, no
// pager, no instance-metadata look-ups.
[[nodiscard]] std::vector<std::string> aws_environment(const test_support::S3TestBed& bed,
                                                       const std::filesystem::path& home);

}  // namespace tolvo::bench
