#pragma once
// The one-line JSON form of the four runtime records, as the user
// interface receives them: {"event":"quelta:state","payload":{...}},
// written compactly, payload keys in the records' field order.

#include <string>

#include "tarvo/quelta/events.hpp"

namespace quelta_serve {

std::string state_line(const tarvo::quelta::StateEvent& event);
// "error" only when the record carries an error text; never null.
std::string frame_line(const tarvo::quelta::FrameEvent& event);
std::string data_line(const tarvo::quelta::DataEvent& event);
std::string clients_line(const tarvo::quelta::ClientsEvent& event);

}  // namespace quelta_serve
