#pragma once
// One call of the page, as the shell hands it to the application: the command
// name, its arguments, and the one-shot path of its reply. Free of GTK, so the
// application's commands build and test without a display.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "tarvo/json/json.hpp"

namespace tarvo::shell {

// A raw byte body, sent by the page in place of JSON arguments.
using InvokeBody = std::vector<std::uint8_t>;
// As a rule a JSON object keyed by argument name.
using InvokeArgs = std::variant<json::JsonValue, InvokeBody>;

// A successful answer: the result written as compact JSON text.
struct ReplyValue {
  std::string json;
  bool operator==(const ReplyValue&) const = default;
};
// A failed answer: the message the page's promise is rejected with.
struct ReplyError {
  std::string message;
  bool operator==(const ReplyError&) const = default;
};
using ReplyOutcome = std::variant<ReplyValue, ReplyError>;

// The reply path of one call. Answered once, from any thread: the first answer
// goes to the sink, later ones are ignored. A reply that is dropped without an
// answer rejects the call with "command {} ended without a reply", so a page's
// promise never hangs on a lost reply.
class Reply {
 public:
  // Called exactly once with the outcome, on the thread that answers.
  using Sink = std::function<void(ReplyOutcome)>;

  // A reply whose answers go nowhere.
  Reply() = default;
  Reply(std::string command, Sink sink);
  Reply(Reply&& other) noexcept;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // The result as a JSON value.
  void resolve(const json::JsonValue& value);
  // The result already written as compact JSON text (by a record writer).
  void resolve_json(std::string compact_json);
  // null: the result of a command that has none.
  void resolve_null();
  void reject(std::string message);

  // True once answered (or for a reply that goes nowhere).
  bool answered() const noexcept { return !sink_; }

 private:
  void answer(ReplyOutcome outcome);

  std::string command_;
  Sink sink_;
};

// One call of the page.
struct Invocation {
  std::string command;
  InvokeArgs args;
  Reply reply;
};

// The application's one command handler. It answers true when it knows the
// name and has taken the invocation (moving it out; the reply is then its
// own to answer). It answers false for a name it does not know and leaves the
// invocation untouched; the shell then rejects the call with
// "Command {} not found". Called on the main thread.
using CommandHandler = std::function<bool(Invocation&&)>;

}  // namespace tarvo::shell
