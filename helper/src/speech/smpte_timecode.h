// SMPTE timecodes of the video log: non-drop-frame, with the frame count
// running at the real rate while the frame base is the rate rounded (so 10 s at
// 29.97 read 00:00:09:29), and the configured start of the timecode.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::helper::speech::video_log {

// "HH:MM:SS:FF", each at least two digits. A rate not above 0, not a number,
// or one that rounds to a frame base below 1 counts as 30 frames per second.
[[nodiscard]] std::string seconds_to_smpte(double seconds, double frame_rate);

// The configured timecode start in seconds: exactly four ":"-separated
// decimal numbers, hours x 3600 + minutes x 60 + seconds + frames / rate (a
// rate not above 0 counts as 30); 0 for anything else.
[[nodiscard]] double timecode_offset_seconds(std::string_view timecode_start, double frame_rate);

}  // namespace tolvo::helper::speech::video_log
