// The program's icons: a 256 x 256 opaque square of the brand blue #2c7be5,
// once as a PNG file (the application icon) and once as raw pixels (the icon
// of every window created without one of its own).
#pragma once

#include <cstdint>
#include <span>

#include "platform/shell/shell_context.h"

namespace tolvo::helper::app {

inline constexpr int kIconSide = 256;

// The PNG file's bytes (666 of them), in read-only data.
[[nodiscard]] std::span<const std::uint8_t> app_icon_png() noexcept;

// RGBA pixels, rows top to bottom, in read-only data.
[[nodiscard]] platform::shell::RgbaImage default_window_icon() noexcept;

}  // namespace tolvo::helper::app
