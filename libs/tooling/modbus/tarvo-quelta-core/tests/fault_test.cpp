/*
 * Tests the traffic hook a server calls around each Modbus request. on_request may answer early
 * with an exception override. on_response may delay, drop or flip one bit of the reply. on_reply
 * publishes the framed reply, and each request is published too, as FrameEvents on a broadcast
 * channel. The fixture builds a hook for one device entry bound to a unit, runs the calls in the
 * server's order through exchange, then drains the channel. The hook's random choices come from a
 * per-unit XorShift64 started by fault_rng_for_unit, so tests predict exact outcomes by replaying
 * the same draws, in the same order, on a reference generator.
 */
#include "tarvo/quelta/fault.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "tarvo/async/runtime.hpp"
#include "tarvo/async/task.hpp"
#include "tarvo/async/time.hpp"
#include "tarvo/modbus/testing/request_pdu.hpp"

namespace tarvo::quelta {
namespace {

using tarvo::modbus::ExceptionCode;
using tarvo::modbus::ModbusRequest;
using tarvo::modbus::ModbusResponse;
using tarvo::modbus::RequestContext;
using tarvo::modbus::RequestContextPtr;

// A context as a server hands it over, with the request's PDU bytes; they live
// as long as the context (a server keeps them for the request's hook calls).
RequestContextPtr context(ModbusRequest request, std::uint8_t unit, std::uint16_t tid = 7) {
  // Held keeps the PDU bytes and the context in one allocation, so the pdu the context was built
  // from lives exactly as long as the returned pointer or any copy of it.
  struct Held {
    tarvo::modbus::Bytes pdu;
    RequestContext context;
  };
  auto held = std::make_shared<Held>();
  held->pdu = tarvo::modbus::testing::encode_request_pdu(request);
  // The function code is read before the request is moved into the context on the next line;
  // reading it afterwards would query a moved-from request.
  const std::uint8_t fc = request.function_code();
  held->context = RequestContext{std::move(request), tid, unit, fc, held->pdu};
  // Aliasing constructor: the pointer shares ownership of the whole Held but points at its context
  // member.
  return RequestContextPtr(held, &held->context);
}

// What a server does once it has framed the hook's final response.
void reply_framed(TrafficHook& hook, const RequestContextPtr& ctx, const ModbusResponse& reply) {
  // Without this call no Send event is published: the cancellation test calls it by hand and then
  // sees exactly one Send event.
  hook.on_reply(*ctx, reply, tarvo::modbus::encode_response_pdu(reply));
}

// Both rates are fractions compared against a draw: 1.0 always triggers and 0.0 never does, as
// DropRates shows over 50 exchanges each.
FaultProfile profile_with(double drop, double flip) {
  FaultProfile p;
  p.drop_rate = drop;
  p.bit_flip_rate = flip;
  return p;
}

// Ten distinct words, so the XOR with a flipped copy has a popcount of exactly one in the single
// word that changed and zero elsewhere.
std::vector<std::uint16_t> ten_registers() {
  return {0x0000, 0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888, 0x9999};
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 64 slots; the most any test publishes before draining is the 50 Recv events of DropRates, so
    // none are lost to overflow.
    auto [tx, rx] = tarvo::async::Broadcast<FrameEvent>::create(64);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // One entry named "dev-1" for the given unit, no catch-all; the token is handed to the hook, and
  // the cancellation test passes a child token so that cancelling the parent ends a delay.
  std::shared_ptr<TrafficHook> fixed_hook(FaultProfile profile, std::uint8_t unit = 1,
                                          tarvo::async::CancellationToken token = {}) {
    return build_traffic_hook({FaultEntry{"dev-1", unit, std::move(profile)}}, std::nullopt, tx_,
                              token);
  }

  // The hook calls as a server makes them around the store's answer.
  std::optional<ModbusResponse> exchange(TrafficHook& hook, RequestContextPtr ctx,
                                         ModbusResponse stored) {
    // on_request yields an answer only when an exception override matches; that answer then
    // replaces the store's response, as a server skips the store.
    auto answered = tarvo::async::block_on(async_rt_, hook.on_request(ctx));
    // An empty result from on_response means the reply was dropped, so nothing is framed and no
    // Send event follows the Recv event.
    auto reply = tarvo::async::block_on(
        async_rt_, hook.on_response(ctx, answered ? *answered : std::move(stored)));
    if (reply) reply_framed(hook, ctx, *reply);
    return reply;
  }

  // Reads until try_recv reports nothing left; events come back in publish order, Recv before Send
  // for each exchange.
  std::vector<FrameEvent> drain() {
    std::vector<FrameEvent> out;
    for (;;) {
      auto r = rx_.try_recv();
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }

  tarvo::async::Runtime async_rt_;
  tarvo::async::BroadcastSender<FrameEvent> tx_;
  tarvo::async::BroadcastReceiver<FrameEvent> rx_;
};

TEST_F(FaultTest, DefaultProfilePublishesBothFramesAndDrawsTwice) {
  auto hook = fixed_hook(FaultProfile{});
  const ModbusRequest req = ModbusRequest::ReadHoldingRegisters{100, 3};
  const ModbusResponse stored = ModbusResponse::ReadHoldingRegisters{{1, 2, 3}};
  auto reply = exchange(*hook, context(req, 1, 0x1234), stored);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, stored);

  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  const FrameEvent& recv = events[0];
  EXPECT_EQ(recv.device_id, "dev-1");
  EXPECT_EQ(recv.direction, FrameDirection::Recv);
  EXPECT_EQ(recv.header().unit_id, 1);
  EXPECT_EQ(recv.header().transaction_id, 0x1234);
  EXPECT_EQ(recv.header().function, 3);
  EXPECT_FALSE(recv.header().is_exception);
  // Request PDU: function 3, start address 0x0064 (100) and count 3, both big-endian.
  EXPECT_EQ(recv.raw, (std::vector<std::uint8_t>{0x03, 0x00, 0x64, 0x00, 0x03}));
  EXPECT_EQ(recv.kind(), FrameKind::Decoded);
  EXPECT_FALSE(recv.error().has_value());
  const FrameEvent& send = events[1];
  EXPECT_EQ(send.direction, FrameDirection::Send);
  EXPECT_EQ(send.header().function, 3);
  EXPECT_EQ(send.header().transaction_id, 0x1234);
  // Response PDU: function 3, byte count 6, then the words 1, 2 and 3 as big-endian pairs.
  EXPECT_EQ(send.raw, (std::vector<std::uint8_t>{0x03, 0x06, 0, 1, 0, 2, 0, 3}));

  // The drop and the flip decision draws, nothing else.
  XorShift64 expected = fault_rng_for_unit(1);
  // Even at rates of zero the default profile takes the drop draw and the flip-decision draw; it
  // has no delay, so there is no third draw.
  expected.next();
  expected.next();
  EXPECT_EQ(hook->find_fault(1)->rng(), expected);
}

TEST_F(FaultTest, ForeignUnitIsLeftAlone) {
  // These rates would drop every reply for unit 1, so a reply that comes back intact proves unit 5
  // never reached the fault logic.
  auto hook = fixed_hook(profile_with(1.0, 1.0));
  const ModbusResponse mismatch =
      ModbusResponse::Exception{3, ExceptionCode::GatewayTargetFailedToRespond};
  auto reply = exchange(*hook, context(ModbusRequest::ReadHoldingRegisters{0, 1}, 5), mismatch);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, mismatch);
  EXPECT_TRUE(drain().empty());
  // An unchanged generator shows that no draw was taken for a unit without an entry.
  EXPECT_EQ(hook->find_fault(1)->rng(), fault_rng_for_unit(1));
  // Without a catch-all there is no fault for unit 5 at all.
  EXPECT_EQ(hook->find_fault(5), nullptr);
}

TEST_F(FaultTest, DropRates) {
  auto always = fixed_hook(profile_with(1.0, 0.0));
  for (int i = 0; i < 50; ++i) {
    auto reply = exchange(*always, context(ModbusRequest::ReadCoils{0, 8}, 1),
                          ModbusResponse::ReadCoils{std::vector<bool>(8, false)});
    EXPECT_FALSE(reply.has_value());
  }
  const auto events = drain();
  // The Recv event is published before the drop is decided, so each dropped exchange still leaves
  // one event.
  ASSERT_EQ(events.size(), 50u);  // only the "recv" events
  for (const auto& e : events) EXPECT_EQ(e.direction, FrameDirection::Recv);

  auto never = fixed_hook(profile_with(0.0, 0.0));
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(exchange(*never, context(ModbusRequest::ReadCoils{0, 8}, 1),
                         ModbusResponse::ReadCoils{std::vector<bool>(8, false)})
                    .has_value());
  }
}

