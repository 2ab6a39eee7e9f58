#include "tarvo/shell/page_bridge.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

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

// Length of the UTF-8 sequence starting at s[i], 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  std::size_t len;
  std::uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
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
  } else if (const json::JsonValue* args = parsed->find("args")) {
    call.args = *args;
  } else {
    call.args = json::JsonValue::object({});
  }
  return call;
}

std::string reply_text(const ReplyOutcome& outcome) {
  std::string out;
  if (const auto* value = std::get_if<ReplyValue>(&outcome)) {
    out.reserve(value->json.size() + 6);
    out += "{\"v\":";
    out += value->json;
    out += '}';
  } else {
    out += "{\"e\":";
    json::append_json_string(out, std::get<ReplyError>(outcome).message);
    out += '}';
  }
  return out;
}

namespace {

// Printable ASCII other than the quote and the backslash stands for itself.
constexpr bool is_plain_js_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
}

}  // namespace

void append_js_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Payloads are mostly digits, commas and names: those runs are copied whole
    // (the page's thread escapes tens of megabytes a second under load).
    std::size_t plain_end = i;
    while (plain_end < s.size() && is_plain_js_char(s[plain_end])) ++plain_end;
    if (plain_end != i) {
      out.append(s.data() + i, plain_end - i);
      i = plain_end;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || cp == 0x7F || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      out += kHex[(cp >> 12) & 0xF];
      out += kHex[(cp >> 8) & 0xF];
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string batch_script(std::span<const QueuedEvent> events) {
  std::size_t size = 64;
  for (const QueuedEvent& e : events) size += e.name.size() + e.payload.size() + 8;
  std::string out;
  out.reserve(size);
  out += "window.__QUELTA__.__deliver([";
  bool first = true;
  for (const QueuedEvent& e : events) {
    if (!first) out += ',';
    first = false;
    append_js_string(out, e.name);
    out += ',';
    append_js_string(out, e.payload);
  }
  out += "]);";
  return out;
}

}  // namespace tarvo::shell
