#include "tarvo/shell/page_bridge.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "tarvo/core/utf8.hpp"

namespace tarvo::shell {

namespace {

std::string malformed(std::string_view why) { return fmt::format("malformed page call: {}", why); }

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<InvokeBody> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  InvokeBody out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::array<int, 4> d{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        d[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a digit after padding
      d[k] = base64_digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Result<PageCall, std::string> parse_page_call(std::string_view text) {
  auto parsed = json::parse_json_value(text);
  if (!parsed) return tarvo::unexpected(malformed(parsed.error().text()));
  const json::JsonValue* cmd = parsed->find("cmd");
  if (cmd == nullptr || cmd->as_string() == nullptr) {
    return tarvo::unexpected(malformed("no command name"));
  }
  PageCall call;
  call.command = *cmd->as_string();
  if (const json::JsonValue* bytes = parsed->find("bytes")) {
    const std::string* b64 = bytes->as_string();
    std::optional<InvokeBody> body = b64 ? decode_base64(*b64) : std::nullopt;
    if (!body) return tarvo::unexpected(malformed("the byte body is not base64"));
    call.args = std::move(*body);
  } else if (json::JsonValue* args = parsed->find("args")) {
    call.args = std::move(*args);
  } else {
    call.args = json::JsonValue::object({});
  }
  return call;
}

std::string reply_text(ReplyOutcome outcome) {
  std::string out;
  if (auto* value = std::get_if<ReplyValue>(&outcome)) {
    // Wrapped where it stands: a large result (a whole project) moves by the
    // wrapper's few bytes within its buffer instead of into a new one.
    out = std::move(value->json);
    out.insert(0, "{\"v\":");
    out += '}';
  } else {
    out += "{\"e\":";
    json::append_json_string(out, std::get<ReplyError>(outcome).message);
    out += '}';
  }
  // A path from the file system or a message around one may hold bytes
  // that are not UTF-8; the page would get an empty text in place of its
  // reply. Such bytes stand only inside strings, where U+FFFD keeps the
  // value whole.
  if (!core::is_valid_utf8(out)) out = core::utf8_lossy(out);
  return out;
}

std::string batch_json(std::span<const QueuedEvent> events) {
  std::size_t size = 2;
  for (const QueuedEvent& e : events) size += e.name.size() + e.payload.size() + 4;
  std::string out;
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const QueuedEvent& e : events) {
    if (!first) out += ',';
    first = false;
    json::append_json_string(out, e.name);
    out += ',';
    if (e.payload.empty()) {
      out += "null";
    } else if (core::is_valid_utf8(e.payload)) {
      out += e.payload;
    } else {
      // Only inside strings can such bytes stand in JSON text: replacing
      // them keeps the value whole.
      out += core::utf8_lossy(e.payload);
    }
  }
  out += ']';
  return out;
}

}  // namespace tarvo::shell