TEST_F(FaultTest, FirstRepliesAreNotDroppedByAModestRate) {
  // With the bare unit id as seed the first draws were below 1.5e-8, so any
  // device with a drop rate lost its first reply after every start.
  for (std::uint8_t unit : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{247}}) {
    // With a flip rate of zero every exchange still takes a drop and a decision draw, so the three
    // drop checks use the 1st, 3rd and 5th fractions from the unit's generator.
    auto hook = fixed_hook(profile_with(0.1, 0.0), unit);
    int dropped = 0;
    for (int i = 0; i < 3; ++i) {
      if (!exchange(*hook, context(ModbusRequest::ReadCoils{0, 1}, unit),
                    ModbusResponse::ReadCoils{{true}}))
        ++dropped;
    }
    EXPECT_EQ(dropped, 0) << int(unit);
  }
}

TEST_F(FaultTest, BitFlipOnRegisterAndBitReplies) {
  // A flip rate of 1.0 flips on every reply that has a register or bit list.
  auto hook = fixed_hook(profile_with(0.0, 1.0));
  auto reply = exchange(*hook, context(ModbusRequest::ReadHoldingRegisters{0, 10}, 1),
                        ModbusResponse::ReadHoldingRegisters{ten_registers()});
  ASSERT_TRUE(reply.has_value());
  const auto& regs = std::get<ModbusResponse::ReadHoldingRegisters>(reply->value).values;
  int differing_bits = 0;
  for (std::size_t i = 0; i < regs.size(); ++i)
    differing_bits += std::popcount(std::uint16_t(regs[i] ^ ten_registers()[i]));
  EXPECT_EQ(differing_bits, 1);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  // The Send event matches the encoding of the altered reply, so the flip is applied before the
  // reply is framed.
  EXPECT_EQ(events[1].raw, tarvo::modbus::encode_response_pdu(*reply));

  // The exact bit follows from the draws in order: drop, decision, index, bit.
  XorShift64 ref = fault_rng_for_unit(1);
  // Drop and decision are taken as fractions; index and bit come from raw next() values reduced by
  // modulo.
  ref.next_fraction();
  ref.next_fraction();
  // The index is reduced by the register count (10) and the bit by the 16 bits of a word.
  const std::size_t index = ref.next() % 10;
  const unsigned bit = ref.next() % 16;
  EXPECT_EQ(regs[index], ten_registers()[index] ^ (1u << bit));

  // Eleven coils, not a multiple of eight; exactly one of them must change.
  std::vector<bool> coils = {true, false, true, true, false, false, true, false, true, true, false};
  auto coil_reply = exchange(*hook, context(ModbusRequest::ReadCoils{0, 11}, 1),
                             ModbusResponse::ReadCoils{coils});
  const auto& flipped = std::get<ModbusResponse::ReadCoils>(coil_reply->value).values;
  int differing = 0;
  for (std::size_t i = 0; i < coils.size(); ++i) differing += flipped[i] != coils[i];
  EXPECT_EQ(differing, 1);

  auto rw = exchange(*hook, context(ModbusRequest::ReadWriteMultipleRegisters{0, 2, 0, {1}}, 1),
                     ModbusResponse::ReadWriteMultipleRegisters{{0, 0}});
  const auto& rw_regs = std::get<ModbusResponse::ReadWriteMultipleRegisters>(rw->value).values;
  // Both registers start at zero, so a popcount of one over their OR means exactly one bit was set
  // across the pair.
  EXPECT_EQ(std::popcount(std::uint16_t(rw_regs[0] | rw_regs[1])), 1);
}

