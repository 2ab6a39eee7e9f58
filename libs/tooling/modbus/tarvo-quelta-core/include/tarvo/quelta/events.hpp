#pragma once
// The records a runtime publishes on its four broadcast channels, and the
// status of one device in a snapshot. Plain values; the application turns
// each into a user-interface event with the same field names and order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvo/core/variant.hpp"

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

// One frame of a device's traffic: a request or reply the device decoded,
// with its header, or a frame a server rejected, with the reason. The two
// are the alternatives of `frame`, in the order of FrameKind.
struct FrameEvent {
  struct Decoded {
    static constexpr FrameKind kind = FrameKind::Decoded;
    std::uint8_t unit_id = 0;
    std::uint16_t transaction_id = 0;  // 0 on a serial line
    std::uint8_t function = 0;
    bool is_exception = false;
    bool operator==(const Decoded&) const = default;
  };
  struct Undecodable {
    static constexpr FrameKind kind = FrameKind::Undecodable;
    std::string error;
    bool operator==(const Undecodable&) const = default;
  };
  using Frame = std::variant<Decoded, Undecodable>;

  std::string device_id;
  FrameDirection direction = FrameDirection::Recv;
  std::vector<std::uint8_t> raw;  // the PDU of a decoded frame, else the bytes as received
  Frame frame = Decoded{};

  FrameKind kind() const { return static_cast<FrameKind>(frame.index()); }
  // The header as the page shows it: a decoded frame's own, zeros for an
  // undecodable one.
  Decoded header() const {
    const Decoded* decoded = std::get_if<Decoded>(&frame);
    return decoded != nullptr ? *decoded : Decoded{};
  }
  // Why the frame was not decoded; none for a decoded frame.
  std::optional<std::string_view> error() const {
    const Undecodable* undecodable = std::get_if<Undecodable>(&frame);
    if (undecodable == nullptr) return std::nullopt;
    return undecodable->error;
  }

  bool operator==(const FrameEvent&) const = default;
};
static_assert(tarvo::core::kinds_in_index_order<FrameEvent::Frame>());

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
