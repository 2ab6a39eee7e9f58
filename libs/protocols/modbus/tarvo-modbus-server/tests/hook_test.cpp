/*
 * Checks how parse-failed frames reach traffic subscribers and how a hook is driven through its
 * interface. The first two tests feed `publish_raw_frame` a null sender, a sender whose receivers
 * are gone, and a channel that overflows, then inspect `try_recv` results. The third runs two
 * requests through a scripted hook on one `io_context`, as the server would: `on_request` first,
 * then `on_response` with either the hook's answer or a substituted exception.
 */
#include "tarvo/modbus/hook.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace tarvo::modbus {
namespace {

// Both calls must be quiet no-ops: one with no sender at all, one whose only receiver has been
// dropped.
TEST(PublishRawFrame, WithoutSenderOrReceiverNothingHappens) {
  const Bytes frame = {0x00, 0x01, 0x00, 0x05};
  publish_raw_frame(nullptr, frame, std::string("invalid Modbus frame: x"));  // no sender at all

  auto [tx, rx] = make_traffic_channel();
  { auto drop = std::move(rx); }  // every receiver gone
  publish_raw_frame(&tx, frame, std::nullopt);
  // A later receiver sees only what is sent after it subscribed.
  auto late = tx.subscribe();
  // An empty error, not a record, shows the frame published before this subscription was not kept
  // for it.
  EXPECT_TRUE(late.try_recv().error().is_empty());
}

TEST(PublishRawFrame, CopiesTheBytesAndKeepsTheLast256) {
  auto [tx, rx] = make_traffic_channel();
  Bytes frame = {0xAA, 0xBB};
  publish_raw_frame(&tx, frame, std::string("Modbus frame checksum mismatch"));
  // Changing the source after publishing must not show up in the received record.
  frame[0] = 0x00;  // the record holds its own copy
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (TrafficRecord{{0xAA, 0xBB}, "Modbus frame checksum mismatch"}));

  // 257 records without a read: one missed, then the other 256 in order.
  for (int i = 0; i < 257; ++i) {
    // Two bytes per record keep all 257 payloads distinct: i = 256 gives {0x00, 0x01}, while i = 0
    // gave {0x00, 0x00}.
    const std::uint8_t b[] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    publish_raw_frame(&tx, b, std::nullopt);
  }
  // The channel holds 256 records, so after 257 sends the oldest is gone; the first read reports
  // the gap instead of a record.
  auto lagged = rx.try_recv();
  ASSERT_FALSE(lagged.has_value());
  EXPECT_TRUE(lagged.error().is_lagged());
  EXPECT_EQ(lagged.error().missed, 1u);
  // The surviving records start at i = 1 and come out in send order.
  for (int i = 1; i < 257; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_value()) << i;
    EXPECT_EQ(r->raw, (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
    EXPECT_FALSE(r->error.has_value());
  }
  // After the 256 survivors the channel is drained.
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

// A hook as the engine writes one: answers some requests itself, delays
// replies and suppresses exception responses. The server's side holds the
// context only through the shared pointer handed to both calls.
class ScriptedHook final : public ModbusHook {
 public:
  std::string debug_description() const override { return "ScriptedHook"; }

  asio::awaitable<std::optional<ModbusResponse>> on_request(RequestContextPtr context) override {
    // Only unit 9 is answered by the hook itself; every other unit gets no answer, so the caller
    // must build a response.
    if (context->unit_id == 9) co_return ModbusResponse::ReadExceptionStatus{0x55};
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ModbusResponse>> on_response(RequestContextPtr context,
                                                             ModbusResponse response) override {
    // The 5 ms wait suspends each request inside the hook, so the two spawned requests interleave
    // on the shared `io_context`.
    asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await delay.async_wait(asio::use_awaitable);
    // Exception responses are dropped here and never reach `seen_transactions`.
    if (response.tag() == kExceptionResponseTag) co_return std::nullopt;
    seen_transactions.push_back(context->transaction_id);
    co_return response;
  }

  std::vector<std::uint16_t> seen_transactions;
};

// Plays the server's side: asks the hook first, substitutes a gateway exception when it declines,
// then passes that response through `on_response` and records the final result.
asio::awaitable<void> serve_one(ModbusHookPtr hook, std::uint8_t unit, std::uint16_t transaction,
                                std::vector<std::optional<ModbusResponse>>* replies) {
  auto context = std::make_shared<const RequestContext>(
      RequestContext{ModbusRequest::ReadExceptionStatus{}, transaction, unit, 7, {}});
  auto answer = co_await hook->on_request(context);
  ModbusResponse response = answer ? std::move(*answer)
                                   : ModbusResponse{ModbusResponse::Exception{
                                         7, ExceptionCode::GatewayTargetFailedToRespond}};
  auto final_response = co_await hook->on_response(std::move(context), std::move(response));
  replies->push_back(std::move(final_response));
}

TEST(ModbusHook, AnswersDelaysAndSuppressesThroughTheInterface) {
  auto hook = std::make_shared<ScriptedHook>();
  std::vector<std::optional<ModbusResponse>> replies;
  asio::io_context io;
  // Unit 9, transaction 41, is answered by the hook; unit 2, transaction 42, falls back to the
  // exception, which is then suppressed.
  asio::co_spawn(io, serve_one(hook, 9, 41, &replies), asio::detached);
  asio::co_spawn(io, serve_one(hook, 2, 42, &replies), asio::detached);
  io.run();
  ASSERT_EQ(replies.size(), 2u);
  // Completion order is not fixed by the test, so the answered reply is found by which slot holds
  // a value.
  const int answered = replies[0].has_value() ? 0 : 1;
  ASSERT_TRUE(replies[answered].has_value());
  EXPECT_EQ(*replies[answered], ModbusResponse{ModbusResponse::ReadExceptionStatus{0x55}});
  EXPECT_FALSE(replies[1 - answered].has_value()) << "the exception response was suppressed";
  // Only transaction 41 reached the push in `on_response`; 42 left earlier as a suppressed
  // exception.
  EXPECT_EQ(hook->seen_transactions, std::vector<std::uint16_t>{41});
  EXPECT_EQ(hook->debug_description(), "ScriptedHook");
}

}  // namespace
}  // namespace tarvo::modbus
