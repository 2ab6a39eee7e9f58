// Reading and replacing the project: every refusal as text in and reply
// out, and a replacement while devices run or start.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"

namespace quelta::app::testing {
namespace {

class ProjectCommandsTest : public AppFixture {
 protected:
  std::string set_text(std::string text) {
    return call("set_project", object_args({{"json", JsonValue(std::move(text))}}));
  }
};

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(ProjectCommandsTest, RightAfterStartUpTheDemoTextIsAnsweredByteForByte) {
  const std::string demo = call("get_project");
  EXPECT_EQ(demo, "ok:" + json_string(pretty(tarvo::quelta::demo_project())));
  // The device name goes out as raw UTF-8.
  EXPECT_NE(demo.find("Modbus \xE7\xBD\x91\xE5\x85\xB3"), std::string::npos);
  EXPECT_EQ(demo.find("\\u"), std::string::npos);
}

TEST_F(ProjectCommandsTest, EveryRefusalIsAnsweredWithItsTextAndChangesNothing) {
  struct Case {
    std::string text;
    std::string reply;
  };
  const Case cases[] = {
      {"", "error:EOF while parsing a value at line 1 column 0"},
      {"{\"format_version\": 2,\n \"name\": }", "error:expected value at line 2 column 10"},
      {R"({"format_version": 2, "name": "n"} x)", "error:trailing characters at line 1 column 36"},
      {nested_arrays(128), "error:recursion limit exceeded at line 1 column 128"},
      // 127 levels parse; the first element then is no u32.
      {nested_arrays(127), "error:invalid type: sequence, expected u32"},
      // The gate: only the integer 1 in the object form, before anything else is read.
      {R"({"format_version": 1})",
       "error:invalid project: project format version 1 is too old; please re-create it "
       "(current format version is 2)"},
      {R"({"name": 5, "format_version": 1, "devices": null})",
       "error:invalid project: project format version 1 is too old; please re-create it "
       "(current format version is 2)"},
      {R"([1, "n"])", "error:invalid project: unsupported format version 1"},
      {R"({"format_version": 1.0, "name": "n"})",
       "error:invalid type: floating point `1.0`, expected u32"},
      {R"({"format_version": "1", "name": "n"})", "error:invalid type: string \"1\", expected u32"},
      {R"({"format_version": 3, "name": "n"})",
       "error:invalid project: unsupported format version 3"},
      // Present values are read before the missing fields are named.
      {R"({"name": 5})", "error:invalid type: integer `5`, expected a string"},
      {R"({"name": "n"})", "error:missing field `format_version`"},
      {R"({"format_version": 2})", "error:missing field `name`"},
      {R"({"format_version": 4294967296, "name": "n"})",
       "error:invalid value: integer `4294967296`, expected u32"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": -1})",
       "error:invalid value: integer `-1`, expected u64"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": null})",
       "error:invalid type: null, expected u64"},
      {R"({"format_version": 2, "name": "n", "tick_interval_ms": 0})",
       "error:invalid project: tick interval must be non-zero"},
      {R"({"format_version": 2, "name": " "})",
       "error:invalid project: project name must not be empty"},
      {R"({"format_version": 2, "name": "n", "devices": {}})",
       "error:invalid type: map, expected a sequence"},
      {R"([2, "n", 100, [], 5])", "error:invalid length 5, expected fewer elements in array"},
      {"[2]", "error:invalid length 1, expected struct QueltaProject with 4 elements"},
      {"null", "error:invalid type: null, expected struct QueltaProject"},
  };
  const std::string before = call("get_project");
  for (const Case& c : cases) {
    EXPECT_EQ(set_text(c.text), c.reply) << c.text.substr(0, 60);
  }
  EXPECT_EQ(call("get_project"), before);
}

TEST_F(ProjectCommandsTest, TheAnswerIsTheNormalisedTextAndGetProjectAgreesWithIt) {
  struct Case {
    std::string text;
    std::string project;  // the text answered
  };
  const Case cases[] = {
      // Defaults written out, white space after the value allowed.
      {"{\"format_version\": 2, \"name\": \"n\"}\r\n\t ",
       "{\n  \"format_version\": 2,\n  \"name\": \"n\",\n  \"tick_interval_ms\": 100,\n  "
       "\"devices\": []\n}"},
      // The later of two names wins; keys the project does not have are gone.
      {R"({"name": "a", "format_version": 2, "name": "b", "extra": {"x": [1]}, "tick_interval_ms": 7})",
       "{\n  \"format_version\": 2,\n  \"name\": \"b\",\n  \"tick_interval_ms\": 7,\n  "
       "\"devices\": []\n}"},
      {R"([2, "arr", 9])",
       "{\n  \"format_version\": 2,\n  \"name\": \"arr\",\n  \"tick_interval_ms\": 9,\n  "
       "\"devices\": []\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_text(c.text), "ok:" + json_string(c.project));
    EXPECT_EQ(call("get_project"), "ok:" + json_string(c.project));
  }
  // The demo's own text comes back unchanged.
  const std::string demo = pretty(tarvo::quelta::demo_project());
  EXPECT_EQ(set_text(demo), "ok:" + json_string(demo));
  EXPECT_EQ(call("get_project"), "ok:" + json_string(demo));
}

TEST_F(ProjectCommandsTest, ARefusedProjectLeavesRunningDevicesRunning) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("a", port)})).substr(0, 3), "ok:");
  const std::string text = call("get_project");
  ASSERT_EQ(start_device("a"), "ok:null");
  // Refused by the check, and by the device reader.
  EXPECT_EQ(set_text(R"({"format_version": 2, "name": "n", "tick_interval_ms": 0})").substr(0, 6),
            "error:");
  EXPECT_EQ(
      set_text(R"({"format_version": 2, "name": "n", "devices": [{"id": "x"}]})").substr(0, 6),
      "error:");
  EXPECT_EQ(running_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(forwarded_count(), 4u);
  EXPECT_FALSE(port_is_free(port));
  EXPECT_EQ(call("get_project"), text);
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"a", true, 0}}));
}

