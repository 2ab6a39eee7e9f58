#include "tarvo/modbus/tcp_server.hpp"

#include <cerrno>
#include <array>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarvo/async/cancellation.hpp"
#include "tarvo/async/race.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/async/token_watch.hpp"
#include "tarvo/core/endpoint.hpp"
#include "tarvo/modbus/mbap.hpp"
#include "tarvo/modbus/request_core.hpp"

namespace tarvo::modbus {

using transport::TcpConnection;
using transport::TransportErrorKind;

namespace {

// Once the server is told to stop, a reply still being written gets this long.
constexpr auto kStopWriteGrace = std::chrono::seconds(5);
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// ------------------------------------------------------------ reading frames

enum class FrameOutcome { Frame, ClosedBeforeFrame };

struct FrameRead {
  FrameOutcome outcome = FrameOutcome::Frame;
  std::size_t size = 0;  // the whole ADU in the buffer
};

// What a failed frame read leaves to publish: the header or the whole ADU.
struct FrameFailure {
  ServerError error;
  std::size_t publish = 0;  // bytes at the start of the buffer to publish; 0: none
};

// Reads one ADU into `buf`: at most 7 header bytes first, then exactly the
// announced remainder, so nothing of a following frame is consumed.
asio::awaitable<Result<FrameRead, FrameFailure>> read_tcp_frame(
    TcpConnection conn, std::span<std::uint8_t, kMaxMbapAduSize> buf) {
  auto first = co_await transport::stream_read(conn, buf.first(kMbapHeaderSize),
                                               transport::ReadStart::Reactor);
  if (!first) {
    co_return unexpected(FrameFailure{ServerError::from_transport(std::move(first.error())), 0});
  }
  if (*first == 0) {
    co_return FrameRead{FrameOutcome::ClosedBeforeFrame, 0};
  }
  if (*first < kMbapHeaderSize) {
    auto rest = co_await read_tcp_frame_bytes(conn, buf.subspan(*first, kMbapHeaderSize - *first));
    if (!rest) {
      co_return unexpected(FrameFailure{ServerError::from_transport(std::move(rest.error())), 0});
    }
  }
  auto total = check_mbap_header(buf.first(kMbapHeaderSize));
  if (!total) {
    co_return unexpected(FrameFailure{ServerError::from_modbus(total.error()), kMbapHeaderSize});
  }
  auto body =
      co_await read_tcp_frame_bytes(conn, buf.subspan(kMbapHeaderSize, *total - kMbapHeaderSize));
  if (!body) {
    co_return unexpected(FrameFailure{ServerError::from_transport(std::move(body.error())), 0});
  }
  co_return FrameRead{FrameOutcome::Frame, *total};
}

enum class WaitOutcome { Cancelled, TimedOut, Read };

struct FrameWait {
  WaitOutcome outcome = WaitOutcome::Read;
  std::optional<Result<FrameRead, FrameFailure>> read;
};

// What races a session's frame reads: the token and the request deadline.
// A parallel group per request (a timer, a token waiter and their
// cancellations) costs several task hops on every request; this costs one.
// The token is watched once for the whole session (a TokenWatch) and the
// idle timer is re-armed only when it fires early; either cuts the read in
// progress short through a cancellation signal. Everything here runs on the
// session's strand.
class FrameWatch : public std::enable_shared_from_this<FrameWatch> {
 public:
  FrameWatch(asio::any_io_executor strand, async::CancellationToken token)
      : strand_(std::move(strand)), token_(std::move(token)), timer_(strand_) {}

  void start() {
    token_watch_ = async::TokenWatch(strand_, token_, [self = weak_from_this()] {
      if (auto watch = self.lock()) watch->expire(WaitOutcome::Cancelled);
    });
  }

  // The slot the session loop runs under: a cut ends the read it waits in.
  asio::cancellation_slot cut_slot() { return cut_read_.slot(); }

  // Ends the watch; its pending waits complete as cancelled.
  void stop() {
    token_watch_.stop();
    timer_.cancel();
  }

  // Reads one frame unless the token or the deadline cuts it short.
  asio::awaitable<FrameWait> read(TcpConnection conn, std::span<std::uint8_t, kMaxMbapAduSize> buf,
                                  async::Clock::time_point deadline) {
    if (token_.is_cancelled()) {
      co_return FrameWait{WaitOutcome::Cancelled, std::nullopt};
    }
    deadline_ = deadline;
    outcome_ = WaitOutcome::Read;
    reading_ = true;
    if (!armed_) arm();
    std::optional<Result<FrameRead, FrameFailure>> result;
    std::exception_ptr failure;
    try {
      result = co_await read_tcp_frame(std::move(conn), buf);
    } catch (const std::system_error& e) {
      if (outcome_ == WaitOutcome::Read)
        failure = std::current_exception();  // not ours: the task is aborted
    }
    reading_ = false;
    if (failure) std::rethrow_exception(failure);
    if (outcome_ != WaitOutcome::Read) {
      co_return FrameWait{outcome_, std::nullopt};
    }
    co_return FrameWait{WaitOutcome::Read, std::move(result)};
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    auto self = shared_from_this();
    timer_.async_wait(asio::bind_executor(strand_, [self](std::error_code ec) {
      self->armed_ = false;
      if (ec || !self->reading_) return;  // stopped, or re-armed by the next read
      if (async::Clock::now() >= self->deadline_) {
        self->expire(WaitOutcome::TimedOut);
      } else {
        self->arm();  // the deadline moved on since the timer was set
      }
    }));
  }

