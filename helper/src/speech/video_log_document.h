// The video-log document: the records the builder fills and their JSON. Unlike
// the helper's other documents its members keep a fixed order (the plug-in's
// reader and people reading the file expect it), so it is written member by
// member, never through a value with sorted keys; a 3-hour log (300,000 words)
// goes straight into its text without a JSON tree in between.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/result.h"

namespace tolvo::helper::speech {

struct Media {
  std::string source;
  double duration_seconds = 0;  // end of the last segment, no timecode offset
  std::string timecode_start;   // as configured, not normalised
  double frame_rate = 0;
};

struct Engine {
  std::string name = "whisper";
  std::string model;
  std::optional<std::string> language;
};

struct Block {
  std::string id;  // "block_0001"
  double start_seconds = 0;
  double end_seconds = 0;
  std::string start_tc;
  std::string end_tc;
  std::string type;  // "qa_block" or "dialogue_block"
  std::optional<std::string> speaker;
  std::optional<std::string> question;
  std::optional<std::string> answer;
  std::string transcript;
  std::string summary;
  std::vector<std::string> keywords;
  std::optional<double> confidence;
  std::string boundary_reason;
};

// A 3-hour log has some 300,000 words, so a word names its block by place
// rather than holding a copy of the block's id.
struct WordRef {
  std::string word;
  double start_seconds = 0;
  double end_seconds = 0;
  double confidence = 0;
  std::size_t block = 0;  // index into the log's `blocks`; its "block_id" is that block's id
};

struct VideoLogOutput {
  Media media;
  Engine transcription_engine;
  std::vector<Block> blocks;
  std::vector<WordRef> words;
  std::vector<std::string> warnings;
};

// The whole document as the file holds it: two-space indentation, members
// "media", "transcription_engine", "blocks", "words", then "warnings" only when
// there are any, and every member of each record present (null where unset) in
// the order of the structs above; no final line feed. Numbers in their shortest
// exact form (whole values with ".0"), values that are not finite as null,
// invalid UTF-8 replaced. A word whose `block` lies outside `blocks` stops
// the document with kInvalidArgument (nothing more is handed on).
//
// The bytes go to `put` in pieces of about 256 KiB, in order: a 3-hour log is
// about 50 MB, and memory that large, touched for the first time, costs more
// than making the text (the growth with length that writing used to show).
// Returns the first error of `put`, after which nothing more is handed on.
// When memory for the pieces cannot be had, the document is "{}". Any thread;
// keeps nothing between calls.
[[nodiscard]] common::Status write_video_log(const VideoLogOutput& log, const common::ByteSink& put);

// The same document whole, in memory. Never fails: a document that cannot be
// made reads "{}".
[[nodiscard]] std::string serialize_video_log(const VideoLogOutput& log);

}  // namespace tolvo::helper::speech
