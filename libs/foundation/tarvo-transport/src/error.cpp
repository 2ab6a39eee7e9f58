#include "tarvo/transport/error.hpp"

#include "tarvo/core/os_error.hpp"

namespace tarvo::transport {

namespace {

TransportError make(TransportErrorKind kind) {
  TransportError e;
  e.kind = kind;
  return e;
}

TransportError make_numbers(TransportErrorKind kind, std::uint64_t a, std::uint64_t b,
                            std::uint64_t c) {
  TransportError e = make(kind);
  e.numbers = {a, b, c};
  return e;
}

Result<void, TransportError> wrap_os(const std::error_code& ec, std::string_view what) {
  if (!ec) {
    return {};
  }
  return tarvo::unexpected(
      TransportError::invalid_configuration(fmt::format("{}: {}", what, core::os_error_text(ec))));
}

}  // namespace

const TransportErrorRow& transport_error_row(TransportErrorKind kind) {
  return transport_error_table[static_cast<std::size_t>(kind)];
}

TransportError TransportError::io(int errnum) {
  TransportError e = make(TransportErrorKind::Io);
  e.text = core::os_error_text(errnum);
  e.os_error = errnum;
  return e;
}

TransportError TransportError::io(const std::error_code& ec) {
  TransportError e = make(TransportErrorKind::Io);
  e.text = core::os_error_text(ec);
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    e.os_error = ec.value();
  }
  return e;
}

TransportError TransportError::with_text(TransportErrorKind kind, std::string text) {
  TransportError e = make(kind);
  e.text = std::move(text);
  return e;
}

TransportError TransportError::connection_timeout(core::Duration d) {
  TransportError e = make(TransportErrorKind::ConnectionTimeout);
  e.duration = d;
  return e;
}

TransportError TransportError::operation_timeout(core::Duration d) {
  TransportError e = make(TransportErrorKind::OperationTimeout);
  e.duration = d;
  return e;
}

TransportError TransportError::max_retries_exhausted(std::uint32_t attempts) {
  return make_numbers(TransportErrorKind::MaxRetriesExhausted, attempts, 0, 0);
}

TransportError TransportError::service_fault(std::uint32_t code) {
  return make_numbers(TransportErrorKind::ServiceFault, code, 0, 0);
}

TransportError TransportError::unsupported_feature(std::string_view feature,
                                                   std::string_view platform) {
  TransportError e = make(TransportErrorKind::UnsupportedFeature);
  e.text = std::string(feature);
  e.platform = platform;
  return e;
}

TransportError TransportError::invalid_can_id() { return make(TransportErrorKind::InvalidCanId); }

TransportError TransportError::frame_checksum_mismatch() {
  return make(TransportErrorKind::FrameChecksumMismatch);
}

TransportError TransportError::invalid_can_data_length(std::size_t max, std::size_t got) {
  return make_numbers(TransportErrorKind::InvalidCanDataLength, max, got, 0);
}

TransportError TransportError::insufficient_data(std::size_t offset, std::size_t needed,
                                                 std::size_t remaining) {
  return make_numbers(TransportErrorKind::InsufficientData, offset, needed, remaining);
}

TransportError TransportError::frame_too_long(std::size_t max, std::size_t actual) {
  return make_numbers(TransportErrorKind::FrameTooLong, max, actual, 0);
}

TransportError TransportError::buffer_overflow(std::size_t capacity, std::size_t required) {
  return make_numbers(TransportErrorKind::BufferOverflow, capacity, required, 0);
}

TransportError TransportError::from_endpoint_error(const core::EndpointError& e) {
  return with_text(e.kind == core::EndpointError::Kind::UnsupportedProtocol
                       ? TransportErrorKind::UnsupportedProtocol
                       : TransportErrorKind::InvalidEndpoint,
                   e.text);
}

std::string TransportError::message() const {
  const TransportErrorRow& row = transport_error_row(kind);
  auto tmpl = fmt::runtime(row.message);
  switch (row.data) {
    case TransportErrorData::Text:
      return fmt::format(tmpl, text);
    case TransportErrorData::Duration:
      return fmt::format(tmpl, duration);
    case TransportErrorData::Number:
    case TransportErrorData::HexNumber:
      return fmt::format(tmpl, static_cast<std::uint32_t>(numbers[0]));
    case TransportErrorData::None:
      return std::string(row.message);
    case TransportErrorData::TwoNumbers:
      return fmt::format(tmpl, numbers[0], numbers[1]);
    case TransportErrorData::ThreeNumbers:
      return fmt::format(tmpl, numbers[0], numbers[1], numbers[2]);
    case TransportErrorData::FeaturePlatform:
      return fmt::format(tmpl, text, platform);
  }
  return std::string(row.message);
}

std::string fmt_transport_error(const TransportError& error) { return error.message(); }

Result<void, TransportError> err_multicast_ttl(const std::error_code& ec) {
  return wrap_os(ec, "failed to set multicast TTL");
}

Result<void, TransportError> err_multicast_loopback(const std::error_code& ec) {
  return wrap_os(ec, "failed to set multicast loopback");
}

Result<void, TransportError> err_join_multicast(const std::error_code& ec) {
  return wrap_os(ec, "failed to join multicast group");
}

std::string err_not_multicast(std::string_view address) {
  return fmt::format("{} is not a multicast address", address);
}

}  // namespace tarvo::transport
