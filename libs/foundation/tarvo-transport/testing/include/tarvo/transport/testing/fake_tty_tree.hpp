#pragma once
// Test support: a tty class directory and a device directory of our own
// making, shaped like the kernel's (entries whose "device" link leads into a
// device tree, "subsystem" links into a bus directory, USB attributes on the
// USB device above the interface), in a fresh temporary directory that is
// removed again.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tarvo/transport/serial_ports.hpp"

namespace tarvo::transport::testing {

class FakeTtyTree {
 public:
  FakeTtyTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tty-tree-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "sys/class/tty");
    std::filesystem::create_directories(root_ / "dev");
  }
  ~FakeTtyTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeTtyTree(const FakeTtyTree&) = delete;
  FakeTtyTree& operator=(const FakeTtyTree&) = delete;

  SerialPortDirs dirs() const {
    return SerialPortDirs{(root_ / "sys/class/tty").string(), (root_ / "dev").string()};
  }
  std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }

  // An entry without a device directory (a virtual terminal, ptmx).
  void bare_entry(const std::string& name) const {
    std::filesystem::create_directories(root_ / "sys/class/tty" / name);
  }
  // An entry whose device lies at `device` (below sys/devices) on `subsystem`.
  void entry_on(const std::string& name, const std::string& device,
                const std::string& subsystem) const {
    const auto dir = root_ / "sys/devices" / device;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(root_ / "sys/bus" / subsystem);
    std::error_code exists;  // devices may be shared by several entries
    std::filesystem::create_directory_symlink(root_ / "sys/bus" / subsystem, dir / "subsystem",
                                              exists);
    bare_entry(name);
    std::filesystem::create_directory_symlink(dir, root_ / "sys/class/tty" / name / "device");
  }
  // A USB device at `usb_device` (below sys/devices) with these attribute
  // files ("idVendor" -> "0403"); each written with the kernel's newline.
  void usb_device(const std::string& usb_device,
                  const std::map<std::string, std::string>& attributes) const {
    const auto dir = root_ / "sys/devices" / usb_device;
    std::filesystem::create_directories(dir);
    for (const auto& [file, text] : attributes) std::ofstream(dir / file) << text << "\n";
  }
  // The port's node in the device directory.
  void node(const std::string& name) const { std::ofstream(root_ / "dev" / name).put('\0'); }
  std::filesystem::path root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace tarvo::transport::testing
