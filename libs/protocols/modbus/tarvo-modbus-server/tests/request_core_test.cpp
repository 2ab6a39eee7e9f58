// The request sequence both servers share, without any transport: what the
// hook sees, what the store executes, what is published and what comes back.
#include "tarvo/modbus/request_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server_test_support.hpp"
#include "tarvo/async/runtime.hpp"

namespace tarvo::modbus {
namespace {

using testing::ScriptedHook;

// None runs the synchronous answer_directly path with no hook object. The other values create a
// ScriptedHook that passes the request through, supplies its own answer, or drops the reply.
enum class Hook { None, PassesThrough, Answers, Drops };

struct Case {
  std::string name;
  Hook hook;
  bool any_unit;  // else fixed unit 1
  std::uint8_t unit;
  Bytes pdu;
  bool publish_undecodable;  // the TCP server publishes an undecodable frame, a serial line not
  // std::nullopt means no reply at all is produced.
  std::optional<Bytes> reply;
  // The number of traffic records expected on the channel.
  std::size_t published;
  int hook_requests;   // on_request and on_response calls
  int hook_replies;    // on_reply calls once the reply is framed
  int store_requests;  // requests the store executed
};

// Makes gtest print a failing parameter as its case name instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Reads two holding registers starting at address 5. With register 5 set to 7 in the test, the
// store answers byte count 4 and then 00 07 00 00.
const Bytes kReadTwo = {0x03, 0x00, 0x05, 0x00, 0x02};
const Bytes kStoreAnswer = {0x03, 0x04, 0x00, 0x07, 0x00, 0x00};
// The encoding of the ReadExceptionStatus{0x55} answer set by the Answers hook.
const Bytes kHookAnswer = {0x07, 0x55};

// An exception reply has the function's top bit set. Function 0x2A becomes 0xAA with code 1, and a
// read of quantity 0 becomes 0x83 with code 3. Function 0x85 already carries the bit and is echoed
// as it is. In every case shown, a PDU that does not decode reaches neither the hook nor the
// store.
const Case kCases[] = {
    {.name = "StoreAnswersWithoutHook",
     .hook = Hook::None,
     .any_unit = false,
     .unit = 1,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = kStoreAnswer,
     .published = 0,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 1},
    {.name = "UnsupportedFunctionIsException1AndPublished",
     .hook = Hook::None,
     .any_unit = false,
     .unit = 1,
     .pdu = {0x2A},
     .publish_undecodable = true,
     .reply = Bytes{0xAA, 0x01},
     .published = 1,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 0},
    {.name = "OtherDecodeFailureIsException3",
     .hook = Hook::PassesThrough,
     .any_unit = false,
     .unit = 1,
     .pdu = {0x03, 0, 0, 0, 0},
     .publish_undecodable = true,
     .reply = Bytes{0x83, 0x03},
     .published = 1,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 0},
    {.name = "SerialLinePublishesNoUndecodablePdu",
     .hook = Hook::PassesThrough,
     .any_unit = true,
     .unit = 1,
     .pdu = {0x2A},
     .publish_undecodable = false,
     .reply = Bytes{0xAA, 0x01},
     .published = 0,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 0},
    {.name = "TopBitFunctionIsEchoedWithTheBitSet",
     .hook = Hook::None,
     .any_unit = false,
     .unit = 1,
     .pdu = {0x85},
     .publish_undecodable = true,
     .reply = Bytes{0x85, 0x01},
     .published = 1,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 0},
    {.name = "HookSeesRequestAndReply",
     .hook = Hook::PassesThrough,
     .any_unit = false,
     .unit = 1,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = kStoreAnswer,
     .published = 0,
     .hook_requests = 1,
     .hook_replies = 1,
     .store_requests = 1},
    {.name = "UnitMismatchIsException11ThroughTheHook",
     .hook = Hook::PassesThrough,
     .any_unit = false,
     .unit = 2,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = Bytes{0x83, 0x0B},
     .published = 0,
     .hook_requests = 1,
     .hook_replies = 1,
     .store_requests = 0},
    {.name = "AnyUnitServesEveryUnit",
     .hook = Hook::None,
     .any_unit = true,
     .unit = 200,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = kStoreAnswer,
     .published = 0,
     .hook_requests = 0,
     .hook_replies = 0,
     .store_requests = 1},
    {.name = "HookAnswerSkipsUnitCheckAndStore",
     .hook = Hook::Answers,
     .any_unit = false,
     .unit = 2,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = kHookAnswer,
     .published = 0,
     .hook_requests = 1,
     .hook_replies = 1,
     .store_requests = 0},
    {.name = "DroppedReplyIsNotAnnounced",
     .hook = Hook::Drops,
     .any_unit = false,
     .unit = 1,
     .pdu = kReadTwo,
     .publish_undecodable = true,
     .reply = std::nullopt,
     .published = 0,
     .hook_requests = 1,
     .hook_replies = 0,
     .store_requests = 1},
};

class RequestCoreTest : public ::testing::TestWithParam<Case> {
 protected:
  // Each case gets its own runtime and a fresh store, so the counters start from a known state.
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
};

TEST_P(RequestCoreTest, Sequence) {
  const Case& c = GetParam();
  // Register 5 is set to 7 so the read yields exactly kStoreAnswer.
  handle.store->lock_exclusive()->holding_registers[5] = 7;
  // store_requests is checked as the difference from this baseline.
  const auto before = handle.store->lock_exclusive()->message_count;
  auto [tx, rx] = make_traffic_channel();
  std::shared_ptr<ScriptedHook> hook;
  if (c.hook != Hook::None) {
    hook = std::make_shared<ScriptedHook>();
    if (c.hook == Hook::Answers) hook->set_answer(ModbusResponse::ReadExceptionStatus{0x55});
    hook->drop = c.hook == Hook::Drops;
  }
  // The core serves fixed unit 1 unless any_unit is set, and publishes through tx, which is
  // drained from rx below.
  RequestCore core(UnitFilter{handle, 1, c.any_unit}, hook, tx);
  EXPECT_EQ(core.has_hook(), hook != nullptr);

  const Bytes adu = testing::mbap(9, c.unit, c.pdu);
  // Transaction 9 matches the MBAP header built just above. An empty raw span stands for a serial
  // line, which publishes nothing for an undecodable PDU.
  const RequestFrame frame{
      c.pdu, 9, c.unit,
      c.publish_undecodable ? std::span<const std::uint8_t>(adu) : std::span<const std::uint8_t>()};
  std::optional<Bytes> reply;
  if (hook) {
    // An empty result means the hook dropped the reply.
    auto answered = async::block_on(rt, core.answer(frame));
    if (answered) reply = Bytes(answered->begin(), answered->end());
  } else {
    auto direct = core.answer_directly(frame);
    reply = Bytes(direct.begin(), direct.end());
  }
  EXPECT_EQ(reply, c.reply);
  // reply_framed is only called when a reply exists, which is why the Drops case expects no
  // on_reply call.
  if (reply) core.reply_framed();

  auto published = testing::drain(rx);
  // ASSERT rather than EXPECT, so that published[0] is never read from an empty result.
  ASSERT_EQ(published.size(), c.published);
  if (c.published > 0) {
    EXPECT_EQ(published[0].raw, adu);
    EXPECT_TRUE(published[0].error.has_value());
  }
  EXPECT_EQ(handle.store->lock_exclusive()->message_count - before, c.store_requests);
  if (hook) {
    EXPECT_EQ(hook->requests.load(), c.hook_requests);
    // on_request and on_response are expected the same number of times.
    EXPECT_EQ(hook->responses.load(), c.hook_requests);
    EXPECT_EQ(hook->replies.load(), c.hook_replies);
    if (c.hook_replies > 0) {
      EXPECT_EQ(hook->last_request_pdu(), c.pdu);
      EXPECT_EQ(hook->last_reply_pdu(), *c.reply);
      // Re-encoding the response object the hook last saw must reproduce the reply bytes.
      EXPECT_EQ(encode_response_pdu(*hook->last_reply()), *c.reply);
    }
  }
}

// gtest requires generated names to be letters, digits and underscores only, which all case names
// are.
INSTANTIATE_TEST_SUITE_P(Cases, RequestCoreTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The core reuses its context from request to request: each hook call sees
// the request in work, never a stale one.
TEST(RequestCore, EachRequestHandsTheHookItsOwnValues) {
  async::Runtime rt{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  StoreHandle handle{std::make_shared<GuardedStore>(DeviceStore::create_default()), nullptr};
  auto hook = std::make_shared<ScriptedHook>();
  // No traffic sender is passed, so nothing is published.
  RequestCore core(UnitFilter{handle, 0, true}, hook, std::nullopt);
  for (std::uint16_t tid = 1; tid <= 3; ++tid) {
    // Writes the value 0x2A to register `tid`; for tid 1 the PDU is 06 00 01 00 2A.
    const Bytes pdu = {0x06, 0x00, static_cast<std::uint8_t>(tid), 0x00, 0x2A};
    // The unit changes with each round (11, 12, 13), so a stale value left in the context would
    // show.
    const RequestFrame frame{pdu, tid, static_cast<std::uint8_t>(10 + tid), {}};
    auto answered = async::block_on(rt, core.answer(frame));
    ASSERT_TRUE(answered);
    EXPECT_EQ(Bytes(answered->begin(), answered->end()), pdu);  // a write echoes its request
    core.reply_framed();
    EXPECT_EQ(hook->last_transaction.load(), tid);
    EXPECT_EQ(hook->last_unit.load(), 10 + tid);
    EXPECT_EQ(hook->last_request_pdu(), pdu);
    // The store has executed each write: register tid now holds 42.
    EXPECT_EQ(handle.store->lock_exclusive()->holding_registers[tid], 0x2A);
  }
}

}  // namespace
}  // namespace tarvo::modbus
