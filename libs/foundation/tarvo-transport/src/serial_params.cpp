/*
 * Lays an endpoint's query parameters over a base serial configuration. Each known key has a
 * strict parser, and unknown keys are ignored. The steps run in a fixed order; the first refused
 * value stops the rest and is reported, key and value, as an invalid-configuration error. Parity
 * and flow control accept names in any ASCII case and map them to the codes 0, 1 and 2 that
 * make_raw in the serial port reads.
 */
#include "tarvo/transport/serial_params.hpp"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace tarvo::transport {

namespace {

// An optional leading "+", then decimal digits only, within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One leading "+" is accepted, e.g. "+9600"; an empty value or a bare "+" is refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign, a leading space, trailing characters or an out-of-range number is refused, e.g.
  // "9600x" or "5000000000" for the 32-bit baud.
  if (ec != std::errc{} || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// ASCII lower-casing gives the same answer as full Unicode lower-casing here:
// no non-ASCII character lower-cases into the letters of the accepted words
// (the Kelvin sign's "k" appears in none of them).
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::optional<std::uint8_t> parse_data_bits(std::string_view v) {
  // The value must be exactly one digit from 5 to 8, so "08" and "9" are refused.
  if (v.size() == 1 && v[0] >= '5' && v[0] <= '8') {
    return static_cast<std::uint8_t>(v[0] - '0');
  }
  return std::nullopt;
}

std::optional<std::uint8_t> parse_stop_bits(std::string_view v) {
  if (v == "1") return 1;
  if (v == "2") return 2;
  return std::nullopt;
}

std::optional<std::uint8_t> parse_parity(std::string_view v) {
  std::string lower = ascii_lower(v);
  if (lower == "none") return 0;
  if (lower == "even") return 1;
  if (lower == "odd") return 2;
  return std::nullopt;
}

std::optional<std::uint8_t> parse_flow_control(std::string_view v) {
  std::string lower = ascii_lower(v);
  if (lower == "none") return 0;
  // "hardware" is another name for rtscts and "software" for xonxoff; e.g. "RTSCTS" gives 1.
  if (lower == "rtscts" || lower == "hardware") return 1;
  if (lower == "xonxoff" || lower == "software") return 2;
  return std::nullopt;
}

}  // namespace

Result<SerialConfig, TransportError> apply_serial_params(
    const SerialConfig& base, const std::map<std::string, std::string>& params) {
  // Keys that are absent leave the base values in place.
  SerialConfig out = base;
  const std::string* bad_key = nullptr;
  const std::string* bad_value = nullptr;

  // Each step reads its key if present; false means the value was refused.
  auto step = [&](const char* key, auto&& apply) {
    // Only the six keys below are looked up; any other key in params is never read.
    auto it = params.find(key);
    if (it == params.end()) {
      return true;
    }
    if (!apply(std::string_view(it->second))) {
      bad_key = &it->first;
      bad_value = &it->second;
      return false;
    }
    return true;
  };

  // The && chain runs the steps in this order and stops at the first refusal, so only one bad pair
  // is reported: with baud=abc and parity=mark, only baud is named.
  bool ok = step("baud",
                 [&](std::string_view v) {
                   auto n = parse_unsigned<std::uint32_t>(v);
                   // Any value in range is taken, 0 included; open_serial checks the merged
                   // settings afterwards.
                   if (n) out.baud = *n;
                   return n.has_value();
                 }) &&
            step("data_bits",
                 [&](std::string_view v) {
                   auto n = parse_data_bits(v);
                   if (n) out.data_bits = *n;
                   return n.has_value();
                 }) &&
            step("stop_bits",
                 [&](std::string_view v) {
                   auto n = parse_stop_bits(v);
                   if (n) out.stop_bits = *n;
                   return n.has_value();
                 }) &&
            step("parity",
                 [&](std::string_view v) {
                   auto n = parse_parity(v);
                   if (n) out.parity = *n;
                   return n.has_value();
                 }) &&
            step("flow_control",
                 [&](std::string_view v) {
                   auto n = parse_flow_control(v);
                   if (n) out.flow_control = *n;
                   return n.has_value();
                 }) &&
            step("read_timeout", [&](std::string_view v) {
              auto ms = parse_unsigned<std::uint64_t>(v);
              // The value is in milliseconds, e.g. "250" gives 250 ms.
              if (ms) out.read_timeout = core::Duration::from_millis(*ms);
              return ms.has_value();
            });

  if (!ok) {
    // bad_key and bad_value point into params, e.g. "invalid serial parameter 'parity': mark".
    return tarvo::unexpected(TransportError::invalid_configuration(
        fmt::format("invalid serial parameter '{}': {}", *bad_key, *bad_value)));
  }
  return out;
}

}  // namespace tarvo::transport