TEST_F(FaultTest, BitFlipNeverAltersOtherReplies) {
  auto hook = fixed_hook(profile_with(0.0, 1.0));
  // Write echoes, exceptions, FIFO and diagnostics replies come back unchanged, yet each still
  // costs the drop and decision draws.
  const ModbusResponse untouchable[] = {
      ModbusResponse::WriteSingleRegister{4, 0xFFFF},
      ModbusResponse::WriteMultipleCoils{0, 8},
      ModbusResponse::Exception{3, ExceptionCode::IllegalDataAddress},
      ModbusResponse::ReadFifoQueue{{1, 2, 3}},
      ModbusResponse::Diagnostics{0, 0xA5A5},
  };
  for (const auto& r : untouchable) {
    const XorShift64 before = hook->find_fault(1)->rng();
    auto reply = tarvo::async::block_on(
        async_rt_, hook->on_response(context(ModbusRequest::ReadCoils{0, 1}, 1), r));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, r);
    XorShift64 expected = before;
    expected.next();
    expected.next();
    EXPECT_EQ(hook->find_fault(1)->rng(), expected) << r.tag();
  }
  // An empty list takes the decision draw but no index draw.
  const XorShift64 before = hook->find_fault(1)->rng();
  auto empty = tarvo::async::block_on(
      async_rt_, hook->on_response(context(ModbusRequest::ReadHoldingRegisters{0, 1}, 1),
                                   ModbusResponse::ReadHoldingRegisters{{}}));
  // The empty list stays empty: the decision is drawn, but with no element there is nothing to
  // pick.
  EXPECT_EQ(*empty, ModbusResponse(ModbusResponse::ReadHoldingRegisters{{}}));
  XorShift64 expected = before;
  expected.next();
  expected.next();
  EXPECT_EQ(hook->find_fault(1)->rng(), expected);
}

