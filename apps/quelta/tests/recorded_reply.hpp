#pragma once
// Test support: invocations of a command whose answer is kept for the test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tarvo/json/json.hpp"
#include "tarvo/shell/invocation.hpp"

namespace quelta::app::testing {

// The arguments of a call, written as JSON text.
inline tarvo::shell::InvokeArgs json_args(std::string_view text) {
  auto v = tarvo::json::parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? tarvo::shell::InvokeArgs(std::move(*v)) : tarvo::shell::InvokeArgs{};
}

// One call and its answer. The reply may be answered on any thread; read
// the answer only after the command has ended (block_on orders the two).
class Call {
 public:
  Call(std::string command, tarvo::shell::InvokeArgs args)
      : answer_(std::make_shared<std::optional<tarvo::shell::ReplyOutcome>>()) {
    auto answer = answer_;
    invocation_ = tarvo::shell::Invocation{
        command, std::move(args),
        tarvo::shell::Reply(command,
                            [answer](tarvo::shell::ReplyOutcome o) { *answer = std::move(o); })};
  }
  Call(std::string command, std::string_view args_json)
      : Call(std::move(command), json_args(args_json)) {}

  // To hand to the command (once).
  tarvo::shell::Invocation take() { return std::move(invocation_); }

  // "ok: {compact JSON}", "err: {message}", or "no answer".
  std::string answer() const {
    if (!answer_->has_value()) return "no answer";
    if (const auto* v = std::get_if<tarvo::shell::ReplyValue>(&**answer_)) return "ok: " + v->json;
    return "err: " + std::get<tarvo::shell::ReplyError>(**answer_).message;
  }

 private:
  std::shared_ptr<std::optional<tarvo::shell::ReplyOutcome>> answer_;
  tarvo::shell::Invocation invocation_;
};

}  // namespace quelta::app::testing
