#pragma once
// The command "list_serial_ports": the machine's serial ports, sorted, each
// with a short description. It runs inside the dispatcher's call on the
// main thread, so it does nothing but read the file system.

#include <optional>
#include <string>

#include "tarvo/core/result.hpp"
#include "tarvo/shell/invocation.hpp"
#include "tarvo/transport/serial_ports.hpp"

namespace quelta::app {

// The description a port of this kind is listed with: a USB device's
// product string, else its manufacturer string, else "USB Serial"; "PCI
// Serial"; "Bluetooth Serial"; none for the platform's own ports.
std::optional<std::string> port_description(const tarvo::transport::SerialPortKind& kind);

// The ports sorted by the bytes of their paths, as the compact JSON array
// [{"port_name":"/dev/ttyS0","description":null}, ...], or the text of the
// enumeration's failure ("serial device enumeration failed: {}").
tarvo::Result<std::string, std::string> serial_port_list_json(
    const tarvo::transport::SerialPortDirs& dirs = {});

// "list_serial_ports": no arguments (any are ignored); answers before it
// returns.
void list_serial_ports(tarvo::shell::Invocation invocation,
                       const tarvo::transport::SerialPortDirs& dirs = {});

}  // namespace quelta::app
