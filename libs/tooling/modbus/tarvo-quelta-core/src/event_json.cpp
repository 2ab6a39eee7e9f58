#include "tarvo/quelta/event_json.hpp"

#include <cstdint>

namespace tarvo::quelta {

void write_event_payload(json::JsonWriter& w, const StateEvent& event) {
  w.begin_object();
  w.string_member("kind", state_kind_name(event.kind));
  w.key("device_ids");
  w.begin_array();
  for (const auto& id : event.device_ids) w.write_string(id);
  w.end_array();
  if (event.error) {
    w.string_member("error", *event.error);
  }
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const FrameEvent& event) {
  const FrameEvent::Decoded header = event.header();
  w.begin_object();
  w.string_member("device_id", event.device_id);
  w.string_member("direction", frame_direction_name(event.direction));
  w.u64_member("unit_id", header.unit_id);
  w.u64_member("transaction_id", header.transaction_id);
  w.u64_member("function", header.function);
  w.bool_member("is_exception", header.is_exception);
  w.byte_array_member("raw", event.raw);
  w.string_member("kind", frame_kind_name(event.kind()));
  if (const auto error = event.error()) {
    w.string_member("error", *error);
  }
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const DataEvent& event) {
  w.begin_object();
  w.string_member("device_id", event.device_id);
  w.byte_array_member("unit_ids", event.unit_ids);
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const ClientsEvent& event) {
  w.begin_object();
  w.string_member("device_id", event.device_id);
  w.u64_member("clients", event.clients);
  w.end_object();
}

}  // namespace tarvo::quelta