  void expire(WaitOutcome why) {
    if (!reading_ || outcome_ != WaitOutcome::Read) return;
    outcome_ = why;
    cut_read_.emit(asio::cancellation_type::terminal);
  }

  asio::any_io_executor strand_;
  async::CancellationToken token_;
  asio::steady_timer timer_;
  async::TokenWatch token_watch_;
  asio::cancellation_signal cut_read_;
  async::Clock::time_point deadline_{};
  WaitOutcome outcome_ = WaitOutcome::Read;
  bool reading_ = false;
  bool armed_ = false;
};

// Stops a session's watch however the session ends.
struct StopWatch {
  std::shared_ptr<FrameWatch> watch;
  ~StopWatch() { watch->stop(); }
};

// ------------------------------------------------------------ writing replies

asio::awaitable<void> stop_grace(async::CancellationToken token) {
  co_await token.cancelled();
  co_await async::sleep_for(kStopWriteGrace);
}

// Writes one whole reply. The token does not cut a write short, but once it
// is cancelled the write has 5 more seconds: a client that stopped reading
// cannot hold the stop up.
asio::awaitable<Result<void, ServerError>> write_reply(TcpConnection conn,
                                                       std::span<const std::uint8_t> adu,
                                                       async::CancellationToken token) {
  // A reply nearly always fits the socket buffer: then it goes out here,
  // without the race below and its task hops.
  std::size_t written = 0;
  if (auto done = transport::stream_write_now(conn, adu, written)) {
    if (!*done) co_return unexpected(ServerError::from_transport(std::move(done->error())));
    co_return Result<void, ServerError>{};
  }
  auto raced =
      co_await async::race(stop_grace(token), transport::stream_write_all(conn, adu, written));
  if (auto& finished = std::get<0>(raced.values)) {
    if (!*finished) {
      co_return unexpected(ServerError::from_transport(std::move(finished->error())));
    }
    co_return Result<void, ServerError>{};
  }
  co_return unexpected(ServerError::from_transport(
      transport::TransportError::operation_timeout(Duration::from_secs(kStopWriteGrace.count()))));
}

// ------------------------------------------------------------ one request

// A shutdown failure takes the place of the session's own result.
Result<void, ServerError> end_with_shutdown(const TcpConnection& conn,
                                            Result<void, ServerError> result) {
  auto shut = transport::shutdown_send(conn);
  if (!shut) {
    return unexpected(ServerError::from_transport(std::move(shut.error())));
  }
  return result;
}

// ------------------------------------------------------------ accepting

enum class AcceptErrorClass { Retry, Backoff, Fatal };

// Which accept failures end the server. A connection's own trouble (a failed
// option, a reset before the accept) and the network errors accept passes on
// belong to one client; running out of descriptors or memory is waited out;
// only a listener that cannot accept at all is the server's end.
AcceptErrorClass classify_accept_error(const transport::TransportError& error) {
  switch (error.kind()) {
    case TransportErrorKind::ConnectionClosed:  // the connection limit was closed
      return AcceptErrorClass::Fatal;
    case TransportErrorKind::Io:
      break;
    default:
      return AcceptErrorClass::Retry;
  }
  switch (error.os_error()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptErrorClass::Backoff;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptErrorClass::Fatal;
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
    case ETIMEDOUT:
    case ENOTCONN:
      return AcceptErrorClass::Retry;
    default:
      // Unknown: not worth ending a device for, but not worth spinning on.
      return AcceptErrorClass::Backoff;
  }
}

struct AcceptWait {
  bool cancelled = false;
  std::optional<SessionJoinResult> finished;
  std::optional<Result<TcpConnection, transport::TransportError>> accepted;
};

using JoinNext = asio::awaitable<std::optional<SessionJoinResult>>;

// The accept loop's one wait: the token (looked at first), a finished session
// (`join`, absent while the set is empty) and the next connection, whichever
// completes first. What the other branches produced by then is kept: a
// session's result is tallied, and a connection accepted as the token fired is
// handed back, for the loop to close unserved.
asio::awaitable<AcceptWait> wait_for_accept(transport::TcpListener listener,
                                            std::optional<JoinNext> join,
                                            async::CancellationToken token) {
  AcceptWait wait;
  if (!join) {
    auto raced = co_await async::race(std::move(token), transport::accept_tcp_connection(listener));
    wait.cancelled = raced.stopped;
    wait.accepted = std::move(std::get<0>(raced.values));
    co_return wait;
  }
  auto raced = co_await async::race(std::move(token), std::move(*join),
                                    transport::accept_tcp_connection(listener));
  wait.cancelled = raced.stopped;
  if (auto& finished = std::get<0>(raced.values)) {
    wait.finished = std::move(*finished);
  }
  wait.accepted = std::move(std::get<1>(raced.values));
  co_return wait;
}

asio::awaitable<bool> backoff() {
  co_await async::sleep_for(kAcceptBackoff);
  co_return true;
}

// Counts a client off however its task ends: an error, a panic, or the task
// being aborted.
struct CountOff {
  std::shared_ptr<ClientCount> clients;
  ~CountOff() {
    if (clients) {
      clients->remove();
    }
  }
};

asio::awaitable<Result<void, ServerError>> connection_task(
    TcpConnection conn, Duration request_timeout, UnitFilter filter, async::CancellationToken token,
    ModbusHookPtr hook, std::optional<TrafficSender> traffic,
    std::shared_ptr<ClientCount> clients) {
  CountOff count_off{std::move(clients)};
  // The connection (socket and permit) goes with the session's frame, before
  // the count-off.
  auto result = co_await run_tcp_session(std::move(conn), request_timeout, std::move(filter),
                                         std::move(token), std::move(hook), std::move(traffic));
  co_return result;
}

}  // namespace

// ------------------------------------------------------------ client count

ClientCount::ClientCount() {
  auto [tx, rx] = async::Watch<std::uint32_t>::create(0);
  sender_ = std::move(tx);
}

void ClientCount::add() {
  count_.fetch_add(1);
  publish();
}

void ClientCount::remove() {
  count_.fetch_sub(1);
  publish();
}

// One publisher at a time sends the count as it stands when it looks; a
// change made while another thread publishes leaves `dirty_` set, and that
// publisher sends again before it lets go. The last send therefore always
// follows the last change.
void ClientCount::publish() {
  dirty_.store(true);
  for (;;) {
    bool expected = false;
    if (!publishing_.compare_exchange_strong(expected, true)) {
      return;
    }
    while (dirty_.exchange(false)) {
      sender_.send(count_.load());
    }
    publishing_.store(false);
    if (!dirty_.load()) {
      return;
    }
  }
}

// ------------------------------------------------------------ public

asio::awaitable<Result<TcpServer, TransportError>> bind_tcp_server(std::string listen_address,
                                                                   ModbusServerConfig config) {
  auto valid = validate_server_config(config);
  if (!valid) {
    co_return unexpected(valid.error());
  }
  auto endpoint = core::parse_endpoint(listen_address);
  if (!endpoint) {
    co_return unexpected(TransportError::from_endpoint_error(endpoint.error()));
  }
  auto listener = co_await transport::bind_listener(std::move(*endpoint), config.tcp);
  if (!listener) {
    co_return unexpected(std::move(listener.error()));
  }
  co_return TcpServer{std::move(*listener), std::move(config), std::make_shared<ClientCount>()};
}

asio::awaitable<Result<void, TransportError>> read_tcp_frame_bytes(TcpConnection conn,
                                                                   std::span<std::uint8_t> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = co_await transport::stream_read(conn, buf.subspan(filled));
    if (!n) {
      co_return unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      co_return unexpected(transport::TransportError::with_text(
          TransportErrorKind::ConnectionClosed, "peer closed during Modbus TCP frame"));
    }
    filled += *n;
  }
  co_return Result<void, TransportError>{};
}

