/*
 * Turns job records and paths into the short texts a job window shows, and the shared state into
 * the JSON its page receives. Paths go through last_component, which works on raw bytes; invalid
 * UTF-8 is replaced only afterwards, when the text is made for display.
 */
#include "helper/src/app/window_state.h"

#include <optional>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::app {

// The start time is 128 bits wide; a value beyond 64 bits is capped at the largest one instead of
// wrapping.
common::Json to_json(const UploadInfo& info) {
  return common::Json{{"file_size", info.file_size},
                      {"filename", info.filename},
                      {"model", info.model},
                      {"operation_label", info.operation_label},
                      {"started_at_ms", common::saturate_u64(info.started_at_ms)}};
}

common::Json to_json(const DiagInfo& info) { return common::Json{{"host", info.host}, {"wan_ip", info.wan_ip}}; }

std::string strip_ggml_prefix(std::string text) {
  constexpr std::string_view kPrefix = "ggml-";
  // substr clamps to the text's length, so a text shorter than the prefix simply fails to match.
  if (std::string_view(text).substr(0, kPrefix.size()) == kPrefix) text.erase(0, kPrefix.size());
  return text;
}

namespace {

// The raw last component (as bytes), with the rules of path_file_name.
std::optional<std::string_view> last_component(std::string_view path) {
  // For "/a/b/./" the parts are "", "a", "b", "." and "", so `last` ends as "b". The view points
  // into `path` and must not outlive it.
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  // Only a final ".." gives none: "a/.." has no name, while "a/../b" gives "b".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::optional<std::string> path_file_name(std::string_view path) {
  auto last = last_component(path);
  if (!last) return std::nullopt;
  return common::utf8_lossy(*last);
}

std::string transcode_display_name(const records::TranscodeArgs& record) {
  return path_file_name(record.output_path).value_or("output");
}

std::string advanced_display_name(const records::AdvancedTranscodeArgs& record) {
  if (record.outputs.size() == 1) return path_file_name(record.outputs.front().path).value_or("output");
  // An empty list also lands here and reads "0 outputs".
  return std::to_string(record.outputs.size()) + " outputs";
}

// An S3 input shows its whole key, not just the last part. A path without a name, such as "/", is
// shown as it is.
std::string input_display_name(const records::TranscribeInput& input) {
  if (const auto* s3 = std::get_if<records::TranscribeInputS3>(&input)) return s3->key;
  const auto& value = std::get<records::TranscribeInputPath>(input).value;
  return path_file_name(value).value_or(common::utf8_lossy(value));
}

std::string model_display_name(std::string_view model_path) {
  auto name = last_component(model_path);
  if (!name) return "whisper";
  // The stem drops the last extension; a name whose only dot leads keeps it.
  std::string_view stem = *name;
  // "/m/ggml-base.en.bin" loses only ".bin", then the prefix, and gives "base.en".
  const std::size_t dot = name->rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem = name->substr(0, dot);
  return strip_ggml_prefix(common::utf8_lossy(stem));
}

std::string clone_label(const records::S3CloneArgs& record) {
  const bool one = record.ops.size() == 1;
  if (record.delete_sources) return one ? "Moving 1 file" : "Moving files";
  return one ? "Cloning 1 file" : "Cloning files";
}

std::string copy_label(const records::S3CopyArgs& record) {
  return record.ops.size() == 1 ? "Copying 1 file" : "Copying files";
}

}  // namespace tolvo::helper::app
