#include "tarvo/transport/line_claims.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty_pair.hpp"
#include "tarvo/transport/serial_port.hpp"
#include "tarvo/transport/testing/pty_line.hpp"

namespace tarvo::transport {
namespace {

using testing::exclusive_mode;
using testing::PtyPair;

// A way out of the process that closes no port: the ports are still open,
// yet every terminal they claimed is out of exclusive mode, and a port
// opened afterwards is refused rather than left claimed past the end.
TEST(LineClaimsTest, ReleaseAllLeavesEveryClaimedLineWhileItsPortStaysOpen) {
  PtyPair a;
  PtyPair b;
  auto lines = std::make_shared<LineClaims>();
  auto port_a = SerialPort::open(a.path(), SerialLineSettings{}, lines);
  auto port_b = SerialPort::open(b.path(), SerialLineSettings{}, lines);
  ASSERT_TRUE(port_a.has_value()) << port_a.error();
  ASSERT_TRUE(port_b.has_value()) << port_b.error();
  EXPECT_EQ(lines->held(), 2u);
  EXPECT_EQ(exclusive_mode(a.path()), true);
  EXPECT_EQ(exclusive_mode(b.path()), true);

  lines->release_all();
  EXPECT_EQ(lines->held(), 0u);
  EXPECT_EQ(exclusive_mode(a.path()), false);
  EXPECT_EQ(exclusive_mode(b.path()), false);
  lines->release_all();  // again: nothing more to do

  PtyPair c;
  auto late = SerialPort::open(c.path(), SerialLineSettings{}, lines);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Operation canceled (os error 125)");
  EXPECT_EQ(exclusive_mode(c.path()), false);
}

TEST(LineClaimsTest, APortClosedBeforeTheEndIsNoLongerRecorded) {
  PtyPair pty;
  auto lines = std::make_shared<LineClaims>();
  {
    auto port = SerialPort::open(pty.path(), SerialLineSettings{}, lines);
    ASSERT_TRUE(port.has_value()) << port.error();
    EXPECT_EQ(lines->held(), 1u);
  }
  EXPECT_EQ(lines->held(), 0u);
  EXPECT_EQ(exclusive_mode(pty.path()), false);
}

// Root may open a terminal that someone else holds in exclusive mode; that
// claim is not ours to end, at a close or at the end of the process.
TEST(LineClaimsTest, AnotherHoldersModeIsNeitherRecordedNorReleased) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root opens a terminal in another holder's exclusive mode";
  PtyPair pty;
  const int holder = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
  LineClaims lines;
  const int ours = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(ours, 0);
  auto claimed = lines.claim(ours);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(lines.held(), 0u);
  lines.release_all();
  lines.let_go(ours);
  EXPECT_EQ(exclusive_mode(pty.path()), true);
  ::close(ours);
  ::close(holder);
}

TEST(LineClaimsTest, AClaimOnSomethingThatIsNoTerminalGivesTheSystemError) {
  LineClaims lines;
  const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto claimed = lines.claim(fd);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), ENOTTY);
  ::close(fd);
}

// The end of the process comes from any thread while workers open and close
// ports: whatever was claimed before release_all() is released by it, and
// whatever comes after is refused, so no line stays in exclusive mode. Each
// worker's last port stays open until the lines are checked: its close would
// end the mode whatever release_all() did.
TEST(LineClaimsTest, ReleaseAllRacingOpensAndClosesLeavesNoLineExclusive) {
  constexpr int kLines = 4;
  std::vector<std::unique_ptr<PtyPair>> ptys;
  for (int i = 0; i < kLines; ++i) ptys.push_back(std::make_unique<PtyPair>());
  for (int round = 0; round < 20; ++round) {
    auto lines = std::make_shared<LineClaims>();
    std::atomic<bool> go{false};
    std::vector<std::optional<SerialPort>> held(kLines);
    std::vector<std::thread> openers;
    for (int i = 0; i < kLines; ++i) {
      openers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          held[i].reset();
          auto port = SerialPort::open(ptys[i]->path(), SerialLineSettings{}, lines);
          if (!port) return;  // refused: the end came
          held[i] = std::move(*port);
          // Held open a while, as a running device's would be.
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
    lines->release_all();
    for (auto& t : openers) t.join();
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(exclusive_mode(ptys[i]->path()), false) << "round " << round << " line " << i;
    }
    held.clear();
  }
}

}  // namespace
}  // namespace tarvo::transport
