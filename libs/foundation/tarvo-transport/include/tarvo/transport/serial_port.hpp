#pragma once
// The serial port itself: an exclusively claimed terminal device in raw mode,
// configured through termios2 so that any baud rate can be set, and the
// modem-control and drain calls the serial transport makes around writes.

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/core/result.hpp"
#include "tarvo/transport/line_claims.hpp"

namespace tarvo::transport {

// Line settings as the serial configuration spells them.
struct SerialLineSettings {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;     // 5..=8
  std::uint8_t parity = 0;        // 0 none, 1 even, 2 odd
  std::uint8_t stop_bits = 1;     // 1 or 2
  std::uint8_t flow_control = 0;  // 0 none, 1 hardware (RTS/CTS), 2 software (XON/XOFF)
};

// An open, configured port. Owns its descriptor until release().
class SerialPort {
 public:
  // Opens read-write, non-blocking, close-on-exec and without becoming the
  // controlling terminal; claims the port (exclusive mode through `lines`,
  // and an exclusive flock); puts it in raw mode with the receiver on and
  // modem lines ignored; writes the settings and reads them back. The error
  // is the port's own text, for example "Unable to acquire exclusive lock on
  // serial port" or "Settings did not apply correctly"; nothing stays open
  // after a failure, and exclusive mode is left again where this open turned
  // it on. A null `lines` records the claim for this port alone.
  static Result<SerialPort, std::string> open(const std::string& path,
                                              const SerialLineSettings& settings,
                                              LineClaimsPtr lines);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  int native_handle() const { return fd_; }
  // Where this port's exclusive mode is recorded, so that whoever closes its
  // descriptor lets go of it there first (LineClaims::let_go). Null when the
  // terminal was in exclusive mode already: that claim is someone else's.
  const LineClaimsPtr& claims() const { return claims_; }
  // Hands the descriptor over (to the reactor); the port no longer closes it.
  int release();

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  void close_port();
  int fd_ = -1;
  LineClaimsPtr claims_;
};

// The modem-control and drain calls of one open port. The serial transport
// goes through this seam so that the order of RTS changes, writes and drains
// can be observed where a pseudo-terminal cannot show it (ptys have no RTS).
// Each call gives 0 or an errno value.
class LineControl {
 public:
  virtual ~LineControl() = default;
  virtual int set_rts(bool level) = 0;
  // Blocks until the output queue has been transmitted; run it off the
  // reactor threads.
  virtual int drain() = 0;
  // Discards output not yet transmitted; also releases a blocked drain().
  virtual int flush_output() = 0;
};

// The real calls (TIOCMBIS/TIOCMBIC, tcdrain, tcflush) on a descriptor that
// the caller keeps open for the lifetime of the returned object.
std::shared_ptr<LineControl> descriptor_line_control(int fd);

}  // namespace tarvo::transport
