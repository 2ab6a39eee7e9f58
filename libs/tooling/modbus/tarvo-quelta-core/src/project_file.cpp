// Projects, devices, connections and windows in the project file.

#include <array>

#include "tarvo/quelta/checks.hpp"
#include "tarvo/quelta/project_file.hpp"

namespace tarvo::quelta {

using namespace tarvo::json;
namespace {

using Status = Result<void, JsonError>;

// Each field's position in this array is the index that the read_record callback in
// project_from_value switches on (0 format_version through 3 devices), so reordering entries here
// without changing that switch would store values in the wrong members.
constexpr FieldSpec kProjectFields[] = {
    {"format_version"}, {"name"}, {"tick_interval_ms", true}, {"devices", true}};
constexpr RecordSpec kProjectSpec{"QueltaProject", kProjectFields};

// Indices 0 to 7 line up with the cases in device_from_value, and the last one, fault, is reached
// through that switch's default branch.
constexpr FieldSpec kDeviceFields[] = {
    {"id"},        {"name"},          {"connection"},        {"unit"},
    {"registers"}, {"windows", true}, {"simulations", true}, {"fault", true}};
constexpr RecordSpec kDeviceSpec{"SimulationDevice", kDeviceFields};

// Indices line up with window_from_value: 0 id, 1 area, 2 unit_id, 3 address, and quantity at 4
// through the default branch.
constexpr FieldSpec kWindowFields[] = {
    {"id"}, {"area"}, {"unit_id", true}, {"address"}, {"quantity"}};
constexpr RecordSpec kWindowSpec{"WindowDef", kWindowFields};

constexpr FieldSpec kTcpFields[] = {{"port"}};
constexpr FieldSpec kSerialFields[] = {{"uri"}, {"mode"}, {"baud_rate"}};
// The tag is read from the "type" member, and the variant's position decides the branch:
// connection_from_value treats index 0 as TCP and every other index as serial.
constexpr VariantSpec kConnectionVariants[] = {{"tcp", "Tcp", kTcpFields},
                                               {"serial", "Serial", kSerialFields}};
constexpr TaggedUnionSpec kConnectionSpec{"SlaveConnection", "type", kConnectionVariants};

constexpr FieldSpec kFixedUnitFields[] = {{"unit_id"}};
// The "any" variant has no fields, and its index 0 is what unit_mode_from_value tests before
// reading a fixed unit_id.
constexpr VariantSpec kUnitVariants[] = {{"any", "Any", {}}, {"fixed", "Fixed", kFixedUnitFields}};
constexpr TaggedUnionSpec kUnitSpec{"UnitMode", "mode", kUnitVariants};

// A matched name's position is cast straight to the enum, so the order must follow the enum's
// declaration; for example "custom" gives 1, which becomes RegisterMode value 1.
constexpr std::string_view kRegisterModeNames[] = {"full", "custom"};
constexpr std::string_view kSerialModeNames[] = {"rtu", "ascii"};
constexpr std::string_view kDataAreaNames[] = {"coils", "discrete_inputs", "holding_registers",
                                               "input_registers"};

// read_record hands each field it reads to the callback along with its spec index, and into stores
// a successful read or passes its error on; any error is returned in place of the partly filled
// WindowDef.
Result<WindowDef, JsonError> window_from_value(const JsonValue& v) {
  WindowDef w;
  auto r = read_record(v, kWindowSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        return into(w.id, read_string(f));
      case 1:
        return into(w.area, data_area_from_value(f));
      case 2:
        // A null here means the window has no unit, which matches write_window writing null when
        // unit_id is empty.
        return into(w.unit_id, read_optional(f, read_u8));
      case 3:
        return into(w.address, read_u16(f));
      default:
        return into(w.quantity, read_u16(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return w;
}

// Writes the "type" tag first and then that variant's fields, using the same tag and field names
// that kConnectionSpec reads back.
void write_connection(JsonWriter& w, const SlaveConnection& c) {
  w.begin_object();
  w.key("type");
  if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&c.value)) {
    w.write_string("tcp");
    w.key("port");
    w.write_u64(tcp->port);
  } else {
    const auto& serial = std::get<SlaveConnection::Serial>(c.value);
    w.write_string("serial");
    w.key("uri");
    w.write_string(serial.uri);
    w.key("mode");
    w.write_string(serial_mode_name(serial.mode));
    w.key("baud_rate");
    w.write_u64(serial.baud_rate);
  }
  w.end_object();
}

// The Any variant writes only its "mode" tag, because it has no fields.
void write_unit(JsonWriter& w, const UnitMode& u) {
  w.begin_object();
  w.key("mode");
  if (const auto* fixed = std::get_if<UnitMode::Fixed>(&u.value)) {
    w.write_string("fixed");
    w.key("unit_id");
    w.write_u64(fixed->unit_id);
  } else {
    w.write_string("any");
  }
  w.end_object();
}

// unit_id is always written, as null when it is absent, so the key appears in every window object.
void write_window(JsonWriter& w, const WindowDef& win) {
  w.begin_object();
  w.key("id");
  w.write_string(win.id);
  w.key("area");
  serialize_area(w, win.area);
  w.key("unit_id");
  if (win.unit_id)
    w.write_u64(*win.unit_id);
  else
    w.write_null();
  w.key("address");
  w.write_u64(win.address);
  w.key("quantity");
  w.write_u64(win.quantity);
  w.end_object();
}

}  // namespace

// The matched name's index becomes the area; for example "holding_registers" is at index 2.
// nesting is passed through to read_name_choice.
Result<DataArea, JsonError> data_area_from_value(const JsonValue& v, Nesting nesting) {
  auto i = read_name_choice(v, kDataAreaNames, nesting);
  if (!i) return tarvo::unexpected(std::move(i.error()));
  return static_cast<DataArea>(*i);
}

Result<RegisterMode, JsonError> register_mode_from_value(const JsonValue& v) {
  auto i = read_name_choice(v, kRegisterModeNames);
  if (!i) return tarvo::unexpected(std::move(i.error()));
  return static_cast<RegisterMode>(*i);
}

Result<SerialMode, JsonError> serial_mode_from_value(const JsonValue& v, Nesting nesting) {
  auto i = read_name_choice(v, kSerialModeNames, nesting);
  if (!i) return tarvo::unexpected(std::move(i.error()));
  return static_cast<SerialMode>(*i);
}

// read_tag picks the variant. TCP reads only a port through read_u16, so a port of 70000 fails
// there. Serial reads uri, mode and a u32 baud_rate.
Result<SlaveConnection, JsonError> connection_from_value(const JsonValue& v) {
  auto content = read_tag(v, kConnectionSpec);
  if (!content) return tarvo::unexpected(std::move(content.error()));
  if (content->variant == 0) {
    SlaveConnection::Tcp tcp{};
    auto r = read_variant(*content, [&](std::size_t, const JsonValue& f) -> Status {
      return into(tcp.port, read_u16(f));
    });
    if (!r) return tarvo::unexpected(std::move(r.error()));
    return SlaveConnection{tcp};
  }
  SlaveConnection::Serial serial;
  auto r = read_variant(*content, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        return into(serial.uri, read_string(f));
      case 1:
        // The mode sits inside the tagged content, so the reader is told that through
        // Nesting::TaggedContent.
        return into(serial.mode, serial_mode_from_value(f, Nesting::TaggedContent));
      default:
        return into(serial.baud_rate, read_u32(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return SlaveConnection{std::move(serial)};
}

Result<UnitMode, JsonError> unit_mode_from_value(const JsonValue& v) {
  auto content = read_tag(v, kUnitSpec);
  if (!content) return tarvo::unexpected(std::move(content.error()));
  if (content->variant == 0) {
    // Any has no fields: the object form ignores every other member, the
    // array form takes no further element.
    auto r = read_variant(*content, [](std::size_t, const JsonValue&) -> Status { return {}; });
    if (!r) return tarvo::unexpected(std::move(r.error()));
    return UnitMode{UnitMode::Any{}};
  }
  UnitMode::Fixed fixed;
  auto r = read_variant(*content, [&](std::size_t, const JsonValue& f) -> Status {
    // unit_id is read as a u8, so a value such as 300 is rejected here and not truncated.
    return into(fixed.unit_id, read_u8(f));
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return UnitMode{fixed};
}

Result<std::vector<WindowDef>, JsonError> windows_from_value(const JsonValue& v) {
  return read_list(v, window_from_value);
}

// Each member is read by its own reader, such as the connection or unit union, or the windows
// list, and an error from any nested reader comes back as this device's error.
Result<SimulationDevice, JsonError> device_from_value(const JsonValue& v) {
  SimulationDevice d;
  auto r = read_record(v, kDeviceSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        return into(d.id, read_string(f));
      case 1:
        return into(d.name, read_string(f));
      case 2:
        return into(d.connection, connection_from_value(f));
      case 3:
        return into(d.unit, unit_mode_from_value(f));
      case 4:
        return into(d.registers, register_mode_from_value(f));
      case 5:
        return into(d.windows, windows_from_value(f));
      case 6:
        return into(d.simulations, point_simulations_from_value(f));
      default:
        return into(d.fault, fault_profile_from_value(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return d;
}

Result<std::vector<SimulationDevice>, JsonError> devices_from_value(const JsonValue& v) {
  return read_list(v, device_from_value);
}

// tick_interval_ms is set to 100 before reading, so if the record reader never hands over that
// field, the project keeps 100 ms.
Result<QueltaProject, JsonError> project_from_value(const JsonValue& v) {
  QueltaProject p;
  p.tick_interval_ms = 100;
  auto r = read_record(v, kProjectSpec, [&](std::size_t i, const JsonValue& f) -> Status {
    switch (i) {
      case 0:
        return into(p.format_version, read_u32(f));
      case 1:
        return into(p.name, read_string(f));
      case 2:
        return into(p.tick_interval_ms, read_u64(f));
      default:
        return into(p.devices, devices_from_value(f));
    }
  });
  if (!r) return tarvo::unexpected(std::move(r.error()));
  return p;
}

// The name comes from modbus::data_area_name, and data_area_from_value reads it back only if it is
// one of kDataAreaNames.
void serialize_area(JsonWriter& w, DataArea area) { w.write_string(modbus::data_area_name(area)); }

// Keys are written in kDeviceFields order. windows and simulations are always written as arrays,
// even when empty, and fault is always passed to serialize_fault.
void serialize_device(JsonWriter& w, const SimulationDevice& d) {
  w.begin_object();
  w.key("id");
  w.write_string(d.id);
  w.key("name");
  w.write_string(d.name);
  w.key("connection");
  write_connection(w, d.connection);
  w.key("unit");
  write_unit(w, d.unit);
  w.key("registers");
  w.write_string(register_mode_name(d.registers));
  w.key("windows");
  w.begin_array();
  for (const auto& win : d.windows) write_window(w, win);
  w.end_array();
  w.key("simulations");
  w.begin_array();
  for (const auto& p : d.simulations) serialize_point(w, p);
  w.end_array();
  w.key("fault");
  serialize_fault(w, d.fault);
  w.end_object();
}

// tick_interval_ms is always written, so reading the file back never depends on the 100 ms
// default.
void serialize_project(JsonWriter& w, const QueltaProject& p) {
  w.begin_object();
  w.key("format_version");
  w.write_u64(p.format_version);
  w.key("name");
  w.write_string(p.name);
  w.key("tick_interval_ms");
  w.write_u64(p.tick_interval_ms);
  w.key("devices");
  w.begin_array();
  for (const auto& d : p.devices) serialize_device(w, d);
  w.end_array();
  w.end_object();
}

// The project is validated before anything is written, so an invalid project returns its
// ProjectError and no text; expected_size only reserves capacity in the output string.
Result<std::string, ProjectError> project_to_pretty_json(const QueltaProject& project,
                                                         std::size_t expected_size) {
  if (auto ok = validate_project(project); !ok) return tarvo::unexpected(std::move(ok.error()));
  std::string out;
  out.reserve(expected_size);
  JsonWriter w(out, JsonLayout::Pretty);
  serialize_project(w, project);
  return out;
}

}  // namespace tarvo::quelta
