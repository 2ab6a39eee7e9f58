// Any text through the parser; every tree through both writers and back
// must give the same tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvo/json/json.hpp"

using namespace tarvo::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse_json_value(text);
  if (!tree) {
    if (tree.error().line == 0) std::abort();  // syntax errors always carry a position
    return 0;
  }
  const std::string compact = to_compact_json(*tree);
  for (const std::string& written : {to_pretty_json(*tree), compact}) {
    auto again = parse_json_value(written);
    if (!again || to_compact_json(*again) != compact) std::abort();
  }
  return 0;
}
