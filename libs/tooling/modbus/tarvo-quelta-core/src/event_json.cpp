/*
 * Writes each of the four runtime event kinds as one JSON object through the caller's JsonWriter,
 * with the fields of each in a fixed order.
 */
#include "tarvo/quelta/event_json.hpp"

#include <cstdint>

namespace tarvo::quelta {

void write_event_payload(json::JsonWriter& w, const StateEvent& event) {
  w.begin_object();
  w.key("kind").write_string(state_kind_name(event.kind));
  w.key("device_ids");
  w.begin_array();
  for (const auto& id : event.device_ids) w.write_string(id);
  w.end_array();
  // The "error" key is written only when an error is present; no null is written in its place.
  if (event.error) {
    w.key("error").write_string(*event.error);
  }
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const FrameEvent& event) {
  // The unit, transaction and function numbers come from the decoded header, while "raw" carries
  // the frame bytes as they were stored.
  const FrameEvent::Decoded header = event.header();
  w.begin_object();
  w.key("device_id").write_string(event.device_id);
  w.key("direction").write_string(frame_direction_name(event.direction));
  w.key("unit_id").write_u64(header.unit_id);
  w.key("transaction_id").write_u64(header.transaction_id);
  w.key("function").write_u64(header.function);
  w.key("is_exception").write_bool(header.is_exception);
  w.key("raw").write_byte_array(event.raw);
  w.key("kind").write_string(frame_kind_name(event.kind()));
  if (const auto error = event.error()) {
    w.key("error").write_string(*error);
  }
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const DataEvent& event) {
  w.begin_object();
  w.key("device_id").write_string(event.device_id);
  // unit_ids goes through write_byte_array, the same call that writes a frame's raw bytes.
  w.key("unit_ids").write_byte_array(event.unit_ids);
  w.end_object();
}

void write_event_payload(json::JsonWriter& w, const ClientsEvent& event) {
  w.begin_object();
  w.key("device_id").write_string(event.device_id);
  w.key("clients").write_u64(event.clients);
  w.end_object();
}

}  // namespace tarvo::quelta
