// termios2 lives in <asm/termbits.h>, which cannot share a translation unit
// with <termios.h>; this file therefore speaks to the terminal through ioctls
// only (tcdrain is TCSBRK with argument 1, tcflush is TCFLSH).
#include "tarvo/transport/serial_port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarvo/core/fd_io.hpp"
#include "tarvo/core/os_error.hpp"

namespace tarvo::transport {
namespace {

constexpr const char* kLockText = "Unable to acquire exclusive lock on serial port";
constexpr const char* kReadBackText = "Settings did not apply correctly";

tcflag_t size_bits(std::uint8_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// A standard rate gets its own code so that drivers which ignore BOTHER
// still see it; any other rate goes through BOTHER and the speed fields.
tcflag_t speed_code(std::uint32_t baud) {
  struct Rate {
    std::uint32_t baud;
    tcflag_t code;
  };
  static constexpr Rate kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& r : kRates)
    if (r.baud == baud) return r.code;
  return BOTHER;
}

// The raw line: no input or output processing, no echo, no signals, receiver
// on, modem-control lines ignored.
void make_raw(termios2& t, const SerialLineSettings& s) {
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  t.c_cflag |= CREAD | CLOCAL | speed_code(s.baud) | size_bits(s.data_bits);
  if (s.parity == 1) t.c_cflag |= PARENB;
  if (s.parity == 2) t.c_cflag |= PARENB | PARODD;
  if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
  if (s.flow_control == 1) t.c_cflag |= CRTSCTS;
  if (s.flow_control == 2) t.c_iflag |= IXON | IXOFF;
  // VMIN 1: with VMIN and VTIME both 0 a non-blocking read of an idle line
  // gives 0, which could not be told from a hang-up; with VMIN 1 it gives
  // EAGAIN and only a hang-up gives 0.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_ispeed = s.baud;
  t.c_ospeed = s.baud;
}

// The kernel may store a requested BOTHER speed as the matching Bxxx code, so
// the speed is compared by value and the CBAUD bits are left out.
bool applied(const termios2& want, const termios2& got) {
  constexpr tcflag_t cmask = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL;
  constexpr tcflag_t imask = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP;
  constexpr tcflag_t lmask = ECHO | ICANON | ISIG | IEXTEN;
  return (want.c_cflag & cmask) == (got.c_cflag & cmask) &&
         (want.c_iflag & imask) == (got.c_iflag & imask) &&
         (want.c_lflag & lmask) == (got.c_lflag & lmask) &&
         (want.c_oflag & OPOST) == (got.c_oflag & OPOST) && want.c_ospeed == got.c_ospeed &&
         want.c_ispeed == got.c_ispeed;
}

class DescriptorLineControl final : public LineControl {
 public:
  explicit DescriptorLineControl(int fd) : fd_(fd) {}

  int set_rts(bool level) override {
    int bits = TIOCM_RTS;
    return ioctl(fd_, level ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
  }
  int drain() override {
    return core::retry_interrupted([&] { return ioctl(fd_, TCSBRK, 1); }) == 0 ? 0 : errno;
  }
  int flush_output() override { return ioctl(fd_, TCFLSH, TCOFLUSH) == 0 ? 0 : errno; }

 private:
  int fd_;
};

}  // namespace

Result<SerialPort, std::string> SerialPort::open(const std::string& path,
                                                 const SerialLineSettings& settings,
                                                 LineClaimsPtr lines) {
  if (path.find('\0') != std::string::npos) return unexpected(core::os_error_text(EINVAL));
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // A terminal that another process holds in exclusive mode refuses the
  // open of anyone but root with EBUSY: it is claimed, as a lock held
  // elsewhere is.
  if (fd < 0 && errno == EBUSY) return unexpected(std::string(kLockText));
  if (fd < 0) return unexpected(core::os_error_text(errno));
  SerialPort port(fd);  // closes the descriptor on every early return below

  if (!lines) lines = std::make_shared<LineClaims>();
  auto claimed = lines->claim(fd);
  if (!claimed) return unexpected(core::os_error_text(claimed.error()));
  if (*claimed) port.claims_ = std::move(lines);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return unexpected(std::string(kLockText));
    return unexpected(core::os_error_text(errno));
  }

  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return unexpected(core::os_error_text(errno));
  make_raw(t, settings);
  if (ioctl(fd, TCSETS2, &t) != 0) return unexpected(core::os_error_text(errno));
  termios2 back{};
  if (ioctl(fd, TCGETS2, &back) != 0) return unexpected(core::os_error_text(errno));
  if (!applied(t, back)) return unexpected(std::string(kReadBackText));
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(other.fd_), claims_(std::move(other.claims_)) {
  other.fd_ = -1;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close_port();
    fd_ = other.fd_;
    claims_ = std::move(other.claims_);
    other.fd_ = -1;
  }
  return *this;
}

SerialPort::~SerialPort() { close_port(); }

void SerialPort::close_port() {
  if (fd_ < 0) return;
  if (claims_) claims_->let_go(fd_);
  ::close(fd_);
  fd_ = -1;
  claims_.reset();
}

int SerialPort::release() {
  int fd = fd_;
  fd_ = -1;
  claims_.reset();
  return fd;
}

std::shared_ptr<LineControl> descriptor_line_control(int fd) {
  return std::make_shared<DescriptorLineControl>(fd);
}

}  // namespace tarvo::transport
