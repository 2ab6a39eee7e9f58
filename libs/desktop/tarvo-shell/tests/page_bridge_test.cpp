// The texts between the page's bridge and the shell: calls, replies and the
// text of one event batch.

#include "tarvo/shell/page_bridge.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

// Shows the four shapes a page call takes. JSON "args" are kept as a json::JsonValue. A missing
// "args" becomes an empty object. An explicit null stays null. A "bytes" string is base64-decoded
// into an InvokeBody instead. Both results sit in the same variant, read here with std::get.
TEST(PageCallTest, JsonArgumentsAndByteBodiesAreTakenApart) {
  auto call = parse_page_call(R"({"cmd":"start_device","args":{"deviceId":"dev-1"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "start_device");
  EXPECT_EQ(json::to_compact_json(std::get<json::JsonValue>(call->args)),
            R"({"deviceId":"dev-1"})");

  // Without "args" the call still parses, and the handler sees {} rather than null, so reading
  // optional arguments from it works as from any object.
  auto none = parse_page_call(R"({"cmd":"get_project"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_compact_json(std::get<json::JsonValue>(none->args)), "{}");

  // An explicit null is kept apart from a missing "args": it does not turn into {}.
  auto null_args = parse_page_call(R"({"cmd":"snapshot","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(std::get<json::JsonValue>(null_args->args).is_null());

  // "AAEC/w==" is eight base64 characters ending in two pads, so it decodes to four bytes: 0, 1, 2
  // and 255.
  auto bytes = parse_page_call(R"({"cmd":"write","bytes":"AAEC/w=="})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<InvokeBody>(bytes->args), (InvokeBody{0, 1, 2, 255}));
}

// Each text fails for its own reason: empty, a top-level array, no "cmd", a non-string "cmd",
// "bytes" that is not whole base64, "bytes" that is not a string, and an object cut off before its
// end. Every failure shares the same message prefix.
TEST(PageCallTest, AnythingElseIsMalformed) {
  for (std::string_view text :
       {"", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":"A"})",
        R"({"cmd":"x","bytes":7})", "{\"cmd\":\"x\""}) {
    auto call = parse_page_call(text);
    ASSERT_FALSE(call) << text;
    EXPECT_TRUE(call.error().starts_with("malformed page call: ")) << call.error();
  }
}

// Decoding is strict. The length must be a multiple of four, and at most two pads may appear, only
// at the very end. "Zg=" fails on length, "Z===" has three pads, "Zg==Zg==" pads in the middle,
// "Z=g=" pads before data, and '-' and spaces are refused.
TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::optional<InvokeBody> want;
  };
  const Case cases[] = {
      {"", InvokeBody{}},
      {"Zg==", InvokeBody{'f'}},
      {"Zm8=", InvokeBody{'f', 'o'}},
      {"Zm9v", InvokeBody{'f', 'o', 'o'}},
      {"Zm9vYg==", InvokeBody{'f', 'o', 'o', 'b'}},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      {"Zm9-", std::nullopt},
      {"Zm 9", std::nullopt},
  };
  // The result is compared as an optional, so std::nullopt in a case means the text must be
  // refused.
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
}

// A value's text goes in verbatim under "v", while a message is escaped as a JSON string under
// "e". Bytes that are not UTF-8 become U+FFFD (EF BF BD) one for one in both: the lone \xFF and
// the unfinished \xC3 give two replacements, and a valid sequence before \xFF stays.
TEST(ReplyTextTest, ValuesAndMessagesAreWrapped) {
  EXPECT_EQ(reply_text(ReplyValue{R"({"a":[1,2]})"}), R"({"v":{"a":[1,2]}})");
  EXPECT_EQ(reply_text(ReplyValue{"null"}), R"({"v":null})");
  EXPECT_EQ(reply_text(ReplyError{"Command x not found"}), R"({"e":"Command x not found"})");
  EXPECT_EQ(reply_text(ReplyError{"a \"q\"\n"}), R"({"e":"a \"q\"\n"})");
  // A chosen file whose name is not UTF-8, and a message that names it.
  EXPECT_EQ(reply_text(ReplyValue{"\"/t/a\xFF\xC3\""}), "{\"v\":\"/t/a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(reply_text(ReplyError{"failed to read /t/\xE7\xBD\x91\xFF"}),
            "{\"e\":\"failed to read /t/\xE7\xBD\x91\xEF\xBF\xBD\"}");
}

// A batch is one flat array that alternates name and payload in queue order. Payload text goes in
// unchanged, non-UTF-8 bytes in it become U+FFFD, and an empty payload is written as null, so the
// array stays valid JSON.
TEST(BatchJsonTest, OneArrayOfNamesAndPayloadsInOrder) {
  struct Case {
    std::string_view what;
    std::vector<QueuedEvent> events;
    std::string_view want;
  };
  const Case cases[] = {
      {"none", {}, "[]"},
      {"payloads go in as they are",
       {{"quelta:state", R"({"kind":"started","device_ids":["dev-1"]})"},
        {"quelta:frame", R"({"error":"a\"b","raw":[]})"},
        {"quelta:clients", "0"}},
       R"(["quelta:state",{"kind":"started","device_ids":["dev-1"]},"quelta:frame",{"error":"a\"b","raw":[]},"quelta:clients",0])"},
      {"text that is UTF-8 stays",
       {{"shell:drag-drop", "{\"paths\":[\"/t/\xE7\xBD\x91\xE5\x85\xB3\"]}"}},
       "[\"shell:drag-drop\",{\"paths\":[\"/t/\xE7\xBD\x91\xE5\x85\xB3\"]}]"},
      {"bytes that are not UTF-8 become U+FFFD",
       {{"shell:drag-drop", "{\"paths\":[\"/t/a\xFF\xC3\"]}"}},
       "[\"shell:drag-drop\",{\"paths\":[\"/t/a\xEF\xBF\xBD\xEF\xBF\xBD\"]}]"},
      {"an empty payload is null", {{"a", ""}, {"b", "1"}}, R"(["a",null,"b",1])"},
  };
  // Beyond the exact text, each output must parse back as an array with 2 × events elements, the
  // pairing the page's reader walks two at a time.
  for (const Case& c : cases) {
    const std::string text = batch_json(c.events);
    EXPECT_EQ(text, c.want) << c.what;
    // What the page parses: one element per name and per payload.
    auto parsed = json::parse_json_value(text);
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
    ASSERT_NE(parsed->as_array(), nullptr) << c.what;
    EXPECT_EQ(parsed->as_array()->size(), 2 * c.events.size()) << c.what;
  }
}

}  // namespace
}  // namespace tarvo::shell
