#include "event_lines.hpp"

#include <string_view>

#include "tarvo/json/json.hpp"

namespace quelta_serve {
namespace {

using tarvo::json::JsonLayout;
using tarvo::json::JsonWriter;

// Opens the line's object up to the payload's own opening brace.
void begin_line(JsonWriter& w, std::string_view event) {
  w.begin_object();
  w.key("event");
  w.write_string(event);
  w.key("payload");
  w.begin_object();
}

void end_line(JsonWriter& w) {
  w.end_object();
  w.end_object();
}

}  // namespace

void append_line(std::string& out, const tarvo::quelta::StateEvent& event) {
  JsonWriter w(out, JsonLayout::Compact);
  begin_line(w, "quelta:state");
  w.key("kind");
  w.write_string(tarvo::quelta::state_kind_name(event.kind));
  w.key("device_ids");
  w.begin_array();
  for (const auto& id : event.device_ids) w.write_string(id);
  w.end_array();
  end_line(w);
}

void append_line(std::string& out, const tarvo::quelta::FrameEvent& event) {
  JsonWriter w(out, JsonLayout::Compact);
  begin_line(w, "quelta:frame");
  w.key("device_id");
  w.write_string(event.device_id);
  w.key("direction");
  w.write_string(tarvo::quelta::frame_direction_name(event.direction));
  w.key("unit_id");
  w.write_u64(event.unit_id);
  w.key("transaction_id");
  w.write_u64(event.transaction_id);
  w.key("function");
  w.write_u64(event.function);
  w.key("is_exception");
  w.write_bool(event.is_exception);
  w.key("raw");
  w.begin_array();
  for (std::uint8_t b : event.raw) w.write_u64(b);
  w.end_array();
  w.key("kind");
  w.write_string(tarvo::quelta::frame_kind_name(event.kind));
  if (event.error) {
    w.key("error");
    w.write_string(*event.error);
  }
  end_line(w);
}

void append_line(std::string& out, const tarvo::quelta::DataEvent& event) {
  JsonWriter w(out, JsonLayout::Compact);
  begin_line(w, "quelta:data");
  w.key("device_id");
  w.write_string(event.device_id);
  w.key("unit_ids");
  w.begin_array();
  for (std::uint8_t u : event.unit_ids) w.write_u64(u);
  w.end_array();
  end_line(w);
}

void append_line(std::string& out, const tarvo::quelta::ClientsEvent& event) {
  JsonWriter w(out, JsonLayout::Compact);
  begin_line(w, "quelta:clients");
  w.key("device_id");
  w.write_string(event.device_id);
  w.key("clients");
  w.write_u64(event.clients);
  end_line(w);
}

}  // namespace quelta_serve
