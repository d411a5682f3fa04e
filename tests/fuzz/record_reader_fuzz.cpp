// fuzz-links: tolvo_helper_records
// Argument files come from another program: every reader must answer any
// byte string with a record or one error, never a crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/src/records/record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tolvo::helper::records;
  auto check = [](const auto& r) {
    // An error always says where reading stopped.
    if (!r && r.error().message.find(" at line ") == std::string::npos) __builtin_trap();
  };
  check(parse_s3_upload_args(text));
  check(parse_s3_download_args(text));
  check(parse_s3_copy_args(text));
  check(parse_s3_clone_args(text));
  check(parse_video_metadata_args(text));
  check(parse_transcode_args(text));
  check(parse_advanced_transcode_args(text));
  check(parse_install_ffmpeg_tools_args(text));
  check(parse_install_args(text));
  check(parse_install_model_args(text));
  check(parse_transcribe_args(text));
  return 0;
}