void tally_session_result(ServerStats& stats, const std::optional<SessionJoinResult>& finished) {
  if (!finished) {
    return;
  }
  if (finished->has_value() && finished->value().has_value()) {
    ++stats.sessions_ok;
  } else {
    ++stats.sessions_failed;
  }
}

namespace {

asio::awaitable<Result<void, ServerError>> session_loop(
    TcpConnection conn, Duration request_timeout, UnitFilter filter, async::CancellationToken token,
    ModbusHookPtr hook, std::optional<TrafficSender> traffic, std::shared_ptr<FrameWatch> watch) {
  const TrafficSender* sender = traffic ? &*traffic : nullptr;
  RequestCore core(std::move(filter), std::move(hook), traffic);
  std::array<std::uint8_t, kMaxMbapAduSize> buf{};
  Bytes reply;
  for (;;) {
    // The first read of every frame completes through the worker's queue,
    // even when its bytes are there already: a client that sends requests
    // back to back does not hold up the other connections of this worker.
    const auto deadline = async::deadline_after(request_timeout);
    auto wait = co_await watch->read(conn, std::span<std::uint8_t, kMaxMbapAduSize>(buf), deadline);
    if (wait.outcome == WaitOutcome::Cancelled) {
      co_return end_with_shutdown(conn, {});
    }
    if (wait.outcome == WaitOutcome::TimedOut) {
      co_return end_with_shutdown(conn, unexpected(ServerError::idle_for(request_timeout)));
    }
    auto& read = *wait.read;
    if (!read) {
      if (read.error().publish > 0) {
        publish_raw_frame(sender, std::span<const std::uint8_t>(buf.data(), read.error().publish),
                          read.error().error.message());
      }
      co_return unexpected(std::move(read.error().error));
    }
    if (read->outcome == FrameOutcome::ClosedBeforeFrame) {
      co_return Result<void, ServerError>{};
    }
    std::span<const std::uint8_t> adu(buf.data(), read->size);
    auto frame = parse_mbap_frame(adu);
    if (!frame) {
      publish_raw_frame(sender, adu, frame.error().message());
      co_return unexpected(ServerError::from_modbus(frame.error()));
    }
    const RequestFrame request{frame->pdu, frame->transaction_id, frame->unit_id, adu};
    std::span<const std::uint8_t> pdu;
    if (core.has_hook()) {
      auto answered = co_await core.answer(request);
      if (!answered) {
        continue;  // the hook dropped the reply
      }
      pdu = *answered;
    } else {
      pdu = core.answer_directly(request);
    }
    auto framed = encode_mbap_adu_into(frame->transaction_id, frame->unit_id, pdu, reply);
    if (!framed) {
      co_return unexpected(ServerError::from_modbus(framed.error()));
    }
    core.reply_framed();
    auto written = co_await write_reply(conn, reply, token);
    if (!written) {
      co_return written;
    }
  }
}

}  // namespace

