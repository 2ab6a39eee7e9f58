#pragma once
// The one-line JSON form of the four runtime records, as the user
// interface receives them: {"event":"quelta:state","payload":{...}},
// written compactly, payload keys in the records' field order.

#include <string>

#include "tarvo/quelta/events.hpp"

namespace quelta_serve {

// Appends the record's line, without a line end, to `out`. A frame's "error"
// is there only when the record carries an error text; never null.
void append_line(std::string& out, const tarvo::quelta::StateEvent& event);
void append_line(std::string& out, const tarvo::quelta::FrameEvent& event);
void append_line(std::string& out, const tarvo::quelta::DataEvent& event);
void append_line(std::string& out, const tarvo::quelta::ClientsEvent& event);

template <class Event>
std::string line(const Event& event) {
  std::string out;
  append_line(out, event);
  return out;
}

}  // namespace quelta_serve
