#include "tarvo/transport/serial_ports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tarvo/transport/testing/fake_tty_tree.hpp"

namespace tarvo::transport {
namespace {

using testing::FakeTtyTree;
using Usb = SerialPortKind::Usb;

std::map<std::string, SerialPortKind> by_name(const std::vector<SerialPortInfo>& ports) {
  std::map<std::string, SerialPortKind> out;
  for (const auto& p : ports) out.emplace(p.port_name, p.kind);
  return out;
}

TEST(SerialPortList, EachKindAsTheKernelShowsIt) {
  FakeTtyTree tree;
  // A converter port below its interface ("usb-serial"): ids, strings and
  // the serial number come from the USB device two levels up.
  tree.usb_device("pci0/usb1/1-1", {{"idVendor", "0403"},
                                    {"idProduct", "6001"},
                                    {"serial", "A9X"},
                                    {"manufacturer", "FTDI"},
                                    {"product", "FT232R USB UART"}});
  tree.entry_on("ttyUSB0", "pci0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  // A CDC-ACM port: its device is the interface ("usb"), one level down.
  tree.usb_device("pci0/usb1/1-2", {{"idVendor", "2341"}, {"idProduct", "0043"}});
  tree.entry_on("ttyACM0", "pci0/usb1/1-2/1-2:1.0", "usb");
  tree.entry_on("ttyS4", "pci0/0000:00:16.3", "pci");
  tree.entry_on("ttyS0", "pnp0/00:01", "pnp");
  tree.entry_on("ttyAMA0", "platform/uart0", "amba");
  tree.entry_on("ttyS1", "platform/serial8250/serial8250:0/serial8250:0.1", "serial-base");
  tree.bare_entry("rfcomm0");  // Bluetooth needs no device directory
  tree.entry_on("tty\xFF", "pnp0/00:02", "pnp");
  for (const char* n : {"ttyUSB0", "ttyACM0", "ttyS4", "ttyS0", "ttyAMA0", "ttyS1", "rfcomm0"}) {
    tree.node(n);
  }
  tree.node("tty\xFF");

  auto ports = available_serial_ports(tree.dirs());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  const auto got = by_name(*ports);
  const std::map<std::string, SerialPortKind> want = {
      {tree.dev("ttyUSB0"), {Usb{0x0403, 0x6001, "A9X", "FTDI", "FT232R USB UART"}}},
      {tree.dev("ttyACM0"), {Usb{0x2341, 0x0043, std::nullopt, std::nullopt, std::nullopt}}},
      {tree.dev("ttyS4"), {SerialPortKind::Pci{}}},
      {tree.dev("ttyS0"), {SerialPortKind::Other{}}},
      {tree.dev("ttyAMA0"), {SerialPortKind::Other{}}},
      {tree.dev("ttyS1"), {SerialPortKind::Other{}}},
      {tree.dev("rfcomm0"), {SerialPortKind::Bluetooth{}}},
      {tree.dev("tty\xEF\xBF\xBD"), {SerialPortKind::Other{}}},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(ports->size(), want.size());
}

TEST(SerialPortList, EntriesThatAreNoPortAreLeftOut) {
  FakeTtyTree tree;
  tree.bare_entry("tty1");  // a virtual terminal
  tree.bare_entry("ptmx");
  tree.entry_on("ttyp0", "virtual/tty/ttyp0", "tty");    // a subsystem outside the table
  tree.entry_on("ttyS9", "pnp0/00:09", "pnp");           // no node in the device directory
  tree.usb_device("usb1/1-3", {{"idProduct", "6001"}});  // no vendor id
  tree.entry_on("ttyUSB1", "usb1/1-3/1-3:1.0/ttyUSB1", "usb-serial");
  tree.usb_device("usb1/1-4", {{"idVendor", "xyz"}, {"idProduct", "6001"}});
  tree.entry_on("ttyUSB2", "usb1/1-4/1-4:1.0/ttyUSB2", "usb-serial");
  tree.bare_entry("rfcomm\xFF");  // not text, so only a device directory would make it a port
  for (const char* n : {"tty1", "ptmx", "ttyp0", "ttyUSB1", "ttyUSB2", "rfcomm\xFF"}) tree.node(n);

  auto ports = available_serial_ports(tree.dirs());
  ASSERT_TRUE(ports.has_value()) << ports.error();
  EXPECT_TRUE(ports->empty()) << ports->front().port_name;
}

TEST(SerialPortList, AMissingClassDirectoryIsTheSystemsError) {
  FakeTtyTree tree;
  SerialPortDirs dirs = tree.dirs();
  dirs.tty_class += "/none";
  auto ports = available_serial_ports(dirs);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarvo::transport
