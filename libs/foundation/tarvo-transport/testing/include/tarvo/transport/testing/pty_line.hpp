#pragma once
// Test support: a serial line on a pseudo-terminal that the code under test
// opens through a link of its own (".../line" in a fresh temporary
// directory). The test plays the far end on the master. unplug() closes the
// far end, as when a USB adapter is pulled out, and the line is hung up;
// plug() brings a new line back under the same name.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::transport::testing {

// Whether the terminal at `path` is in exclusive mode, asked on a descriptor
// opened anew: the mode belongs to the terminal, so this shows what the last
// close left behind. Root opens the terminal whatever the mode, anyone else
// is refused the open by it; none when it cannot be opened or asked.
inline std::optional<bool> exclusive_mode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Anyone but root is refused the open by the mode itself.
  if (fd < 0 && errno == EBUSY) return true;
  if (fd < 0) return std::nullopt;
  int on = 0;
  const bool asked = ::ioctl(fd, TIOCGEXCL, &on) == 0;
  ::close(fd);
  if (!asked) return std::nullopt;
  return on != 0;
}

class PtyLine {
 public:
  PtyLine() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pty-line-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    link_ = (dir_ / "line").string();
    plug();
  }
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;
  ~PtyLine() {
    unplug();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The name the code under test opens; empty when no line could be made.
  const std::string& path() const { return link_; }
  int master() const { return master_; }
  bool plugged() const { return master_ >= 0; }
  std::optional<bool> exclusive() const { return exclusive_mode(link_); }

  // A new pseudo-terminal behind the link, raw, 8N1.
  void plug() {
    unplug();
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      master_ = slave_ = -1;
      return;
    }
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(name, link_, ignored);
  }

  // Closes the far end: the line is hung up for whoever has it open. The
  // link is left dangling, so that nothing opens another test's terminal
  // that gets the same number.
  void unplug() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(dir_ / "unplugged", link_, ignored);
  }

  bool write(std::string_view bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // What arrives within `quiet` of silence after the first byte, waiting at
  // most `first` for that byte.
  std::string read(std::chrono::milliseconds first, std::chrono::milliseconds quiet) const {
    std::string out;
    auto wait = first;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
      char buf[256];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      wait = quiet;
    }
  }

 private:
  std::filesystem::path dir_;
  std::string link_;
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace tarvo::transport::testing
