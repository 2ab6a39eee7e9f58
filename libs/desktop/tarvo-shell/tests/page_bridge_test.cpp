// The texts between the page's bridge and the shell: calls, replies and the
// script of one event batch.

#include "tarvo/shell/page_bridge.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

TEST(PageCallTest, JsonArgumentsAndByteBodiesAreTakenApart) {
  auto call = parse_page_call(R"({"cmd":"start_device","args":{"deviceId":"dev-1"}})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "start_device");
  EXPECT_EQ(json::to_compact_json(std::get<json::JsonValue>(call->args)),
            R"({"deviceId":"dev-1"})");

  auto none = parse_page_call(R"({"cmd":"get_project"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::to_compact_json(std::get<json::JsonValue>(none->args)), "{}");

  auto null_args = parse_page_call(R"({"cmd":"snapshot","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(std::get<json::JsonValue>(null_args->args).is_null());

  auto bytes = parse_page_call(R"({"cmd":"write","bytes":"AAEC/w=="})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<InvokeBody>(bytes->args), (InvokeBody{0, 1, 2, 255}));
}

TEST(PageCallTest, AnythingElseIsMalformed) {
  for (std::string_view text :
       {"", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":"A"})",
        R"({"cmd":"x","bytes":7})", "{\"cmd\":\"x\""}) {
    auto call = parse_page_call(text);
    ASSERT_FALSE(call) << text;
    EXPECT_TRUE(call.error().starts_with("malformed page call: ")) << call.error();
  }
}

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
  for (const Case& c : cases) EXPECT_EQ(decode_base64(c.text), c.want) << c.text;
}

TEST(ReplyTextTest, ValuesAndMessagesAreWrapped) {
  EXPECT_EQ(reply_text(ReplyValue{R"({"a":[1,2]})"}), R"({"v":{"a":[1,2]}})");
  EXPECT_EQ(reply_text(ReplyValue{"null"}), R"({"v":null})");
  EXPECT_EQ(reply_text(ReplyError{"Command x not found"}), R"({"e":"Command x not found"})");
  EXPECT_EQ(reply_text(ReplyError{"a \"q\"\n"}), R"({"e":"a \"q\"\n"})");
}

TEST(JsStringTest, NothingCanLeaveTheLiteral) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"x(");alert(1);(")x", R"x("\");alert(1);(\"")x"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\x01\x7f", R"("line\u000abreak\u000d\u0001\u007f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"Modbus 网关", "\"Modbus 网关\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is no UTF-8
      {"</script>", R"("</script>")"},
      {"{\"raw\":[1,255]}\xC3\xA9\t\"", "\"{\\\"raw\\\":[1,255]}\xC3\xA9\\u0009\\\"\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_js_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(BatchScriptTest, OneCallCarriesTheWholeBatchInOrder) {
  std::vector<QueuedEvent> events{
      {"quelta:state", R"({"kind":"started","device_ids":["dev-1"]})"},
      {"quelta:frame", R"({"error":"a\"b"})"},
  };
  EXPECT_EQ(
      batch_script(events),
      R"(window.__QUELTA__.__deliver(["quelta:state","{\"kind\":\"started\",\"device_ids\":[\"dev-1\"]}","quelta:frame","{\"error\":\"a\\\"b\"}"]);)");
  EXPECT_EQ(batch_script({}), "window.__QUELTA__.__deliver([]);");
}

}  // namespace
}  // namespace tarvo::shell
