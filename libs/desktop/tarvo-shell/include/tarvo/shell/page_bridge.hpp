#pragma once
// What travels between the page's `window.__QUELTA__` and the shell, as text:
// a call of the page, the reply to it, and one batch of events. Pure code
// over strings; the window carries the texts.
//
// A call is a JSON object {"cmd": name, "args": value} (a JSON argument) or
// {"cmd": name, "bytes": base64} (a raw byte body). A reply is {"v": value}
// or {"e": message}. A batch is one script that hands every event to the
// page's listeners, each payload embedded as a string literal that the page
// parses, so no payload text is ever evaluated as code.

#include <span>
#include <string>
#include <string_view>

#include "tarvo/core/result.hpp"
#include "tarvo/shell/events.hpp"
#include "tarvo/shell/invocation.hpp"

namespace tarvo::shell {

struct PageCall {
  std::string command;
  InvokeArgs args;
};

// "malformed page call: {}" when the text is not a call written by the
// page's bridge.
Result<PageCall, std::string> parse_page_call(std::string_view text);

// Strict base64 (standard alphabet, '=' padding); none for anything else.
std::optional<InvokeBody> decode_base64(std::string_view text);

// The reply text for the page's bridge.
std::string reply_text(const ReplyOutcome& outcome);

// Appends `s` as a JavaScript string literal in double quotes: the quote,
// the backslash, control characters, U+2028 and U+2029 escaped; bytes that
// are not UTF-8 become U+FFFD.
void append_js_string(std::string& out, std::string_view s);

// The one script that delivers a batch of events to the page.
std::string batch_script(std::span<const QueuedEvent> events);

}  // namespace tarvo::shell
