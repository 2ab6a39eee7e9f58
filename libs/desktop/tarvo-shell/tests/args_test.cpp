// The argument lookup every command uses, and the one-shot reply.

#include "tarvo/shell/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarvo/json/json.hpp"

namespace tarvo::shell {
namespace {

// Builds an Invocation's JSON arguments from text and fails the test if the text is not valid
// JSON.
InvokeArgs json_args(std::string_view text) {
  auto v = json::parse_json_value(text);
  EXPECT_TRUE(v) << text;
  return *v;
}

// Flattens a result into "ok: …" or "err: …" text so each case compares a single string.
std::string outcome_of(const Result<std::string, std::string>& r) {
  return r ? "ok: " + *r : "err: " + r.error();
}

TEST(ArgsTest, StringArgumentsAreLookedUpExactlyAndWrapped) {
  struct Case {
    std::string_view args;
    std::string_view want;
  };
  // A duplicate key keeps its last value. A key that differs only in case, a null body and an
  // array body all count as missing, and a wrong type is named in the error.
  const Case cases[] = {
      {R"({"deviceId":"dev-1"})", "ok: dev-1"},
      {R"({"deviceId":"a","deviceId":"b"})", "ok: b"},
      {R"({"deviceid":"dev-1"})",
       "err: invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      {"null",
       "err: invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      {R"([{"deviceId":"x"}])",
       "err: invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      {R"({"deviceId":5})",
       "err: invalid args `deviceId` for command `start_device`: invalid type: integer `5`, "
       "expected a string"},
      {R"({"deviceId":null})",
       "err: invalid args `deviceId` for command `start_device`: invalid type: null, expected a "
       "string"},
  };
  for (const Case& c : cases) {
    Invocation inv{"start_device", json_args(c.args), {}};
    EXPECT_EQ(outcome_of(take_string_arg(inv, "deviceId")), c.want) << c.args;
    // Moved out, the same answers; a moved text is gone from the arguments.
    EXPECT_EQ(outcome_of(move_string_arg(inv, "deviceId")), c.want) << c.args;
    // The key stays present after the move: a second take succeeds with an empty string rather
    // than failing as missing.
    if (c.want.starts_with("ok: ")) {
      EXPECT_EQ(outcome_of(take_string_arg(inv, "deviceId")), "ok: ") << c.args;
    }
  }
}

TEST(ArgsTest, ABytesPayloadHasNoValues) {
  // A byte body has no keys, so both lookups name the bytes payload instead of reporting a missing
  // key.
  Invocation inv{"write_text_file", InvokeBody{1, 2, 3}, {}};
  const std::string want =
      "err: invalid args `path` for command `write_text_file`: command write_text_file "
      "expected a value for key path but the IPC call used a bytes payload";
  EXPECT_EQ(outcome_of(take_string_arg(inv, "path")), want);
  EXPECT_EQ(outcome_of(move_string_arg(inv, "path")), want);
}

TEST(ReplyTest, AnswersOnceAndADroppedReplyRejects) {
  std::vector<ReplyOutcome> got;
  auto sink = [&got](ReplyOutcome o) { got.push_back(std::move(o)); };
  {
    // resolve answers; the later reject finds no sink and is dropped, yet answered() still holds.
    Reply r("get_project", sink);
    r.resolve(json::JsonValue("text"));
    r.reject("too late");
    EXPECT_TRUE(r.answered());
  }
  { Reply r("start", sink); }
  {
    // The moved-from reply sends nothing when it goes; the stop command gets only the resolve made
    // through moved.
    Reply r("stop", sink);
    Reply moved = std::move(r);
    moved.resolve_null();
  }
  // One outcome per reply: the late reject and the moved-from reply add none, and the unanswered
  // start reply adds its rejection.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], ReplyOutcome(ReplyValue{"\"text\""}));
  EXPECT_EQ(got[1], ReplyOutcome(ReplyError{"command start ended without a reply"}));
  EXPECT_EQ(got[2], ReplyOutcome(ReplyValue{"null"}));
}

}  // namespace
}  // namespace tarvo::shell
