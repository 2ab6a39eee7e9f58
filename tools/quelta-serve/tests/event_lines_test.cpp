/*
 * Checks that line() renders each event as one compact JSON object with "event" naming its kind
 * and "payload" holding its fields. Each result is compared as an exact string, so spacing,
 * escaping and key order all count.
 */
#include "event_lines.hpp"

#include <gtest/gtest.h>

namespace quelta_serve {
namespace {

using namespace tarvo::quelta;

TEST(EventLines, EachRecordIsOneCompactLineWithItsKeysInFieldOrder) {
  // The raw bytes 0x83 and 0x02 must come out as the decimal array [131,2].
  FrameEvent decoded{
      "dev-1", FrameDirection::Send, {0x83, 0x02}, FrameEvent::Decoded{17, 65535, 3, true}};
  // An undecodable frame with no bytes still emits every numeric field, as zeros and false, plus
  // an error text whose quotes are escaped.
  FrameEvent rejected{
      "dev-2", FrameDirection::Recv, {}, FrameEvent::Undecodable{"bad \"MBAP\" header"}};
  struct Case {
    std::string line;
    std::string expected;
  };
  // Edge values covered here: empty id lists, a zero client count and 4294967295, the largest
  // unsigned 32-bit value.
  const Case cases[] = {
      {line(StateEvent{StateKind::Started, {"dev-1", "dev-2"}}),
       R"({"event":"quelta:state","payload":{"kind":"started","device_ids":["dev-1","dev-2"]}})"},
      {line(StateEvent{StateKind::Stopped, {}}),
       R"({"event":"quelta:state","payload":{"kind":"stopped","device_ids":[]}})"},
      // A device that stopped by itself: "error" after the two keys.
      {line(StateEvent{StateKind::Stopped, {"line"}, "I/O error: \"gone\""}),
       R"({"event":"quelta:state","payload":{"kind":"stopped","device_ids":["line"],)"
       R"("error":"I/O error: \"gone\""}})"},
      // Without an error text the payload has eight keys, "kind" last.
      {line(decoded),
       R"({"event":"quelta:frame","payload":{"device_id":"dev-1","direction":"send","unit_id":17,)"
       R"("transaction_id":65535,"function":3,"is_exception":true,"raw":[131,2],"kind":"decoded"}})"},
      {line(rejected),
       R"({"event":"quelta:frame","payload":{"device_id":"dev-2","direction":"recv","unit_id":0,)"
       R"("transaction_id":0,"function":0,"is_exception":false,"raw":[],"kind":"undecodable",)"
       R"("error":"bad \"MBAP\" header"}})"},
      {line(DataEvent{"dev-1", {0}}),
       R"({"event":"quelta:data","payload":{"device_id":"dev-1","unit_ids":[0]}})"},
      {line(DataEvent{"dev-1", {}}),
       R"({"event":"quelta:data","payload":{"device_id":"dev-1","unit_ids":[]}})"},
      {line(ClientsEvent{"dev-1", 0}),
       R"({"event":"quelta:clients","payload":{"device_id":"dev-1","clients":0}})"},
      {line(ClientsEvent{"dev-1", 4294967295u}),
       R"({"event":"quelta:clients","payload":{"device_id":"dev-1","clients":4294967295}})"},
  };
  // EXPECT_EQ keeps going after a mismatch, so every failing case is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

}  // namespace
}  // namespace quelta_serve
