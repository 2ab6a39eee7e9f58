/*
 * Builds and formats the transport's errors. Each kind has a row in transport_error_table that
 * holds its message template. Static checks keep the table, the variant's alternatives and the
 * kind count in step, so one index finds both a kind's row and its alternative. with_text maps a
 * run-time kind onto its alternative through an array of per-index builders, and message() fills
 * the row's template with the fields of the alternative that is held. The OS helpers turn a failed
 * std::error_code into an invalid-configuration error that carries the system's text.
 */
#include "tarvo/transport/error.hpp"

#include "tarvo/core/os_error.hpp"
#include "tarvo/core/variant.hpp"

namespace tarvo::transport {

namespace {

// The rows of the table stand at their kinds' indexes, as the alternatives do.
constexpr bool rows_in_tag_order() {
  for (std::size_t i = 0; i < kTransportErrorKinds; ++i) {
    if (static_cast<std::size_t>(transport_error_table[i].kind) != i) return false;
  }
  return true;
}
// With the row check below, one index stands for a kind, its table row and its variant
// alternative, and any mismatch among them fails the build.
static_assert(std::variant_size_v<TransportError::Variant> == kTransportErrorKinds);
static_assert(rows_in_tag_order());

// with_text for the kind at index I.
template <std::size_t I>
TransportError with_text_at(std::string text) {
  using Alternative = std::variant_alternative_t<I, TransportError::Variant>;
  // Alternatives that can be built from a string get the text; the others are default-constructed
  // and the text is dropped.
  if constexpr (requires(std::string t) { Alternative{std::move(t)}; }) {
    return {Alternative{std::move(text)}};
  } else {
    return {Alternative{}};
  }
}

template <std::size_t... I>
constexpr auto make_text_builders(std::index_sequence<I...>) {
  // There is one builder per index, so a kind known only at run time selects an alternative fixed
  // at compile time: with_text(kind) calls with_text_at<index of kind>.
  return std::array<TransportError (*)(std::string), sizeof...(I)>{&with_text_at<I>...};
}

constexpr auto kTextBuilders = make_text_builders(std::make_index_sequence<kTransportErrorKinds>{});

Result<void, TransportError> wrap_os(const std::error_code& ec, std::string_view what) {
  // An empty code means the call succeeded, so no error is built.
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

int TransportError::os_error() const {
  const Io* io = std::get_if<Io>(&value);
  // Only Io carries an OS error number; every other kind reports 0.
  return io != nullptr ? io->os_error : 0;
}

TransportError TransportError::io(int errnum) { return {Io{core::os_error_text(errnum), errnum}}; }

TransportError TransportError::io(const std::error_code& ec) {
  // Only codes in the system or generic category hold errno values; a code from any other category
  // keeps its text but stores 0, so os_error() never reads it as an OS number.
  const bool from_os =
      ec.category() == std::system_category() || ec.category() == std::generic_category();
  return {Io{core::os_error_text(ec), from_os ? ec.value() : 0}};
}

TransportError TransportError::with_text(TransportErrorKind kind, std::string text) {
  return kTextBuilders[static_cast<std::size_t>(kind)](std::move(text));
}

TransportError TransportError::from_endpoint_error(const core::EndpointError& e) {
  // UnsupportedProtocol keeps its own kind; every other endpoint error kind becomes
  // InvalidEndpoint, and the parser's text is kept.
  if (e.kind == core::EndpointError::Kind::UnsupportedProtocol)
    return {UnsupportedProtocol{e.text}};
  return {InvalidEndpoint{e.text}};
}

std::string TransportError::message() const {
  const std::string_view text = transport_error_row(kind()).message;
  // The template is taken from the table at run time, so its placeholders are checked only when it
  // is formatted; each lambda passes its alternative's fields in the order the row's template
  // expects.
  const auto tmpl = fmt::runtime(text);
  return std::visit(
      core::Overloaded{
          [&](const Io& e) { return fmt::format(tmpl, e.text); },
          [&]<TransportErrorKind K>(const Text<K>& e) { return fmt::format(tmpl, e.text); },
          [&]<TransportErrorKind K>(const Timeout<K>& e) { return fmt::format(tmpl, e.after); },
          [&](const MaxRetriesExhausted& e) { return fmt::format(tmpl, e.attempts); },
          [&](const UnsupportedFeature& e) { return fmt::format(tmpl, e.feature, e.platform); },
          [&](const InvalidCanDataLength& e) { return fmt::format(tmpl, e.max, e.got); },
          [&](const InsufficientData& e) {
            return fmt::format(tmpl, e.offset, e.needed, e.remaining);
          },
          [&](const FrameTooLong& e) { return fmt::format(tmpl, e.max, e.actual); },
          [&](const ServiceFault& e) { return fmt::format(tmpl, e.code); },
          [&](const BufferOverflow& e) { return fmt::format(tmpl, e.capacity, e.required); },
          [&]<TransportErrorKind K>(const Plain<K>&) { return std::string(text); },
      },
      value);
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
