#include "tarvo/modbus/serial_server.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/core/endpoint.hpp"
#include "tarvo/modbus/ascii.hpp"
#include "tarvo/modbus/request_core.hpp"
#include "tarvo/modbus/rtu.hpp"
#include "tarvo/transport/open.hpp"

namespace tarvo::modbus {

using transport::Transport;
using transport::TransportErrorKind;

namespace {

constexpr std::size_t kChunkSize = 256;

using RecvResult = Result<std::size_t, TransportError>;

bool ends_with_line_end(const Bytes& buf) {
  return buf.size() >= 2 && buf[buf.size() - 2] == '\r' && buf[buf.size() - 1] == '\n';
}

bool has_line_end_before_last_two(const Bytes& buf) {
  for (std::size_t i = 0; i + 3 < buf.size(); ++i) {
    if (buf[i] == '\r' && buf[i + 1] == '\n') return true;
  }
  return false;
}

bool executed_on_broadcast(const ModbusRequest& request) {
  using R = ModbusRequest;
  return std::holds_alternative<R::WriteSingleCoil>(request.value) ||
         std::holds_alternative<R::WriteSingleRegister>(request.value) ||
         std::holds_alternative<R::WriteMultipleCoils>(request.value) ||
         std::holds_alternative<R::WriteMultipleRegisters>(request.value) ||
         std::holds_alternative<R::MaskWriteRegister>(request.value) ||
         std::holds_alternative<R::WriteFileRecord>(request.value);
}

// The reply ADU around an encoded response PDU.
Result<Bytes, ServerError> frame_serial_reply(SerialMode mode, std::uint8_t unit_id,
                                              std::span<const std::uint8_t> pdu) {
  auto adu =
      mode == SerialMode::Rtu ? encode_rtu_adu(unit_id, pdu) : encode_ascii_adu(unit_id, pdu);
  if (!adu) {
    return unexpected(ServerError::from_modbus(adu.error()));
  }
  return std::move(*adu);
}

// Writes one framed reply unless the token is cancelled first. True when it
// was (nothing, or part of the reply, was written), false when it was written.
// There is no time limit of the server's own on a write.
asio::awaitable<Result<bool, ServerError>> write_serial_adu(Transport transport,
                                                            async::CancellationToken token,
                                                            std::span<const std::uint8_t> adu) {
  auto written = co_await async::until_cancelled(
      token, transport::transport_send_all(std::move(transport), adu));
  if (!written) {
    co_return true;
  }
  if (!*written) {
    co_return unexpected(ServerError::from_transport(std::move(written->error())));
  }
  co_return false;
}

}  // namespace

asio::awaitable<Result<SerialServer, TransportError>> open_serial_server(
    async::Runtime& runtime, std::string uri, SerialServerConfig config,
    transport::LineClaimsPtr lines) {
  auto endpoint = core::parse_endpoint(uri);
  if (!endpoint) {
    co_return unexpected(TransportError::from_endpoint_error(endpoint.error()));
  }
  // A network endpoint is refused before it is opened: a device meant for a
  // serial line must not connect out. CAN schemes are left to open_transport,
  // which refuses them with its own text, also before opening anything.
  switch (endpoint->scheme) {
    case core::EndpointScheme::Tcp:
    case core::EndpointScheme::Udp:
      co_return unexpected(
          TransportError::with_text(TransportErrorKind::UnsupportedProtocol,
                                    "Modbus serial server requires serial:// endpoint"));
    case core::EndpointScheme::Serial:
    case core::EndpointScheme::Can:
    case core::EndpointScheme::Slcan:
      break;
  }
  transport::TransportConfig settings(*endpoint);
  auto opened = co_await transport::open_transport(runtime, std::move(*endpoint),
                                                   std::move(settings), nullptr, std::move(lines));
  if (!opened) {
    co_return unexpected(std::move(opened.error()));
  }
  auto valid = validate_serial_server_config(config);
  if (!valid) {
    (void)co_await transport::transport_close(*opened);
    co_return unexpected(valid.error());
  }
  co_return SerialServer{std::move(*opened), config};
}

asio::awaitable<Result<Bytes, ServerError>> read_serial_frame(Transport transport, SerialMode mode,
                                                              Duration inter_frame_timeout) {
  const std::size_t limit = serial_mode_limit(mode);
  Bytes frame;
  frame.reserve(limit);
  std::array<std::uint8_t, kChunkSize> chunk{};

  auto first = co_await transport::transport_recv(transport, chunk);
  std::optional<RecvResult> received(std::move(first));
  for (;;) {
    if (!received) {
      if (mode == SerialMode::Rtu) {
        co_return frame;  // the silence ended the frame
      }
      co_return unexpected(ServerError::idle_for(inter_frame_timeout));
    }
    if (!*received) {
      // A read time-out while an RTU frame's bytes are held is silence too:
      // with a read time-out not longer than the inter-frame time-out every
      // frame would otherwise be lost.
      if (mode == SerialMode::Rtu && !frame.empty() &&
          received->error().kind() == TransportErrorKind::SerialTimeout) {
        co_return frame;
      }
      co_return unexpected(ServerError::from_transport(std::move(received->error())));
    }
    std::size_t n = **received;
    if (n == 0) {
      co_return unexpected(ServerError::from_transport(TransportError::with_text(
          TransportErrorKind::ConnectionClosed, "serial stream closed during frame")));
    }
    if (frame.size() + n > limit) {
      co_return unexpected(
          ServerError::from_modbus(ModbusError::invalid_frame("serial ADU exceeds mode limit")));
    }
    frame.insert(frame.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (mode == SerialMode::Ascii && frame.size() >= 2) {
      if (ends_with_line_end(frame)) {
        co_return frame;
      }
      if (has_line_end_before_last_two(frame)) {
        co_return unexpected(ServerError::from_modbus(
            ModbusError::invalid_frame("trailing bytes after ASCII frame")));
      }
    }
    // The next chunk, or none when the silence came first; a chunk that
    // arrived as the silence ended is still taken.
    const auto deadline = async::deadline_after(inter_frame_timeout);
    received =
        co_await async::until_deadline(deadline, transport::transport_recv(transport, chunk));
  }
}

asio::awaitable<Result<SerialServerStats, ServerError>> run_serial_server(
    SerialServer server, StoreHandle handle, ModbusHookPtr hook,
    std::optional<TrafficSender> traffic, async::CancellationToken token) {
  SerialServerStats stats;
  const TrafficSender* sender = traffic ? &*traffic : nullptr;
  const SerialServerConfig config = server.config;
  // Frames for other units never reach the core, so its filter takes any unit.
  RequestCore core(UnitFilter{handle, config.unit_id, true}, std::move(hook), traffic);
  for (;;) {
    auto read = co_await async::until_cancelled(
        token, read_serial_frame(server.transport, config.mode, config.inter_frame_timeout));
    if (!read) {
      break;
    }
    if (!*read) {
      const ServerError& error = read->error();
      if (const auto* transport = std::get_if<TransportError>(&error.value)) {
        if (transport->kind() == TransportErrorKind::SerialTimeout) {
          continue;  // a quiet line
        }
        co_return unexpected(error);
      }
      ++stats.frame_errors;
      continue;
    }
    const Bytes& raw = **read;
    auto frame = config.mode == SerialMode::Rtu ? decode_rtu_adu(raw) : decode_ascii_adu(raw);
    if (!frame) {
      publish_raw_frame(sender, raw, frame.error().message());
      ++stats.frame_errors;
      continue;
    }
    const std::uint8_t unit = frame->unit_id;
    if (unit != 0 && unit != config.unit_id) {
      ++stats.ignored;
      continue;
    }
    if (unit == 0) {
      // A broadcast gets no reply and no hook call; only the writes execute.
      auto decoded = decode_request_pdu(frame->pdu);
      if (decoded && executed_on_broadcast(*decoded)) {
        (void)dispatch_request(handle, config.unit_id, std::move(*decoded));
        ++stats.broadcasts;
      } else {
        ++stats.ignored;
      }
      continue;
    }
    // A PDU that does not decode is answered, but not published: only the
    // frames the line's own checks refuse are.
    const RequestFrame request{frame->pdu, 0, unit, {}};
    std::optional<std::span<const std::uint8_t>> pdu;
    if (core.has_hook()) {
      pdu = co_await core.answer(request);
    } else {
      pdu = core.answer_directly(request);
    }
    if (!pdu) {
      ++stats.requests;  // the hook decided that no reply is sent
      continue;
    }
    // Once the token is cancelled nothing more of a reply is written.
    if (token.is_cancelled()) {
      break;
    }
    auto adu = frame_serial_reply(config.mode, unit, *pdu);
    if (!adu) {
      co_return unexpected(std::move(adu.error()));
    }
    core.reply_framed();
    auto sent = co_await write_serial_adu(server.transport, token, *adu);
    if (!sent) {
      co_return unexpected(std::move(sent.error()));
    }
    if (*sent) {
      break;
    }
    ++stats.requests;
  }
  auto closed = co_await transport::transport_close(server.transport);
  if (!closed) {
    co_return unexpected(ServerError::from_transport(std::move(closed.error())));
  }
  co_return stats;
}

}  // namespace tarvo::modbus