// The answer comes once every device stopped, and by then the page has the
// "stopped" events of all of them.
TEST_F(ProjectCommandsTest, AReplacementStopsEveryDeviceAndThePageSeesItBeforeTheAnswer) {
  const std::uint16_t pa = free_port(), pb = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("a", pa), tcp_device("b", pb)})).substr(0, 3),
            "ok:");
  ASSERT_EQ(call("start"), "ok:null");
  ASSERT_EQ(forwarded_count(), 8u);
  QueltaProject next = project_of({tcp_device("c", free_port())});
  next.name = "Next";
  const std::string answer = set_project(next);
  ASSERT_EQ(answer, "ok:" + json_string(pretty(next)));

  auto states = payloads("quelta:state");
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states,
            (std::vector<std::string>{started("a"), started("b"), stopped("a"), stopped("b")}));
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(forwarded_count(), 0u);
  EXPECT_TRUE(port_is_free(pa));
  EXPECT_TRUE(port_is_free(pb));
  EXPECT_EQ(call("get_project"), answer);
  EXPECT_EQ(call("snapshot"), snapshot_reply("Next", {{"c", false, 0}}));
}

// A start under way and a replacement: whichever goes first, no device of
// the old project is left running, and nothing holds its port.
TEST_F(ProjectCommandsTest, AReplacementRacingAStartLeavesNoDeviceOfTheOldProjectRunning) {
  const std::string empty = pretty(project_of({}));
  for (int round = 0; round < 20; ++round) {
    const std::uint16_t port = free_port();
    ASSERT_EQ(set_project(project_of({tcp_device("old", port)})).substr(0, 3), "ok:");
    auto start = start_call("start_device", object_args({{"deviceId", JsonValue("old")}}));
    auto replace = start_call("set_project", object_args({{"json", JsonValue(empty)}}));
    ASSERT_TRUE(start && replace);
    const std::string started_reply = wait(*start);
    EXPECT_TRUE(started_reply == "ok:null" || started_reply == "error:unknown device 'old'")
        << started_reply;
    EXPECT_EQ(wait(*replace), "ok:" + json_string(empty));
    EXPECT_TRUE(running_ids().empty()) << "round " << round;
    EXPECT_TRUE(port_is_free(port)) << "round " << round;
  }
}

class SlowPageTest : public AppFixture {
 protected:
  SlowPageTest() : AppFixture(1) {}
};

// The page takes one event at a time, now and then: the "stopped" records of
// a replacement still reach it, before the answer and not after.
TEST_F(SlowPageTest, AReplacementLetsTheForwardersDeliverTheStoppedEventsFirst) {
  const std::uint16_t pa = free_port(), pb = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("a", pa), tcp_device("b", pb)})).substr(0, 3),
            "ok:");
  ASSERT_EQ(call("start"), "ok:null");
  ASSERT_TRUE(received("quelta:state", 2));

  std::mutex mutex;
  std::vector<std::string> states;  // under mutex
  std::atomic<bool> answered{false};
  std::thread page([&] {
    while (!answered) {
      std::this_thread::sleep_for(30ms);
      for (auto& e : queue_->take_all()) {
        std::lock_guard lock(mutex);
        if (e.name == "quelta:state") states.push_back(e.payload);
      }
    }
  });
  EXPECT_EQ(set_project(project_of({})).substr(0, 3), "ok:");
  // Whatever the page has not taken yet was queued before the answer.
  for (auto& e : queue_->take_all()) {
    std::lock_guard lock(mutex);
    if (e.name == "quelta:state") states.push_back(e.payload);
  }
  answered = true;
  page.join();
  std::sort(states.begin(), states.end());
  EXPECT_EQ(states, (std::vector<std::string>{stopped("a"), stopped("b")}));
}

class StuckPageTest : public AppFixture {
 protected:
  StuckPageTest() : AppFixture(1) {}
};

// The page takes no events: the forwarders cannot deliver the "stopped"
// records, and the replacement still answers, after its bounded wait, with
// every receiver dropped.
TEST_F(StuckPageTest, AReplacementDoesNotWaitForAPageThatTakesNothing) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("a", port)})).substr(0, 3), "ok:");
  ASSERT_EQ(start_device("a"), "ok:null");
  ASSERT_TRUE(eventually([&] { return queue_->size() == 1; }));
  Connection client(port);  // a client count the forwarder cannot deliver either
  ASSERT_TRUE(client.connected());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(set_project(project_of({})).substr(0, 3), "ok:");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(forwarded_count(), 0u);
  EXPECT_TRUE(port_is_free(port));
  // The one event that found room (the start or the first tick's data) is
  // all the page ever gets: what the forwarders took from the dropped
  // receivers is not queued once there is room again.
  EXPECT_EQ(events().size(), 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace quelta::app::testing
