#pragma once
// TransportError: the one failure type of every transport operation. Each kind
// has exactly one message template; the templates live in one table
// (transport_error_table) so code and tests read them from the same place.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "tarvo/core/duration.hpp"
#include "tarvo/core/endpoint.hpp"
#include "tarvo/core/result.hpp"
#include "tarvo/core/variant.hpp"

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

// One row per kind, in tag order: its name and its one message template.
struct TransportErrorRow {
  TransportErrorKind kind;
  std::string_view name;
  std::string_view message;
};

inline constexpr std::array<TransportErrorRow, kTransportErrorKinds> transport_error_table{{
    {TransportErrorKind::Io, "Io", "I/O error: {}"},
    {TransportErrorKind::ConnectionTimeout, "ConnectionTimeout", "connection timeout after {}"},
    {TransportErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused: {}"},
    {TransportErrorKind::ConnectionClosed, "ConnectionClosed", "connection closed: {}"},
    {TransportErrorKind::ConnectionLost, "ConnectionLost", "connection lost: {}"},
    {TransportErrorKind::Tls, "Tls", "TLS error: {}"},
    {TransportErrorKind::NotConnected, "NotConnected", "not connected: {}"},
    {TransportErrorKind::MaxRetriesExhausted, "MaxRetriesExhausted", "max retries ({}) exhausted"},
    {TransportErrorKind::InvalidEndpoint, "InvalidEndpoint", "invalid endpoint URI: {}"},
    {TransportErrorKind::UnsupportedProtocol, "UnsupportedProtocol", "unsupported protocol: {}"},
    {TransportErrorKind::InvalidConfiguration, "InvalidConfiguration", "invalid configuration: {}"},
    {TransportErrorKind::UnsupportedFeature, "UnsupportedFeature",
     "feature '{}' is not supported on platform '{}'"},
    {TransportErrorKind::SerialOpen, "SerialOpen", "serial port open failed: {}"},
    {TransportErrorKind::SerialEnumeration, "SerialEnumeration",
     "serial device enumeration failed: {}"},
    {TransportErrorKind::SerialConfiguration, "SerialConfiguration",
     "serial port configuration error: {}"},
    {TransportErrorKind::SerialTimeout, "SerialTimeout", "serial port timeout: {}"},
    {TransportErrorKind::CanOpen, "CanOpen", "CAN interface open failed: {}"},
    {TransportErrorKind::InvalidCanId, "InvalidCanId", "invalid CAN identifier"},
    {TransportErrorKind::InvalidCanDataLength, "InvalidCanDataLength",
     "invalid CAN data length: max={}, got={}"},
    {TransportErrorKind::SlcanProtocol, "SlcanProtocol", "SLCAN protocol error: {}"},
    {TransportErrorKind::Codec, "Codec", "codec error: {}"},
    {TransportErrorKind::InsufficientData, "InsufficientData",
     "insufficient data at offset {}: needed {} bytes, remaining {}"},
    {TransportErrorKind::FrameChecksumMismatch, "FrameChecksumMismatch", "frame checksum mismatch"},
    {TransportErrorKind::FrameTooLong, "FrameTooLong", "frame too long: max={}, actual={}"},
    {TransportErrorKind::Protocol, "Protocol", "protocol error: {}"},
    {TransportErrorKind::InvalidMessage, "InvalidMessage", "invalid message: {}"},
    {TransportErrorKind::ServiceFault, "ServiceFault", "service fault {:#010x}"},
    {TransportErrorKind::OperationTimeout, "OperationTimeout", "operation timeout after {}"},
    {TransportErrorKind::Cancelled, "Cancelled", "operation cancelled: {}"},
    {TransportErrorKind::ChannelClosed, "ChannelClosed", "channel closed: {}"},
    {TransportErrorKind::BufferOverflow, "BufferOverflow",
     "buffer overflow: capacity={}, required={}"},
    {TransportErrorKind::Security, "Security", "security error: {}"},
    {TransportErrorKind::Other, "Other", "{}"},
}};

// One small struct per kind, each naming its kind; the alternatives are in
// tag order, so that kind() is the index and the row of the table above.
struct TransportError {
  // A kind whose only data is its text.
  template <TransportErrorKind K>
  struct Text {
    static constexpr TransportErrorKind kind = K;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  // A kind that carries nothing: its template is its message.
  template <TransportErrorKind K>
  using Plain = core::KindOnly<K>;
  // A kind whose only data is the time that passed.
  template <TransportErrorKind K>
  struct Timeout {
    static constexpr TransportErrorKind kind = K;
    core::Duration after;
    bool operator==(const Timeout&) const = default;
  };

  // The OS error's text ("Connection refused (os error 111)"), or a text of
  // our own around it; `os_error` is the errno value, 0 when not from the OS.
  struct Io {
    static constexpr TransportErrorKind kind = TransportErrorKind::Io;
    std::string text;
    int os_error = 0;
    bool operator==(const Io&) const = default;
  };
  using ConnectionTimeout = Timeout<TransportErrorKind::ConnectionTimeout>;
  using ConnectionRefused = Text<TransportErrorKind::ConnectionRefused>;
  using ConnectionClosed = Text<TransportErrorKind::ConnectionClosed>;
  using ConnectionLost = Text<TransportErrorKind::ConnectionLost>;
  using Tls = Text<TransportErrorKind::Tls>;
  using NotConnected = Text<TransportErrorKind::NotConnected>;
  struct MaxRetriesExhausted {
    static constexpr TransportErrorKind kind = TransportErrorKind::MaxRetriesExhausted;
    std::uint32_t attempts = 0;
    bool operator==(const MaxRetriesExhausted&) const = default;
  };
  using InvalidEndpoint = Text<TransportErrorKind::InvalidEndpoint>;
  using UnsupportedProtocol = Text<TransportErrorKind::UnsupportedProtocol>;
  using InvalidConfiguration = Text<TransportErrorKind::InvalidConfiguration>;
  // `platform` is a static text (a string literal).
  struct UnsupportedFeature {
    static constexpr TransportErrorKind kind = TransportErrorKind::UnsupportedFeature;
    std::string feature;
    std::string_view platform = {};
    bool operator==(const UnsupportedFeature&) const = default;
  };
  using SerialOpen = Text<TransportErrorKind::SerialOpen>;
  using SerialEnumeration = Text<TransportErrorKind::SerialEnumeration>;
  using SerialConfiguration = Text<TransportErrorKind::SerialConfiguration>;
  using SerialTimeout = Text<TransportErrorKind::SerialTimeout>;
  using CanOpen = Text<TransportErrorKind::CanOpen>;
  using InvalidCanId = Plain<TransportErrorKind::InvalidCanId>;
  struct InvalidCanDataLength {
    static constexpr TransportErrorKind kind = TransportErrorKind::InvalidCanDataLength;
    std::size_t max = 0;
    std::size_t got = 0;
    bool operator==(const InvalidCanDataLength&) const = default;
  };
  using SlcanProtocol = Text<TransportErrorKind::SlcanProtocol>;
  using Codec = Text<TransportErrorKind::Codec>;
  struct InsufficientData {
    static constexpr TransportErrorKind kind = TransportErrorKind::InsufficientData;
    std::size_t offset = 0;
    std::size_t needed = 0;
    std::size_t remaining = 0;
    bool operator==(const InsufficientData&) const = default;
  };
  using FrameChecksumMismatch = Plain<TransportErrorKind::FrameChecksumMismatch>;
  struct FrameTooLong {
    static constexpr TransportErrorKind kind = TransportErrorKind::FrameTooLong;
    std::size_t max = 0;
    std::size_t actual = 0;
    bool operator==(const FrameTooLong&) const = default;
  };
  using Protocol = Text<TransportErrorKind::Protocol>;
  using InvalidMessage = Text<TransportErrorKind::InvalidMessage>;
  struct ServiceFault {
    static constexpr TransportErrorKind kind = TransportErrorKind::ServiceFault;
    std::uint32_t code = 0;
    bool operator==(const ServiceFault&) const = default;
  };
  using OperationTimeout = Timeout<TransportErrorKind::OperationTimeout>;
  using Cancelled = Text<TransportErrorKind::Cancelled>;
  using ChannelClosed = Text<TransportErrorKind::ChannelClosed>;
  struct BufferOverflow {
    static constexpr TransportErrorKind kind = TransportErrorKind::BufferOverflow;
    std::size_t capacity = 0;
    std::size_t required = 0;
    bool operator==(const BufferOverflow&) const = default;
  };
  using Security = Text<TransportErrorKind::Security>;
  using Other = Text<TransportErrorKind::Other>;

  using Variant =
      std::variant<Io, ConnectionTimeout, ConnectionRefused, ConnectionClosed, ConnectionLost, Tls,
                   NotConnected, MaxRetriesExhausted, InvalidEndpoint, UnsupportedProtocol,
                   InvalidConfiguration, UnsupportedFeature, SerialOpen, SerialEnumeration,
                   SerialConfiguration, SerialTimeout, CanOpen, InvalidCanId, InvalidCanDataLength,
                   SlcanProtocol, Codec, InsufficientData, FrameChecksumMismatch, FrameTooLong,
                   Protocol, InvalidMessage, ServiceFault, OperationTimeout, Cancelled,
                   ChannelClosed, BufferOverflow, Security, Other>;

  Variant value = Other{};

  TransportErrorKind kind() const { return static_cast<TransportErrorKind>(value.index()); }
  // The errno value of an Io error from the OS; 0 for every other error.
  int os_error() const;

  // Named constructors for the kinds that are built most.
  static TransportError io(int errnum);
  static TransportError io(const std::error_code& ec);
  // The kinds whose data begins with a text (the text kinds, Io without an
  // errno value, UnsupportedFeature without a platform) take `text` there;
  // any other kind is built with its defaults.
  static TransportError with_text(TransportErrorKind kind, std::string text);
  static TransportError connection_timeout(core::Duration d) { return {ConnectionTimeout{d}}; }
  static TransportError operation_timeout(core::Duration d) { return {OperationTimeout{d}}; }
  static TransportError max_retries_exhausted(std::uint32_t attempts) {
    return {MaxRetriesExhausted{attempts}};
  }
  static TransportError service_fault(std::uint32_t code) { return {ServiceFault{code}}; }
  static TransportError unsupported_feature(std::string_view feature, std::string_view platform) {
    return {UnsupportedFeature{std::string(feature), platform}};
  }
  static TransportError invalid_can_id() { return {InvalidCanId{}}; }
  static TransportError frame_checksum_mismatch() { return {FrameChecksumMismatch{}}; }
  static TransportError invalid_can_data_length(std::size_t max, std::size_t got) {
    return {InvalidCanDataLength{max, got}};
  }
  static TransportError insufficient_data(std::size_t offset, std::size_t needed,
                                          std::size_t remaining) {
    return {InsufficientData{offset, needed, remaining}};
  }
  static TransportError frame_too_long(std::size_t max, std::size_t actual) {
    return {FrameTooLong{max, actual}};
  }
  static TransportError buffer_overflow(std::size_t capacity, std::size_t required) {
    return {BufferOverflow{capacity, required}};
  }
  static TransportError invalid_configuration(std::string text) {
    return {InvalidConfiguration{std::move(text)}};
  }
  static TransportError invalid_endpoint(std::string text) {
    return {InvalidEndpoint{std::move(text)}};
  }

  // InvalidEndpoint or UnsupportedProtocol with the endpoint error's text.
  static TransportError from_endpoint_error(const core::EndpointError& e);

  // The kind's template filled with its data.
  std::string message() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;
};
static_assert(core::kinds_in_index_order<TransportError::Variant>());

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
