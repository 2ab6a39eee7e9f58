#pragma once
// The user-interface form of the four runtime records: the event name each
// record goes out under and its payload, an object of the record's fields in
// their declaration order. The desktop application emits these payloads to
// the page; quelta-serve writes them as lines.

#include <string>
#include <string_view>

#include "tarvo/json/json.hpp"
#include "tarvo/quelta/events.hpp"

namespace tarvo::quelta {

constexpr std::string_view event_name(const StateEvent&) { return "quelta:state"; }
constexpr std::string_view event_name(const FrameEvent&) { return "quelta:frame"; }
constexpr std::string_view event_name(const DataEvent&) { return "quelta:data"; }
constexpr std::string_view event_name(const ClientsEvent&) { return "quelta:clients"; }

// The payload object at the writer's current level. Lists are written even
// when empty ("raw": [], "unit_ids": []); the "error" of a frame, and of a
// state record of a device that stopped by itself, is written only when the
// record carries one, as the last key, never as null.
void write_event_payload(json::JsonWriter& w, const StateEvent& event);
void write_event_payload(json::JsonWriter& w, const FrameEvent& event);
void write_event_payload(json::JsonWriter& w, const DataEvent& event);
void write_event_payload(json::JsonWriter& w, const ClientsEvent& event);

// The payload alone as compact JSON text.
template <class Record>
std::string event_payload_json(const Record& event) {
  std::string out;
  json::JsonWriter w(out, json::JsonLayout::Compact);
  write_event_payload(w, event);
  return out;
}

}  // namespace tarvo::quelta
