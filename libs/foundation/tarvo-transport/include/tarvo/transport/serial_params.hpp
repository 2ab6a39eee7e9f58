#pragma once
// The line settings a serial endpoint URI carries in its query
// ("serial:///dev/ttyUSB0?baud=19200&parity=even").

#include <map>
#include <string>

#include "tarvo/core/result.hpp"
#include "tarvo/transport/config.hpp"
#include "tarvo/transport/error.hpp"

namespace tarvo::transport {

// Reads "baud", "data_bits", "stop_bits", "parity", "flow_control" and
// "read_timeout" (milliseconds), in that order, over a copy of `base`; absent keys
// leave their field, other keys are ignored. The first bad value gives
// InvalidConfiguration "invalid serial parameter '{key}': {value as given}".
// The values are not checked again here (a baud of 0 is taken over as given).
Result<SerialConfig, TransportError> apply_serial_params(
    const SerialConfig& base, const std::map<std::string, std::string>& params);

}  // namespace tarvo::transport
