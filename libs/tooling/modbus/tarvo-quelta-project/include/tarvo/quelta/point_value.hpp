#pragma once
// Typed simulated values and the register formats that lay them out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvo::quelta {

// The ten kinds of a typed value. The alternative index of `PointValue`
// is the kind's index, and the kind's name is its key in the project file.
enum class PointValueKind : std::uint8_t { Bool, I16, U16, I32, U32, F32, I64, U64, F64, String };

inline constexpr std::array<std::string_view, 10> kPointValueKindNames = {
    "Bool", "I16", "U16", "I32", "U32", "F32", "I64", "U64", "F64", "String"};

using PointValue = std::variant<bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                float, std::int64_t, std::uint64_t, double, std::string>;

inline PointValueKind point_value_kind(const PointValue& v) {
  return static_cast<PointValueKind>(v.index());
}

inline std::string_view point_value_kind_name(PointValueKind k) {
  return kPointValueKindNames[static_cast<std::size_t>(k)];
}

// The seventeen register formats. The enumerator value is the format's
// fixed index, by which width and encoding tables are kept.
enum class PointFormat : std::uint8_t {
  Signed,
  Unsigned,
  Hex,
  Binary,
  Long,
  LongSwap,
  UnsignedLong,
  UnsignedLongSwap,
  Float,
  FloatSwap,
  Double,
  DoubleSwap,
  Int64,
  Int64Swap,
  Uint64,
  Uint64Swap,
  String,
};

inline constexpr std::size_t kPointFormatCount = 17;

inline constexpr std::array<std::string_view, kPointFormatCount> kPointFormatNames = {
    "signed",        "unsigned",           "hex",    "binary",      "long",   "long_swap",
    "unsigned_long", "unsigned_long_swap", "float",  "float_swap",  "double", "double_swap",
    "int64",         "int64_swap",         "uint64", "uint64_swap", "string"};

inline std::string_view point_format_name(PointFormat f) {
  return kPointFormatNames[static_cast<std::size_t>(f)];
}

// The format of that JSON name (compared exactly), or none.
std::optional<PointFormat> point_format_from_name(std::string_view name);

}  // namespace tarvo::quelta
