/*
 * Reply hands one command's outcome to its sink callback at most once. Every resolve or reject
 * goes through answer, which takes the sink out before calling it, so later answers find none. A
 * move hands the sink over and leaves the source empty. A reply destroyed or overwritten while it
 * still holds a sink rejects with an "ended without a reply" error.
 */
#include "tarvo/shell/invocation.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvo::shell {

Reply::Reply(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // A reply replaced before it was answered is dropped like any other.
    if (sink_) answer(ReplyError{fmt::format("command {} ended without a reply", command_)});
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) answer(ReplyError{fmt::format("command {} ended without a reply", command_)});
}

void Reply::resolve(const json::JsonValue& value) {
  answer(ReplyValue{json::to_compact_json(value)});
}

void Reply::resolve_json(std::string compact_json) { answer(ReplyValue{std::move(compact_json)}); }

void Reply::resolve_null() { answer(ReplyValue{"null"}); }

void Reply::reject(std::string message) { answer(ReplyError{std::move(message)}); }

void Reply::answer(ReplyOutcome outcome) {
  // Emptying sink_ before the call means a second answer finds no sink, even one made from inside
  // the sink itself.
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(outcome));
}

}  // namespace tarvo::shell
