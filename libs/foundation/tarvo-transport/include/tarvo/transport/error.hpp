#pragma once
// TransportError: the one failure type of every transport operation. Each kind
// has exactly one message template; the templates live in one table
// (transport_error_table) so code and tests read them from the same place.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tarvo/core/duration.hpp"
#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"

namespace tarvo::transport {

// Tag order matters: other code indexes tables by it.
enum class TransportErrorKind : std::uint8_t {
  Io = 0,
  ConnectionTimeout = 1,
  ConnectionRefused = 2,
  ConnectionClosed = 3,
  ConnectionLost = 4,
  Tls = 5,
  NotConnected = 6,
  MaxRetriesExhausted = 7,
  InvalidEndpoint = 8,
  UnsupportedProtocol = 9,
  InvalidConfiguration = 10,
  UnsupportedFeature = 11,
  SerialOpen = 12,
  SerialEnumeration = 13,
  SerialConfiguration = 14,
  SerialTimeout = 15,
  CanOpen = 16,
  InvalidCanId = 17,
  InvalidCanDataLength = 18,
  SlcanProtocol = 19,
  Codec = 20,
  InsufficientData = 21,
  FrameChecksumMismatch = 22,
  FrameTooLong = 23,
  Protocol = 24,
  InvalidMessage = 25,
  ServiceFault = 26,
  OperationTimeout = 27,
  Cancelled = 28,
  ChannelClosed = 29,
  BufferOverflow = 30,
  Security = 31,
  Other = 32,
};

inline constexpr std::size_t kTransportErrorKinds = 33;

// What a kind carries, which decides how its template is filled.
enum class TransportErrorData : std::uint8_t {
  Text,             // {} = text
  Duration,         // {} = duration in the short form
  Number,           // {} = numbers[0] (u32)
  HexNumber,        // {:#010x} = numbers[0] (u32)
  None,             // no placeholder
  TwoNumbers,       // numbers[0], numbers[1]
  ThreeNumbers,     // numbers[0], numbers[1], numbers[2]
  FeaturePlatform,  // text (feature), platform
};

struct TransportErrorRow {
  TransportErrorKind kind;
  std::string_view name;
  TransportErrorData data;
  std::string_view message;
};

inline constexpr std::array<TransportErrorRow, kTransportErrorKinds> transport_error_table{{
    {TransportErrorKind::Io, "Io", TransportErrorData::Text, "I/O error: {}"},
    {TransportErrorKind::ConnectionTimeout, "ConnectionTimeout", TransportErrorData::Duration,
     "connection timeout after {}"},
    {TransportErrorKind::ConnectionRefused, "ConnectionRefused", TransportErrorData::Text,
     "connection refused: {}"},
    {TransportErrorKind::ConnectionClosed, "ConnectionClosed", TransportErrorData::Text,
     "connection closed: {}"},
    {TransportErrorKind::ConnectionLost, "ConnectionLost", TransportErrorData::Text,
     "connection lost: {}"},
    {TransportErrorKind::Tls, "Tls", TransportErrorData::Text, "TLS error: {}"},
    {TransportErrorKind::NotConnected, "NotConnected", TransportErrorData::Text,
     "not connected: {}"},
    {TransportErrorKind::MaxRetriesExhausted, "MaxRetriesExhausted", TransportErrorData::Number,
     "max retries ({}) exhausted"},
    {TransportErrorKind::InvalidEndpoint, "InvalidEndpoint", TransportErrorData::Text,
     "invalid endpoint URI: {}"},
    {TransportErrorKind::UnsupportedProtocol, "UnsupportedProtocol", TransportErrorData::Text,
     "unsupported protocol: {}"},
    {TransportErrorKind::InvalidConfiguration, "InvalidConfiguration", TransportErrorData::Text,
     "invalid configuration: {}"},
    {TransportErrorKind::UnsupportedFeature, "UnsupportedFeature",
     TransportErrorData::FeaturePlatform, "feature '{}' is not supported on platform '{}'"},
    {TransportErrorKind::SerialOpen, "SerialOpen", TransportErrorData::Text,
     "serial port open failed: {}"},
    {TransportErrorKind::SerialEnumeration, "SerialEnumeration", TransportErrorData::Text,
     "serial device enumeration failed: {}"},
    {TransportErrorKind::SerialConfiguration, "SerialConfiguration", TransportErrorData::Text,
     "serial port configuration error: {}"},
    {TransportErrorKind::SerialTimeout, "SerialTimeout", TransportErrorData::Text,
     "serial port timeout: {}"},
    {TransportErrorKind::CanOpen, "CanOpen", TransportErrorData::Text,
     "CAN interface open failed: {}"},
    {TransportErrorKind::InvalidCanId, "InvalidCanId", TransportErrorData::None,
     "invalid CAN identifier"},
    {TransportErrorKind::InvalidCanDataLength, "InvalidCanDataLength",
     TransportErrorData::TwoNumbers, "invalid CAN data length: max={}, got={}"},
    {TransportErrorKind::SlcanProtocol, "SlcanProtocol", TransportErrorData::Text,
     "SLCAN protocol error: {}"},
    {TransportErrorKind::Codec, "Codec", TransportErrorData::Text, "codec error: {}"},
    {TransportErrorKind::InsufficientData, "InsufficientData", TransportErrorData::ThreeNumbers,
     "insufficient data at offset {}: needed {} bytes, remaining {}"},
    {TransportErrorKind::FrameChecksumMismatch, "FrameChecksumMismatch", TransportErrorData::None,
     "frame checksum mismatch"},
    {TransportErrorKind::FrameTooLong, "FrameTooLong", TransportErrorData::TwoNumbers,
     "frame too long: max={}, actual={}"},
    {TransportErrorKind::Protocol, "Protocol", TransportErrorData::Text, "protocol error: {}"},
    {TransportErrorKind::InvalidMessage, "InvalidMessage", TransportErrorData::Text,
     "invalid message: {}"},
    {TransportErrorKind::ServiceFault, "ServiceFault", TransportErrorData::HexNumber,
     "service fault {:#010x}"},
    {TransportErrorKind::OperationTimeout, "OperationTimeout", TransportErrorData::Duration,
     "operation timeout after {}"},
    {TransportErrorKind::Cancelled, "Cancelled", TransportErrorData::Text,
     "operation cancelled: {}"},
    {TransportErrorKind::ChannelClosed, "ChannelClosed", TransportErrorData::Text,
     "channel closed: {}"},
    {TransportErrorKind::BufferOverflow, "BufferOverflow", TransportErrorData::TwoNumbers,
     "buffer overflow: capacity={}, required={}"},
    {TransportErrorKind::Security, "Security", TransportErrorData::Text, "security error: {}"},
    {TransportErrorKind::Other, "Other", TransportErrorData::Text, "{}"},
}};

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  // The text of the text kinds; for Io the OS error's text
  // ("Connection refused (os error 111)"); for UnsupportedFeature the feature.
  std::string text;
  // UnsupportedFeature only; a static text (string literal).
  std::string_view platform;
  // ConnectionTimeout and OperationTimeout.
  core::Duration duration;
  // The numeric fields in message order: MaxRetriesExhausted and ServiceFault use [0];
  // InvalidCanDataLength {max, got}; InsufficientData {offset, needed, remaining};
  // FrameTooLong {max, actual}; BufferOverflow {capacity, required}.
  std::array<std::uint64_t, 3> numbers{};
  // Io from an OS error: its errno value (0 when not from the OS).
  int os_error = 0;

