#pragma once
// The machine's serial ports, as the kernel's tty class directory lists
// them. Reads only the file system (directory entries, links, small
// attribute files, and a stat of each device node); it opens no port, so it
// is quick enough to run on a thread that must not wait.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvo/core/result.hpp"

namespace tarvo::transport {

// What kind of port an entry is and, for USB, what its device reports.
struct SerialPortKind {
  struct Usb {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    bool operator==(const Usb&) const = default;
  };
  struct Pci {
    bool operator==(const Pci&) const = default;
  };
  struct Bluetooth {
    bool operator==(const Bluetooth&) const = default;
  };
  // A port of the platform's own bus ("pnp", "amba", "serial-base").
  struct Other {
    bool operator==(const Other&) const = default;
  };

  std::variant<Usb, Pci, Bluetooth, Other> value;

  bool operator==(const SerialPortKind&) const = default;
};

struct SerialPortInfo {
  // The device node: the device directory, "/" and the entry's name, with
  // bytes that are not UTF-8 shown as U+FFFD.
  std::string port_name;
  SerialPortKind kind;

  bool operator==(const SerialPortInfo&) const = default;
};

// Where to look; other roots serve tests with a tree of their own.
struct SerialPortDirs {
  std::string tty_class = "/sys/class/tty";
  std::string devices = "/dev";
};

// Every port of the tty class directory, in the order the directory lists
// them. An entry is a port when its name starts with "rfcomm" (Bluetooth),
// or when it has a "device" directory whose "subsystem" link resolves to
// "usb" or "usb-serial" (with the USB device's ids readable), "pci", "pnp",
// "amba" or "serial-base"; and only when its node exists in the device
// directory. Other entries (virtual terminals, pseudo-terminals) are left
// out without a word. Fails with the system's text ("No such file or
// directory (os error 2)") when the class directory cannot be read.
Result<std::vector<SerialPortInfo>, std::string> available_serial_ports(
    const SerialPortDirs& dirs = {});

}  // namespace tarvo::transport