asio::awaitable<Result<void, ServerError>> run_tcp_session(
    TcpConnection conn, Duration request_timeout, UnitFilter filter, async::CancellationToken token,
    ModbusHookPtr hook, std::optional<TrafficSender> traffic) {
  auto strand = co_await asio::this_coro::executor;
  // The socket was made on the accepting task's worker; here its readiness
  // wakes this session's worker directly.
  transport::move_to_executor(conn, strand);
  auto watch = std::make_shared<FrameWatch>(strand, token);
  watch->start();
  StopWatch stop_watch{watch};
  // The loop runs under the watch's signal, which only ever fires while the
  // loop waits for a frame.
  auto result = co_await asio::co_spawn(
      strand,
      session_loop(std::move(conn), request_timeout, std::move(filter), std::move(token),
                   std::move(hook), std::move(traffic), watch),
      asio::bind_cancellation_slot(watch->cut_slot(), asio::use_awaitable));
  co_return result;
}

asio::awaitable<Result<ServerStats, ServerError>> run_tcp_server(
    async::Runtime& runtime, TcpServer server, UnitFilter filter, ModbusHookPtr hook,
    std::optional<TrafficSender> traffic, async::CancellationToken token) {
  ServerStats stats;
  // The sessions hang off a child token, so that a listener failure can stop
  // them the same orderly way a cancellation does.
  async::CancellationToken session_token = token.child();
  async::TaskSet<Result<void, ServerError>> sessions;
  std::optional<ServerError> failure;
  for (;;) {
    std::optional<JoinNext> join;
    if (!sessions.empty()) {
      join.emplace(sessions.join_next());
    }
    auto wait = co_await wait_for_accept(server.listener, std::move(join), token);
    tally_session_result(stats, wait.finished);
    if (wait.cancelled) {
      break;  // a connection accepted in the same moment is closed unserved
    }
    if (!wait.accepted) {
      continue;
    }
    if (!*wait.accepted) {
      const auto& error = wait.accepted->error();
      auto kind = classify_accept_error(error);
      if (kind == AcceptErrorClass::Fatal) {
        failure = ServerError::from_transport(error);
        break;
      }
      if (kind == AcceptErrorClass::Backoff) {
        auto slept = co_await async::until_cancelled(token, backoff());
        if (!slept) {
          break;
        }
      }
      continue;
    }
    ++stats.accepted;
    server.clients->add();
    sessions.spawn(
        runtime, connection_task(std::move(**wait.accepted), server.config.request_timeout, filter,
                                 session_token, hook, traffic, server.clients));
  }
  session_token.cancel();
  for (;;) {
    auto finished = co_await sessions.join_next();
    if (!finished) {
      break;
    }
    tally_session_result(stats, finished);
  }
  if (failure) {
    co_return unexpected(std::move(*failure));
  }
  co_return stats;
}

}  // namespace tarvo::modbus
