#pragma once
// What travels between the page's `window.__QUELTA__` and the shell, as text:
// a call of the page, the reply to it, and one batch of events. Pure code
// over strings; the window carries the texts.
//
// A call is a JSON object {"cmd": name, "args": value} (a JSON argument) or
// {"cmd": name, "bytes": base64} (a raw byte body). A reply is {"v": value}
// or {"e": message}. A batch is one JSON array that the page parses once
// and hands event by event to its listeners; it travels as data, never as
// code.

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

// The reply text for the page's bridge; always UTF-8 (bytes that are not
// become U+FFFD, as in a batch).
std::string reply_text(ReplyOutcome outcome);

// The JSON text of a batch: [name, payload, name, payload, ...] in the
// order queued. Each payload is compact JSON text of one value, as the
// shell's emitters write it, and goes in as it is; bytes that are not UTF-8
// become U+FFFD and an empty payload becomes null, so the batch is always
// valid UTF-8 with one element per name and payload.
std::string batch_json(std::span<const QueuedEvent> events);

}  // namespace tarvo::shell
