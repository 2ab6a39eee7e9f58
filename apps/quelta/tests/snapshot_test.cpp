// The status snapshot: which devices of the project run and how many
// clients each one has.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <future>
#include <string>
#include <vector>

#include "app_test_support.hpp"

namespace quelta::app::testing {
namespace {

class SnapshotTest : public AppFixture {};

// The fixture starts from the demo project, so before any command the snapshot lists its single
// device, dev-1, with zero active devices.
TEST_F(SnapshotTest, RightAfterStartUpTheDemoDeviceIsConfiguredAndNotRunning) {
  EXPECT_EQ(call("snapshot"),
            R"(ok:{"project_name":"Quelta Demo","configured_devices":1,"active_devices":0,)"
            R"("devices":[{"device_id":"dev-1","running":false,"clients":0}]})");
  EXPECT_TRUE(running_ids().empty());
  EXPECT_EQ(forwarded_count(), 0u);
}

TEST_F(SnapshotTest, OneOfThreeStartedStandsAtItsPlaceWithItsIdAsWritten) {
  ASSERT_EQ(
      set_project(project_of({tcp_device("Pump-A", free_port()), tcp_device("meter", free_port()),
                              tcp_device("VALVE_3", free_port())}))
          .substr(0, 3),
      "ok:");
  ASSERT_EQ(start_device("meter"), "ok:null");
  // Devices appear in project order, not start order, and ids keep their case and punctuation
  // exactly as the project spells them.
  EXPECT_EQ(
      call("snapshot"),
      snapshot_reply("Test", {{"Pump-A", false, 0}, {"meter", true, 0}, {"VALVE_3", false, 0}}));
}

TEST_F(SnapshotTest, ATcpDeviceCountsItsConnectedClients) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(set_project(project_of({tcp_device("d", port)})).substr(0, 3), "ok:");
  ASSERT_EQ(start_device("d"), "ok:null");
  const std::string two = snapshot_reply("Test", {{"d", true, 2}});
  const std::string none = snapshot_reply("Test", {{"d", true, 0}});
  {
    Connection first(port), second(port);
    ASSERT_TRUE(first.connected() && second.connected());
    // Client counts change asynchronously as the runtime accepts connections, so the snapshot is
    // polled until it reads two. Leaving the block closes both sockets, and the count must fall
    // back to zero.
    EXPECT_TRUE(eventually([&] { return call("snapshot") == two; })) << call("snapshot");
  }
  EXPECT_TRUE(eventually([&] { return call("snapshot") == none; })) << call("snapshot");
}

// The far end of a pseudo-terminal; the device opens the other end.
class PtyLine {
 public:
  PtyLine() {
    char name[128] = {};
    // If openpty fails, path_ stays empty, which the test's ASSERT on path() catches, and the
    // destructor closes only descriptors that are not -1.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    path_ = name;
  }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;
  ~PtyLine() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

TEST_F(SnapshotTest, ASerialDeviceRunsWithNoClients) {
  PtyLine line;
  ASSERT_FALSE(line.path().empty());
  SimulationDevice serial;
  serial.id = "line";
  serial.name = "line";
  serial.connection = tarvo::quelta::SlaveConnection{tarvo::quelta::SlaveConnection::Serial{
      "serial://" + line.path(), tarvo::quelta::SerialMode::Rtu, 9600}};
  serial.unit = tarvo::quelta::UnitMode{tarvo::quelta::UnitMode::Fixed{1}};
  ASSERT_EQ(set_project(project_of({serial})).substr(0, 3), "ok:");
  ASSERT_EQ(start_device("line"), "ok:null");
  EXPECT_EQ(call("snapshot"), snapshot_reply("Test", {{"line", true, 0}}));
}

// A "stop" waiting for a runtime keeps the snapshot waiting; it then shows
// every device stopped.
TEST_F(SnapshotTest, ASnapshotDuringAStopWaitsAndShowsEveryDeviceStopped) {
  ASSERT_EQ(set_project(project_of({tcp_device("a", free_port()), tcp_device("b", free_port())}))
                .substr(0, 3),
            "ok:");
  ASSERT_EQ(call("start"), "ok:null");
  // Holding one runtime's lifecycle lock holds its stop up.
  auto runtime = tarvo::async::block_on(rt_, find_runtime(state_, "b"));
  ASSERT_NE(runtime, nullptr);
  auto lifecycle = tarvo::async::block_on(rt_, runtime->lifecycle.lock());
  runtime.reset();

  auto stop = start_call("stop", JsonValue());
  // The pause lets the stop begin first. The snapshot then stays blocked for 300ms behind it, and
  // the stop itself is still pending until the guard is released.
  std::this_thread::sleep_for(100ms);
  auto snapshot = start_call("snapshot", JsonValue());
  ASSERT_TRUE(stop && snapshot);
  EXPECT_EQ(snapshot->wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(stop->wait_for(0ms), std::future_status::timeout);
  lifecycle.unlock();
  EXPECT_EQ(wait(*stop), "ok:null");
  // Once released, the snapshot sees both a and b stopped, never a mix of running and stopped
  // devices.
  EXPECT_EQ(wait(*snapshot), snapshot_reply("Test", {{"a", false, 0}, {"b", false, 0}}));
}

}  // namespace
}  // namespace quelta::app::testing
