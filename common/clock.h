// The wall clock, read in one place. Before the epoch it reads 0.
#pragma once

#include <cstdint>
#include <string>

namespace tolvo::common {

// GCC's 128-bit integer, named once so -Wpedantic stays quiet elsewhere.
__extension__ typedef unsigned __int128 uint128;

// Milliseconds since the Unix epoch (whole seconds times 1000 plus the
// nanoseconds divided by 1,000,000); 0 when the clock reads before the epoch.
[[nodiscard]] uint128 now_unix_ms() noexcept;

// Whole seconds since the Unix epoch; 0 when the clock reads before the epoch.
[[nodiscard]] std::int64_t now_secs() noexcept;

// Decimal text of an unsigned 128-bit number (streams cannot print it).
[[nodiscard]] std::string to_decimal(uint128 value);

// The same value as a JSON-friendly 64-bit number (saturating).
[[nodiscard]] std::uint64_t saturate_u64(uint128 value) noexcept;

}  // namespace tolvo::common