TEST_F(FaultTest, ExceptionOverrides) {
  FaultProfile p;
  // Pairs of function code and exception code; function 3 is listed twice, and the first pair,
  // code 2, is the one applied.
  p.exception_overrides = {{3, 2}, {3, 6}, {6, 7}, {43, 255}};
  auto hook = fixed_hook(p);
  struct Case {
    ModbusRequest request;
    std::optional<ModbusResponse> answer;
  };
  const Case cases[] = {
      // First match wins.
      {ModbusRequest::ReadHoldingRegisters{0, 1},
       ModbusResponse::Exception{3, ExceptionCode::IllegalDataAddress}},
      // Codes outside the nine known ones become 4.
      {ModbusRequest::WriteSingleRegister{0, 1},
       ModbusResponse::Exception{6, ExceptionCode::ServerDeviceFailure}},
      {ModbusRequest::ReadDeviceIdentification{1, 0},
       ModbusResponse::Exception{43, ExceptionCode::ServerDeviceFailure}},
      {ModbusRequest::ReadInputRegisters{0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = tarvo::async::block_on(async_rt_, hook->on_request(context(c.request, 1)));
    EXPECT_EQ(answer, c.answer) << c.request.function_code();
  }
  // Requests answered by an override are still published as Recv events.
  EXPECT_EQ(drain().size(), 4u);  // every request is still published

  // The stored {42} is discarded because on_request already answered with the override.
  auto reply = exchange(*hook, context(ModbusRequest::ReadHoldingRegisters{0, 1}, 1),
                        ModbusResponse::ReadHoldingRegisters{{42}});
  EXPECT_EQ(reply, ModbusResponse(ModbusResponse::Exception{3, ExceptionCode::IllegalDataAddress}));
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].header().is_exception);
  EXPECT_EQ(events[1].header().function, 3);
  // 0x83 is function 3 with the exception bit set, followed by exception code 2.
  EXPECT_EQ(events[1].raw, (std::vector<std::uint8_t>{0x83, 0x02}));
}

