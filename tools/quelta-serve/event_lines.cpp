/*
 * Turns any of the four runtime record types into one compact JSON object with its event name and
 * payload, through one shared template, so every record's line has the same shape.
 */
#include "event_lines.hpp"

#include <string>

#include "tarvo/json/json.hpp"
#include "tarvo/quelta/event_json.hpp"

namespace quelta_serve {
namespace {

// {"event":name,"payload":{...}} with the payload the page would receive.
template <class Record>
void append_event_line(std::string& out, const Record& event) {
  // Compact layout keeps the whole record on one line; the caller adds the line end.
  tarvo::json::JsonWriter w(out, tarvo::json::JsonLayout::Compact);
  w.begin_object();
  w.key("event").write_string(tarvo::quelta::event_name(event));
  // Only the key here; write_event_payload writes the value that follows it.
  w.key("payload");
  tarvo::quelta::write_event_payload(w, event);
  w.end_object();
}

}  // namespace

void append_line(std::string& out, const tarvo::quelta::StateEvent& event) {
  append_event_line(out, event);
}
void append_line(std::string& out, const tarvo::quelta::FrameEvent& event) {
  append_event_line(out, event);
}
void append_line(std::string& out, const tarvo::quelta::DataEvent& event) {
  append_event_line(out, event);
}
void append_line(std::string& out, const tarvo::quelta::ClientsEvent& event) {
  append_event_line(out, event);
}

}  // namespace quelta_serve
