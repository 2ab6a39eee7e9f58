/*
 * Looks up a point format by name in kPointFormatNames and takes the matching index as the
 * format's value; an unknown name gives no format.
 */
#include "tarvo/quelta/point_value.hpp"

namespace tarvo::quelta {

std::optional<PointFormat> point_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPointFormatNames.size(); ++i) {
    if (kPointFormatNames[i] == name) return static_cast<PointFormat>(i);
  }
  return std::nullopt;
}

}  // namespace tarvo::quelta
