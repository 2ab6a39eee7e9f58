#pragma once
// Rounding a double to the nearest 32-bit float without undefined behaviour.

#include <cmath>
#include <limits>

namespace tarvo::quelta {

// Round to nearest, ties to even; a magnitude too large for a float becomes
// an infinity of its sign, NaN stays NaN. A plain cast does the same on
// IEEE hardware, but a finite value outside the float range makes the cast
// undefined in C++, so those are rounded here.
inline float narrow_to_f32(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > max) {
    // Half an ulp above the largest float (whose ulp is 2^104): from there
    // on (the tie included, FLT_MAX being odd) the value rounds to infinity.
    constexpr double limit = max + 0x1p103;
    const float magnitude = std::fabs(d) < limit ? std::numeric_limits<float>::max()
                                                 : std::numeric_limits<float>::infinity();
    return d > 0 ? magnitude : -magnitude;
  }
  return static_cast<float>(d);
}

}  // namespace tarvo::quelta