  // Builders, one per kind shape.
  static TransportError io(int errnum);
  static TransportError io(const std::error_code& ec);
  static TransportError with_text(TransportErrorKind kind, std::string text);
  static TransportError connection_timeout(core::Duration d);
  static TransportError operation_timeout(core::Duration d);
  static TransportError max_retries_exhausted(std::uint32_t attempts);
  static TransportError service_fault(std::uint32_t code);
  static TransportError unsupported_feature(std::string_view feature, std::string_view platform);
  static TransportError invalid_can_id();
  static TransportError frame_checksum_mismatch();
  static TransportError invalid_can_data_length(std::size_t max, std::size_t got);
  static TransportError insufficient_data(std::size_t offset, std::size_t needed,
                                          std::size_t remaining);
  static TransportError frame_too_long(std::size_t max, std::size_t actual);
  static TransportError buffer_overflow(std::size_t capacity, std::size_t required);

  // Shorthands for the text kinds used most.
  static TransportError invalid_configuration(std::string text) {
    return with_text(TransportErrorKind::InvalidConfiguration, std::move(text));
  }
  static TransportError invalid_endpoint(std::string text) {
    return with_text(TransportErrorKind::InvalidEndpoint, std::move(text));
  }

  // InvalidEndpoint or UnsupportedProtocol with the endpoint error's text.
  static TransportError from_endpoint_error(const core::EndpointError& e);

  std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};

const TransportErrorRow& transport_error_row(TransportErrorKind kind);

// The message of an error (its display text).
std::string fmt_transport_error(const TransportError& error);

// The result of a socket operation: success stays success, an OS error becomes
// InvalidConfiguration "failed to set multicast TTL: {}" (and so on) around its text.
Result<void, TransportError> err_multicast_ttl(const std::error_code& ec);
Result<void, TransportError> err_multicast_loopback(const std::error_code& ec);
Result<void, TransportError> err_join_multicast(const std::error_code& ec);

// "{} is not a multicast address"; UDP opening wraps it as InvalidEndpoint.
std::string err_not_multicast(std::string_view address);

}  // namespace tarvo::transport

template <>
struct fmt::formatter<tarvo::transport::TransportError> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const tarvo::transport::TransportError& e, FormatContext& ctx) const {
    std::string text = e.message();
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(text), ctx);
  }
};
