// The command table and the argument lookup, through the handler the shell
// installs, without a window.

#include "quelta/app/dispatcher.hpp"

#include <string>
#include <variant>
#include <vector>

#include "app_test_support.hpp"

namespace quelta::app::testing {
namespace {

using tarvo::shell::InvokeArgs;
using tarvo::shell::InvokeBody;

// Adds nothing to AppFixture; each test drives the app only through the fixture's helpers, such as
// call, start_call, running_ids, events and forwarded_count.
class DispatcherTest : public AppFixture {};

TEST_F(DispatcherTest, TheTableHoldsTheTwelveCommandsAndOnlyTheListingRunsInsideTheCall) {
  std::vector<std::string> names;
  // Binding each row by const reference takes its address in the table itself, so the pointer
  // check below holds only if find_command returns that same table entry rather than a copy.
  for (const CommandRow& row : command_table()) {
    names.emplace_back(row.name);
    // list_serial_ports is the one CallCommand. Every other row must hold a TaskCommand, so the
    // two checks together fix which variant alternative each row holds.
    const bool inside = row.name == "list_serial_ports";
    EXPECT_EQ(std::holds_alternative<TaskCommand>(row.command), !inside) << row.name;
    EXPECT_EQ(std::holds_alternative<CallCommand>(row.command), inside) << row.name;
    EXPECT_EQ(find_command(row.name), &row);
  }
  // Comparing the whole vector fixes both the count of twelve and the order of the rows.
  EXPECT_EQ(names,
            (std::vector<std::string>{"get_project", "set_project", "start", "stop", "start_device",
                                      "stop_device", "snapshot", "read_device", "write_device",
                                      "read_text_file", "write_text_file", "list_serial_ports"}));
}

TEST_F(DispatcherTest, OnlyTheWholeNameByteForByteIsKnown) {
  // Each name is a near miss of a real one: a shortened or lengthened name, a different case, a
  // surrounding space or newline, empty, a hyphen or camelCase form. std::string("stop\0", 5)
  // keeps the NUL as a fifth byte; the plain literal would end at it and give the known "stop".
  const std::string refused[] = {"list_serial_port",
                                 "list_serial_portss",
                                 "Start",
                                 "stop ",
                                 " stop",
                                 "",
                                 "START",
                                 "get_projec",
                                 "get_projectt",
                                 "snapshot\n",
                                 std::string("stop\0", 5),
                                 "start-device",
                                 "startDevice",
                                 "readDevice",
                                 "read_text",
                                 "list_serial"};
  for (const std::string& name : refused) {
    // Both the direct lookup and the full call path must refuse the name. The error reply repeats
    // the name exactly as it was sent.
    EXPECT_EQ(find_command(name), nullptr) << name;
    // The handler leaves the invocation untouched (checked in start_call).
    EXPECT_EQ(call(name), fmt::format("error:Command {} not found", name));
  }
  // After all the refused calls, no device is running and no event was queued.
  EXPECT_TRUE(running_ids().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(DispatcherTest, AnArgumentThatCannotBeTakenIsRefusedBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    InvokeArgs args;
    std::string reply;
  };
  // Each case breaks one argument rule: the key is missing, its case differs, the arguments are no
  // object (an array or null), the value has the wrong type, or the payload is bytes. Every reply
  // names the key and the command before the detail.
  const Case cases[] = {
      {"start_device", JsonValue::object({}),
       "error:invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      // Keys are compared exactly.
      {"start_device", object_args({{"deviceid", JsonValue("dev-1")}}),
       "error:invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      // Arguments that are no object have no keys.
      {"start_device", JsonValue(tarvo::json::JsonArray{JsonValue("dev-1")}),
       "error:invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      {"start_device", JsonValue(),
       "error:invalid args `deviceId` for command `start_device`: command start_device missing "
       "required key deviceId"},
      {"start_device", object_args({{"deviceId", JsonValue(5)}}),
       "error:invalid args `deviceId` for command `start_device`: invalid type: integer `5`, "
       "expected a string"},
      {"stop_device", object_args({{"deviceId", JsonValue()}}),
       "error:invalid args `deviceId` for command `stop_device`: invalid type: null, expected a "
       "string"},
      {"stop_device", InvokeBody{'{', '}'},
       "error:invalid args `deviceId` for command `stop_device`: command stop_device expected a "
       "value for key deviceId but the IPC call used a bytes payload"},
      {"set_project", JsonValue::object({}),
       "error:invalid args `json` for command `set_project`: command set_project missing "
       "required key json"},
      {"set_project", object_args({{"json", JsonValue::object({})}}),
       "error:invalid args `json` for command `set_project`: invalid type: map, expected a "
       "string"},
      {"set_project", InvokeBody{},
       "error:invalid args `json` for command `set_project`: command set_project expected a "
       "value for key json but the IPC call used a bytes payload"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.reply) << c.command;
  }
  // Nothing ran: no device started, the project is the demo still.
  EXPECT_TRUE(running_ids().empty());
  // A count of zero means no runtime's receivers ever reached the forwarders.
  EXPECT_EQ(forwarded_count(), 0u);
  EXPECT_TRUE(events().empty());
  // get_project still returns the demo project, pretty-printed and quoted as a JSON string, so no
  // set_project case took effect.
  EXPECT_EQ(call("get_project"), "ok:" + json_string(pretty(tarvo::quelta::demo_project())));
}

TEST_F(DispatcherTest, ExtraKeysAndAStateKeyAreIgnored) {
  // The command ran with the id given, not with anything from "state".
  EXPECT_EQ(call("start_device", object_args({{"deviceId", JsonValue("nope")},
                                              {"state", JsonValue("dev-1")},
                                              {"extra", JsonValue(1)}})),
            "error:unknown device 'nope'");
  // Stopping an id that is not running still replies ok:null. The null "state" value does not
  // change that.
  EXPECT_EQ(
      call("stop_device", object_args({{"deviceId", JsonValue("nope")}, {"state", JsonValue()}})),
      "ok:null");
  // A minimal project with only format_version 2 and a name is accepted. The reply is its pretty
  // form with tick_interval_ms 100 and an empty devices list filled in, and the boolean "state"
  // plays no part.
  EXPECT_EQ(
      call("set_project", object_args({{"json", JsonValue(R"({"format_version":2,"name":"n"})")},
                                       {"state", JsonValue(false)}})),
      "ok:" +
          json_string("{\n  \"format_version\": 2,\n  \"name\": \"n\",\n  \"tick_interval_ms\": "
                      "100,\n  \"devices\": []\n}"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsAcceptAnything) {
  // With an empty project, start and stop touch no device, so their replies and the snapshot stay
  // the same across all argument kinds.
  ASSERT_EQ(set_project(project_of({})).substr(0, 3), "ok:");
  const std::string project = call("get_project");
  const std::string snapshot = snapshot_reply("Test", {});
  // Whatever this machine has: the same answer whatever the arguments.
  const std::string ports = call("list_serial_ports");
  // One argument value of each kind: null, an empty object, an object with unrelated keys, an
  // array, a string, a number and a bytes payload.
  const InvokeArgs anything[] = {
      JsonValue(),
      JsonValue::object({}),
      object_args({{"state", JsonValue(1)}, {"deviceId", JsonValue("x")}}),
      JsonValue(tarvo::json::JsonArray{JsonValue(1)}),
      JsonValue("text"),
      JsonValue(7),
      InvokeBody{1, 2, 3},
  };
  for (const InvokeArgs& args : anything) {
    EXPECT_EQ(call("get_project", args), project);
    EXPECT_EQ(call("start", args), "ok:null");
    EXPECT_EQ(call("stop", args), "ok:null");
    EXPECT_EQ(call("snapshot", args), snapshot);
    EXPECT_EQ(call("list_serial_ports", args), ports);
  }
}

// The data and file commands reach their code through the table; their own
// checks come after the shell's argument lookup.
TEST_F(DispatcherTest, TheDataAndFileCommandsAnswerThroughTheHandler) {
  // read_device takes a single "command" key holding an object. The "not running" reply comes from
  // the command's own check, which shows the shell's lookup passed.
  const JsonValue read = object_args(
      {{"command", *tarvo::json::parse_json_value(R"({"deviceId":"dev-1","unitId":1,)"
                                                  R"("area":"coils","address":0,"quantity":1})")}});
  EXPECT_EQ(call("read_device", read), "error:device 'dev-1' is not running");
  // An empty object fails the shell's lookup of "command" before write_device runs.
  EXPECT_EQ(call("write_device", JsonValue::object({})),
            "error:invalid args `command` for command `write_device`: command write_device missing "
            "required key command");
  EXPECT_EQ(call("read_text_file", object_args({{"path", JsonValue(7)}})),
            "error:invalid args `path` for command `read_text_file`: invalid type: integer `7`, "
            "expected a string");
  // The path key is present, so the refusal names the next required key, content.
  EXPECT_EQ(call("write_text_file", object_args({{"path", JsonValue("x")}})),
            "error:invalid args `content` for command `write_text_file`: command write_text_file "
            "missing required key content");
}

// The handler starts a task and returns: a command that waits does not hold
// up the next call.
TEST_F(DispatcherTest, ACallIsServedWhileAnEarlierOneStillWaits) {
  // Holding runtimes_lock blocks stop inside its task. get_project still answers, which shows the
  // handler returned without waiting for stop.
  auto held = tarvo::async::block_on(rt_, state_->runtimes_lock.lock());
  auto stop = start_call("stop", JsonValue());
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(call("get_project").substr(0, 3), "ok:");
  // After 200 ms stop is still pending, so it is waiting on the lock rather than having failed.
  EXPECT_EQ(stop->wait_for(200ms), std::future_status::timeout);
  // Releasing the lock lets the stop that was waiting finish with ok:null.
  held.unlock();
  EXPECT_EQ(wait(*stop), "ok:null");
}

}  // namespace
}  // namespace quelta::app::testing
