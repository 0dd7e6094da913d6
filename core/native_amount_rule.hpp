// The native paths take an integer amount only well inside the range where
// a double holds every integer exactly, so that sums and products of a few
// amounts stay exact too.
#pragma once

namespace quorvex {

inline constexpr long long kNativeIntegerLimit = 1ll << 52;

constexpr bool native_integer(long long v) { return v > -kNativeIntegerLimit && v < kNativeIntegerLimit; }

}  // namespace quorvex
