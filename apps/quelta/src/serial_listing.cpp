/*
 * Lists serial ports as a compact JSON array for a shell reply. The ports found under the given
 * directories are sorted by name, and each becomes an object with its name and a description
 * chosen from the port's kind, or null. A failed enumeration becomes the transport error's
 * message, and the reply is rejected with it.
 */
#include "quelta/app/serial_listing.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo/json/json.hpp"
#include "tarvo/transport/error.hpp"

namespace quelta::app {

std::optional<std::string> port_description(const tarvo::transport::SerialPortKind& kind) {
  using Kind = tarvo::transport::SerialPortKind;
  // A USB port's own product name comes first, then its manufacturer, then the generic text. A
  // port with only a manufacturer is described by that manufacturer.
  if (const auto* usb = std::get_if<Kind::Usb>(&kind.value)) {
    if (usb->product) return usb->product;
    if (usb->manufacturer) return usb->manufacturer;
    return "USB Serial";
  }
  if (std::holds_alternative<Kind::Pci>(kind.value)) return "PCI Serial";
  if (std::holds_alternative<Kind::Bluetooth>(kind.value)) return "Bluetooth Serial";
  // Any other kind of port has no description, and it is written as JSON null.
  return std::nullopt;
}

tarvo::Result<std::string, std::string> serial_port_list_json(
    const tarvo::transport::SerialPortDirs& dirs) {
  auto ports = tarvo::transport::available_serial_ports(dirs);
  if (!ports) {
    return tarvo::unexpected(
        tarvo::transport::TransportError::with_text(
            tarvo::transport::TransportErrorKind::SerialEnumeration, std::move(ports.error()))
            .message());
  }
  // std::string compares bytes as unsigned, so a prefix sorts first and
  // non-ASCII names after ASCII ones.
  std::stable_sort(ports->begin(), ports->end(),
                   [](const auto& a, const auto& b) { return a.port_name < b.port_name; });
  std::string out;
  tarvo::json::JsonWriter w(out, tarvo::json::JsonLayout::Compact);
  w.begin_array();
  for (const auto& port : *ports) {
    w.begin_object();
    w.key("port_name").write_string(port.port_name);
    w.key("description");
    // The key is written for every port, so each object always carries both fields.
    if (const auto description = port_description(port.kind)) {
      w.write_string(*description);
    } else {
      w.write_null();
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

void list_serial_ports(tarvo::shell::Invocation invocation,
                       const tarvo::transport::SerialPortDirs& dirs) {
  auto list = serial_port_list_json(dirs);
  if (list) {
    // The list is already JSON text, so it is sent as it is and not encoded again as a string.
    invocation.reply.resolve_json(std::move(*list));
  } else {
    invocation.reply.reject(std::move(list.error()));
  }
}

}  // namespace quelta::app
