// Page calls come from the page: whatever their text, reading them fails
// cleanly. Whatever text an event payload holds (written as a JSON string, as
// the shell's emitters write text), the batch the page parses is valid UTF-8
// and one JSON array of its names and payloads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarvo/core/utf8.hpp"
#include "tarvo/json/json.hpp"
#include "tarvo/shell/page_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarvo::shell::parse_page_call(text);
  (void)tarvo::shell::decode_base64(text);

  std::string payload;
  tarvo::json::append_json_string(payload, text);
  std::vector<tarvo::shell::QueuedEvent> events{{"quelta:frame", payload}, {"x", "null"}};
  const std::string batch = tarvo::shell::batch_json(events);
  if (!tarvo::core::is_valid_utf8(batch)) std::abort();
  auto parsed = tarvo::json::parse_json_value(batch);
  if (!parsed || parsed->as_array() == nullptr || parsed->as_array()->size() != 4) std::abort();
  const tarvo::json::JsonValue& name = (*parsed->as_array())[0];
  if (name.as_string() == nullptr || *name.as_string() != "quelta:frame") std::abort();
  if ((*parsed->as_array())[1].as_string() == nullptr) std::abort();
  return 0;
}
