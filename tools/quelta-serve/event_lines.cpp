#include "event_lines.hpp"

#include <string>

#include "tarvo/json/json.hpp"
#include "tarvo/quelta/event_json.hpp"

namespace quelta_serve {
namespace {

// {"event":name,"payload":{...}} with the payload the page would receive.
template <class Record>
std::string event_line(const Record& event) {
  std::string out;
  tarvo::json::JsonWriter w(out, tarvo::json::JsonLayout::Compact);
  w.begin_object();
  w.key("event");
  w.write_string(tarvo::quelta::event_name(event));
  w.key("payload");
  tarvo::quelta::write_event_payload(w, event);
  w.end_object();
  return out;
}

}  // namespace

std::string state_line(const tarvo::quelta::StateEvent& event) { return event_line(event); }
std::string frame_line(const tarvo::quelta::FrameEvent& event) { return event_line(event); }
std::string data_line(const tarvo::quelta::DataEvent& event) { return event_line(event); }
std::string clients_line(const tarvo::quelta::ClientsEvent& event) { return event_line(event); }

}  // namespace quelta_serve
