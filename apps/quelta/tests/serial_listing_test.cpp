// The serial port listing on trees of our own making.

#include "quelta/app/serial_listing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "recorded_reply.hpp"
#include "tarvo/transport/testing/fake_tty_tree.hpp"

namespace quelta::app {
namespace {

using tarvo::transport::testing::FakeTtyTree;

// Builds the expected JSON item for one port, with a null description becoming JSON null instead
// of a quoted string; for example, entry(p, nullptr) gives {"port_name":"p","description":null}.
std::string entry(const std::string& port, const char* description) {
  return R"({"port_name":")" + port + R"(","description":)" +
         (description ? std::string("\"") + description + "\"" : std::string("null")) + "}";
}

// The expected order is plain byte order of the names. rfcomm0 comes before every tty name because
// 'r' sorts below 't', and ttyS0, ttyS10, ttyS2 come in that order because '1' sorts below '2'.
TEST(SerialListing, EveryKindWithItsDescriptionInByteOrder) {
  FakeTtyTree tree;
  tree.usb_device("usb1/1-1", {{"idVendor", "0403"},
                               {"idProduct", "6001"},
                               {"manufacturer", "FTDI"},
                               {"product", "FT232R USB UART"}});
  tree.entry_on("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  tree.usb_device("usb1/1-2",
                  {{"idVendor", "2341"}, {"idProduct", "0043"}, {"manufacturer", "Arduino"}});
  // A USB device with a manufacturer but no product string is expected to be described by its
  // manufacturer. ttyUSB10 below has only ids and gets the generic USB Serial.
  tree.entry_on("ttyACM0", "usb1/1-2/1-2:1.0", "usb");
  tree.usb_device("usb1/1-3", {{"idVendor", "1a86"}, {"idProduct", "7523"}});
  tree.entry_on("ttyUSB10", "usb1/1-3/1-3:1.0/ttyUSB10", "usb-serial");
  tree.entry_on("ttyS2", "pci0/0000:00:16.3", "pci");
  tree.entry_on("ttyS0", "pnp0/00:01", "pnp");
  tree.entry_on("ttyS10", "pnp0/00:02", "pnp");
  // This name holds a byte that is not valid UTF-8. The expected list carries it with that byte
  // replaced by a three-byte sequence, sorted last.
  tree.entry_on("tty\xFF", "pnp0/00:03", "pnp");
  tree.bare_entry("rfcomm0");
  tree.bare_entry("tty1");                             // a virtual terminal
  tree.entry_on("ttyp0", "virtual/tty/ttyp0", "tty");  // a pseudo-terminal
  // ttyS9 is left out of the node loop below, so the expectation omits it, just as it omits tty1
  // and ttyp0.
  tree.entry_on("ttyS9", "pnp0/00:09", "pnp");         // no node
  for (const char* n : {"ttyUSB0", "ttyACM0", "ttyUSB10", "ttyS2", "ttyS0", "ttyS10", "tty\xFF",
                        "rfcomm0", "tty1", "ttyp0"}) {
    tree.node(n);
  }

  auto list = serial_port_list_json(tree.dirs());
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, "[" + entry(tree.dev("rfcomm0"), "Bluetooth Serial") + "," +
                       entry(tree.dev("ttyACM0"), "Arduino") + "," +
                       entry(tree.dev("ttyS0"), nullptr) + "," +
                       entry(tree.dev("ttyS10"), nullptr) + "," +
                       entry(tree.dev("ttyS2"), "PCI Serial") + "," +
                       entry(tree.dev("ttyUSB0"), "FT232R USB UART") + "," +
                       entry(tree.dev("ttyUSB10"), "USB Serial") + "," +
                       entry(tree.dev("tty\xEF\xBF\xBD"), nullptr) + "]");
}

using testing::Call;

TEST(SerialListing, NoPortsIsAnEmptyArray) {
  FakeTtyTree tree;
  tree.bare_entry("console");
  // The null arguments are accepted, and a tree whose only entry is a bare console without a node
  // yields ok with an empty JSON array.
  Call c("list_serial_ports", "null");
  list_serial_ports(c.take(), tree.dirs());
  EXPECT_EQ(c.answer(), "ok: []");
}

TEST(SerialListing, AMissingClassDirectoryIsAnEnumerationFailure) {
  FakeTtyTree tree;
  auto dirs = tree.dirs();
  // The class directory is pointed at a path that is never created, so enumeration fails with the
  // OS error text, and the extra argument key does not change that outcome.
  dirs.tty_class = (tree.root() / "sys/class/none").string();
  Call c("list_serial_ports", R"({"ignored":1})");
  list_serial_ports(c.take(), dirs);
  EXPECT_EQ(c.answer(),
            "err: serial device enumeration failed: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quelta::app