TEST_F(FaultTest, UniformDelayDrawsFirstAndWaits) {
  FaultProfile p;
  // A range of one value still takes a delay draw, which comes before the drop and decision draws.
  p.delay = DelaySpec{DelaySpec::Uniform{150, 150}};
  auto hook = fixed_hook(p);
  const auto start = std::chrono::steady_clock::now();
  auto reply = exchange(*hook, context(ModbusRequest::ReadCoils{0, 1}, 1),
                        ModbusResponse::ReadCoils{{true}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.has_value());
  EXPECT_GE(took, std::chrono::milliseconds(150));
  // The upper bound only catches a wait that never ends.
  EXPECT_LT(took, std::chrono::seconds(5));
  XorShift64 expected = fault_rng_for_unit(1);
  for (int i = 0; i < 3; ++i) expected.next();  // delay, drop, flip decision
  EXPECT_EQ(hook->find_fault(1)->rng(), expected);

  FaultProfile spread;
  spread.delay = DelaySpec{DelaySpec::Uniform{10, 60}};
  auto spread_hook = fixed_hook(spread);
  XorShift64 ref = fault_rng_for_unit(1);
  for (int i = 0; i < 3; ++i) {
    // draw_delay_ms advances the same generator the hook uses, so each result must equal
    // next_in_range over 10..60 on a reference started alike.
    const std::uint64_t d = spread_hook->find_fault(1)->draw_delay_ms().value();
    EXPECT_EQ(d, ref.next_in_range(std::uint64_t{10}, std::uint64_t{60}));
    EXPECT_GE(d, 10u);
    EXPECT_LE(d, 60u);
  }

  // Fixed delays draw nothing.
  FaultProfile fixed;
  fixed.delay = DelaySpec{DelaySpec::Fixed{25}};
  auto fixed_h = fixed_hook(fixed);
  // A fixed delay is returned as-is and leaves the generator at its start state.
  EXPECT_EQ(fixed_h->find_fault(1)->draw_delay_ms(), 25u);
  EXPECT_EQ(fixed_h->find_fault(1)->rng(), fault_rng_for_unit(1));
}

TEST_F(FaultTest, CancellationEndsAnEndlessDelayAndTheReplyGoesOut) {
  FaultProfile p;
  // The largest u64 millisecond count, so only cancellation can end the wait.
  p.delay = DelaySpec{DelaySpec::Fixed{std::numeric_limits<std::uint64_t>::max()}};
  tarvo::async::CancellationToken parent;
  auto hook = fixed_hook(p, 1, parent.child());
  auto ctx = context(ModbusRequest::ReadCoils{0, 1}, 1);
  // Spawned so the test thread stays free to cancel while on_response waits.
  auto task =
      tarvo::async::spawn(async_rt_, hook->on_response(ctx, ModbusResponse::ReadCoils{{true}}));
  // Gives the task time to enter the delay before the check that it is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(task.is_finished());
  const auto start = std::chrono::steady_clock::now();
  parent.cancel();
  auto joined = tarvo::async::block_on(async_rt_, task.join());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(joined.has_value());
  // The outer optional is the join result and the inner one is on_response's: both present means
  // the wait ended and the reply was not dropped.
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(**joined, ModbusResponse(ModbusResponse::ReadCoils{{true}}));
  reply_framed(*hook, ctx, **joined);
  const auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  // Only Send, because on_request was never called for this context.
  EXPECT_EQ(events[0].direction, FrameDirection::Send);
}

TEST_F(FaultTest, UnitsAndCatchAll) {
  auto hook =
      build_traffic_hook({FaultEntry{"a", 0, FaultProfile{}}, FaultEntry{"b", 1, FaultProfile{}},
                          FaultEntry{"c", 1, profile_with(1.0, 0)}},
                         CatchAllFault{"any", FaultProfile{}}, tx_);
  // Units 0 and 1 start from the same generator state, since fault_rng_for_unit maps 0 to the same
  // seed as 1.
  EXPECT_EQ(hook->find_fault(0)->rng(), hook->find_fault(1)->rng());
  EXPECT_EQ(hook->find_fault(0)->rng(),
            hook->find_fault(9)->rng());  // the catch-all starts from 1 too
  // A later entry for a unit replaces the earlier one.
  EXPECT_EQ(hook->find_fault(1)->device_id, "c");
  // Unit 200 has no entry of its own, so the catch-all answers for it.
  EXPECT_EQ(hook->find_fault(200)->device_id, "any");

  exchange(*hook, context(ModbusRequest::ReadCoils{0, 1}, 200), ModbusResponse::ReadCoils{{true}});
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].device_id, "any");
  // The event carries the catch-all's id together with the unit the request actually addressed.
  EXPECT_EQ(events[0].header().unit_id, 200);
}

TEST_F(FaultTest, DebugForm) {
  auto hook = build_traffic_hook({FaultEntry{"dev-1", 1, FaultProfile{}}}, std::nullopt, tx_);
  const std::string text = hook->debug_description();
  const std::string fault = hook->find_fault(1)->debug_string();
  // The hook's text embeds each device's debug_string keyed by unit, and shows no catch-all as
  // None.
  EXPECT_EQ(text, "TrafficHook { devices: {1: " + fault +
                      "}, catch_all: None, events: broadcast::Sender }");
  EXPECT_EQ(fault, "DeviceFault { device_id: \"dev-1\", profile: " + debug_string(FaultProfile{}) +
                       ", rng: Mutex { data: " + debug_string(fault_rng_for_unit(1)) + " } }");
  // The id is quoted as every debug form quotes a text: quotes, backslashes
  // and control characters escaped.
  auto odd = build_traffic_hook({FaultEntry{"a\"b\\c\n", 1, FaultProfile{}}}, std::nullopt, tx_);
  // rfind with position 0 can only match at the start, so this checks a prefix.
  EXPECT_EQ(
      odd->find_fault(1)->debug_string().rfind("DeviceFault { device_id: \"a\\\"b\\\\c\\n\", ", 0),
      0u);
}

}  // namespace
}  // namespace tarvo::quelta
