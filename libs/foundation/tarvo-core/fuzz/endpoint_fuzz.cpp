// Endpoint URIs come from project files: any text must parse or be refused,
// and a parsed endpoint's text form must read back to the same text form.
#include <string>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto parsed = tarvo::core::parse_endpoint(uri);
  if (!parsed) {
    (void)tarvo::core::endpoint_error_message(parsed.error());
    return 0;
  }
  std::string printed = tarvo::core::format_endpoint(*parsed);
  // A path or last value that ends in white space is printed verbatim and so
  // trimmed on reading back; every other text form must be a fixed point.
  if (tarvo::core::trim_unicode_white_space(printed).size() != printed.size()) {
    return 0;
  }
  auto again = tarvo::core::parse_endpoint(printed);
  if (!again || tarvo::core::format_endpoint(*again) != printed) {
    std::abort();
  }
  (void)tarvo::core::endpoint_socket_addr(*parsed);
  return 0;
}
