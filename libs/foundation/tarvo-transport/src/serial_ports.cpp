/*
 * Lists serial ports by walking the tty class directory named in SerialPortDirs. Each entry is
 * classified by kind_of and kept only when a node of the same name exists under the devices
 * directory. kind_of treats names starting with rfcomm as Bluetooth. Otherwise it resolves the
 * entry's device/subsystem link: usb and usb-serial entries climb to the USB device to read its
 * hex vendor and product ids and optional text attributes, while pci, pnp, amba and serial-base
 * give kinds without details. When any step cannot be read, that entry is dropped, but the listing
 * does not fail.
 */
#include "tarvo/transport/serial_ports.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tarvo/core/fd_io.hpp"
#include "tarvo/core/os_error.hpp"
#include "tarvo/core/utf8.hpp"

namespace tarvo::transport {

namespace {

// Sysfs attributes are a line of text; nothing we read is longer.
constexpr std::size_t kAttributeLimit = 4096;

// stat follows symbolic links, so a device link that points at a directory counts as one; any stat
// failure reads as not a directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any stat failure, such as a dangling link or a denied permission, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A deleter type of its own: glibc declares closedir with attributes that a
// function pointer type as a template argument would silently drop.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::string> resolved(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, so it is released with free. A
  // null result means the path, or some link in it, could not be resolved.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Everything after the last slash, or the whole path when it has none: "/x/bus/usb" gives "usb".
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts at the last slash: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty or all-blank view yields an empty view. For " 1a2b\n", begin is 1 and the last
// non-blank is at 4, so the length is 4 - 1 + 1 = 4.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto begin = s.find_first_not_of(kBlank);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlank) - begin + 1);
}

// The attribute's text without surrounding white space, or none when it
// cannot be read.
std::optional<std::string> read_attribute(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting, O_NOCTTY keeps a terminal from becoming the
  // controlling one, and O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  // The read stops at kAttributeLimit bytes. The descriptor is closed next, whether or not the
  // read worked.
  const auto read = tarvo::core::read_all(fd, text, kAttributeLimit);
  ::close(fd);
  if (!read) return std::nullopt;
  return tarvo::core::utf8_lossy(trim(text));
}

std::optional<std::uint16_t> read_hex_id(const std::string& path) {
  const auto text = read_attribute(path);
  if (!text || text->empty()) return std::nullopt;
  std::uint16_t id = 0;
  const char* end = text->data() + text->size();
  // Parses the whole text as base 16 into 16 bits. "1a2b" gives 0x1a2b. A value above 0xffff sets
  // an error, and a "0x" prefix or trailing characters leave ptr short of end; both cases give
  // none.
  const auto [ptr, ec] = std::from_chars(text->data(), end, id, 16);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return id;
}

std::optional<SerialPortKind::Usb> usb_info(const std::string& usb_device) {
  // Both ids are required. Serial, manufacturer and product stay optional and are none when
  // missing or unreadable.
  const auto vendor = read_hex_id(usb_device + "/idVendor");
  const auto product = read_hex_id(usb_device + "/idProduct");
  if (!vendor || !product) return std::nullopt;
  return SerialPortKind::Usb{*vendor, *product, read_attribute(usb_device + "/serial"),
                             read_attribute(usb_device + "/manufacturer"),
                             read_attribute(usb_device + "/product")};
}

// The kind of a tty class entry, or none when it is not a port we list.
std::optional<SerialPortKind> kind_of(const std::string& entry_dir, std::string_view name) {
  // RFCOMM entries are recognised by name alone, before any device link is looked at. Names that
  // are not valid UTF-8 never take this path.
  if (tarvo::core::is_valid_utf8(name) && name.starts_with("rfcomm")) {
    return SerialPortKind{SerialPortKind::Bluetooth{}};
  }
  const std::string device = entry_dir + "/device";
  // An entry without a device directory has no bus to classify and is not listed.
  if (!is_directory(device)) return std::nullopt;
  // The subsystem link is resolved to its target, whose last component names the bus.
  const auto subsystem_path = resolved(device + "/subsystem");
  if (!subsystem_path) return std::nullopt;
  const std::string_view subsystem = last_component(*subsystem_path);

  if (subsystem == "usb" || subsystem == "usb-serial") {
    // "usb": the device is the USB interface; "usb-serial": the converter's
    // port one level further down. The ids live on the USB device above.
    const auto device_dir = resolved(device);
    if (!device_dir) return std::nullopt;
    // For usb, a device resolving to .../1-1/1-1:1.0 gives .../1-1. For usb-serial,
    // .../1-1/1-1:1.0/ttyUSB0 climbs twice and also reaches .../1-1.
    std::string usb_device = parent_of(*device_dir);
    if (subsystem == "usb-serial") usb_device = parent_of(usb_device);
    auto usb = usb_info(usb_device);
    // Without readable ids the port is dropped, not listed as another kind.
    if (!usb) return std::nullopt;
    return SerialPortKind{std::move(*usb)};
  }
  if (subsystem == "pci") return SerialPortKind{SerialPortKind::Pci{}};
  if (subsystem == "pnp" || subsystem == "amba" || subsystem == "serial-base") {
    return SerialPortKind{SerialPortKind::Other{}};
  }
  // Any other subsystem is skipped.
  return std::nullopt;
}

}  // namespace

// Fails only with the OS error text when the tty class directory cannot be opened or read. Entries
// that fail classification or have no device node are skipped, and the order is readdir's,
// unsorted.
Result<std::vector<SerialPortInfo>, std::string> available_serial_ports(
    const SerialPortDirs& dirs) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(dirs.tty_class.c_str()));
  if (!dir) return tarvo::unexpected(tarvo::core::os_error_text(errno));

  std::vector<SerialPortInfo> ports;
  for (;;) {
    // readdir returns null both at the end and on failure. Clearing errno first lets a nonzero
    // value alone mark the failure.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return tarvo::unexpected(tarvo::core::os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto kind = kind_of(dirs.tty_class + "/" + std::string(name), name);
    if (!kind) continue;
    const std::string node = dirs.devices + "/" + std::string(name);
    // The node path is the entry name under devices; entries with no node there are left out.
    if (!exists(node)) continue;
    // The path is converted lossily to UTF-8 because directory names may be arbitrary bytes.
    ports.push_back(SerialPortInfo{tarvo::core::utf8_lossy(node), std::move(*kind)});
  }
  return ports;
}

}  // namespace tarvo::transport
