#pragma once
// The records a runtime publishes on its four broadcast channels, and the
// status of one device in a snapshot. Plain values; the application turns
// each into a user-interface event with the same field names and order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::quelta {

enum class StateKind : std::uint8_t { Started, Stopped };

// "started", "stopped".
constexpr std::string_view state_kind_name(StateKind k) {
  return k == StateKind::Started ? "started" : "stopped";
}

struct StateEvent {
  StateKind kind = StateKind::Started;
  // The devices the record concerns, in project order: every device of the
  // runtime for its start, those still running for its stop, and the one
  // device for a device that stopped by itself.
  std::vector<std::string> device_ids;
  // Why the device stopped by itself (its server's error); absent for every
  // start and for every stop asked for.
  std::optional<std::string> error = std::nullopt;

  bool operator==(const StateEvent&) const = default;
};

// Recv: received by the simulator; Send: sent by it.
enum class FrameDirection : std::uint8_t { Recv, Send };

constexpr std::string_view frame_direction_name(FrameDirection d) {
  return d == FrameDirection::Recv ? "recv" : "send";
}

enum class FrameKind : std::uint8_t { Decoded, Undecodable };

constexpr std::string_view frame_kind_name(FrameKind k) {
  return k == FrameKind::Decoded ? "decoded" : "undecodable";
}

struct FrameEvent {
  std::string device_id;
  FrameDirection direction = FrameDirection::Recv;
  std::uint8_t unit_id = 0;          // 0 for an undecodable frame
  std::uint16_t transaction_id = 0;  // 0 on a serial line and for an undecodable frame
  std::uint8_t function = 0;         // 0 for an undecodable frame
  bool is_exception = false;
  std::vector<std::uint8_t> raw;  // the PDU of a decoded frame, else the bytes as received
  FrameKind kind = FrameKind::Decoded;
  std::optional<std::string> error;  // absent for decoded frames

  bool operator==(const FrameEvent&) const = default;
};

struct DataEvent {
  std::string device_id;
  std::vector<std::uint8_t> unit_ids;

  bool operator==(const DataEvent&) const = default;
};

struct ClientsEvent {
  std::string device_id;
  std::uint32_t clients = 0;

  bool operator==(const ClientsEvent&) const = default;
};

struct DeviceStatus {
  std::string device_id;
  bool running = false;
  std::uint32_t clients = 0;

  bool operator==(const DeviceStatus&) const = default;
};

}  // namespace tarvo::quelta
