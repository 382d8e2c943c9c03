/*
 * Exercises the system table only through its entries. A fixture makes sure the process node
 * exists and gives each test a fresh message-pipe pair, and a Write helper creates, fills and
 * sends one message. One table-driven test calls the entries with bad arguments and checks the
 * exact refusal code of each. The other tests walk message pipes, fusing, data pipes, shared
 * buffers, wrapped handles and traps through their normal paths. Trap tests route events through a
 * plain-function handler into static storage and an optional hook, so a test can act from inside
 * the handler.
 */
#include "conduit/core/message_pipe_api.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conduit/core/test/process_node.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using portalnet::ApiHandle;
using portalnet::kResultFailedPrecondition;
using portalnet::kResultInvalidArgument;
using portalnet::kResultOk;

// Every call goes through the one table, as the bindings' calls do.
const MessagePipeSystemApi& Api() { return GetMessagePipeSystemApi(); }

// Handler for traps whose events the test never looks at; CreateTrap refuses a null handler.
void NoTrapEvent(const ConduitTrapEvent*) {}

class MessagePipeApiTest : public testing::Test {
 protected:
  // The node must exist before any entry is used; a_ and b_ are then the starting state of each
  // test.
  void SetUp() override {
    test::EnsureProcessNode();
    ASSERT_EQ(Api().CreateMessagePipe(nullptr, &a_, &b_), kResultOk);
  }
  // Tests that close or consume a_ or b_ set it to 0 so it is not closed twice here.
  void TearDown() override {
    for (ApiHandle h : {a_, b_}) {
      if (h) Api().Close(h);
    }
  }

  // The committed append sizes the payload to the text and returns its address, which must be
  // filled before WriteMessage hands the message over. ASSERT inside this void helper ends only
  // the helper, not the calling test.
  void Write(ApiHandle pipe, const std::string& text) {
    MessageHandle message = 0;
    ASSERT_EQ(Api().CreateMessage(nullptr, &message), kResultOk);
    void* buffer = nullptr;
    const ApiOptions commit = {sizeof(ApiOptions), kOptionsFlag0};
    ASSERT_EQ(
        Api().AppendMessageData(message, static_cast<uint32_t>(text.size()),
                                nullptr, 0, &commit, &buffer, nullptr),
        kResultOk);
    // No terminator is copied, so "one" gives a 3-byte payload and readers must use the returned
    // size.
    std::memcpy(buffer, text.data(), text.size());
    ASSERT_EQ(Api().WriteMessage(pipe, message, nullptr), kResultOk);
  }

  ApiHandle a_ = 0;
  ApiHandle b_ = 0;
};

// Reads the pointers that follow size as raw void*, so any entry left null is reported by its
// index.
TEST_F(MessagePipeApiTest, TableLayout) {
  EXPECT_EQ(Api().size, 376u);
  const auto* entries = reinterpret_cast<void* const*>(&Api().size + 1);
  for (int i = 0; i < 46; ++i) EXPECT_NE(entries[i], nullptr) << i;
  const int64_t now = Api().CurrentTime();
  // Microseconds since 1601: after 2020 and before 2100.
  EXPECT_GT(now, 13'220'000'000'000'000);
  EXPECT_LT(now, 15'750'000'000'000'000);
}

// Every entry's refusals of bad arguments. Handles of the wrong kind are
// the usual fault: a portal where a driver object is expected, a consumer
// where a producer is, and so on.
TEST_F(MessagePipeApiTest, EveryEntryChecksItsArguments) {
  // Real objects of each kind supply the wrong-kind handles that the cases pass.
  ApiHandle producer = 0, consumer = 0, buffer = 0, trap = 0;
  ASSERT_EQ(Api().CreateDataPipe(nullptr, &producer, &consumer), kResultOk);
  ASSERT_EQ(Api().CreateSharedBuffer(64, nullptr, &buffer), kResultOk);
  ASSERT_EQ(Api().CreateTrap(&NoTrapEvent, nullptr, &trap), kResultOk);
  ApiHandle out = 0, out2 = 0;
  MessageHandle message = 0;
  void* address = nullptr;
  const void* const_address = nullptr;
  uint32_t count = 4;
  uint32_t zero = 0;
  uint64_t u64 = 0;
  uint64_t id[2] = {};
  SignalsState signals;
  // Record size 8 is shorter than BufferInfo, so even a real buffer must refuse it.
  BufferInfo small_info = {8, 0, 0};
  ConduitTrapEvent events[1] = {};
  // A 4-byte options record cannot hold flags.
  const ApiOptions tiny = {4, 0};
  // A 2-byte capacity cannot hold one 4-byte element.
  const DataPipeOptions bad_elements = {sizeof(DataPipeOptions), 0, 4, 2};
  const DataPipeOptions zero_elements = {sizeof(DataPipeOptions), 0, 0, 8};
  // An 8-byte record is too short, the case names treat type 0 as holding no handle, and the full
  // record also serves as an output place for the unwrap cases.
  PlatformHandleRecord short_record = {8, kPlatformHandleTypeWindows, 0};
  PlatformHandleRecord none_record = {16, 0, 0};
  PlatformHandleRecord record = {16, kPlatformHandleTypeWindows, 0};
  TransportEndpointRecord endpoint = {};
  const InvitationOptions tiny_invitation = {4, 0};

  // Each call is a deferred lambda, so setup inside it, such as creating a message, happens just
  // before its own call.
  struct Case {
    const char* entry;
    std::function<ResultCode()> call;
    ResultCode expected;
  } cases[] = {
      {"Close null", [&] { return Api().Close(0); }, kResultInvalidArgument},
      {"QuerySignals null", [&] { return Api().QuerySignals(0, &signals); },
       kResultInvalidArgument},
      {"QuerySignals no out", [&] { return Api().QuerySignals(a_, nullptr); },
       kResultInvalidArgument},
      {"QuerySignals buffer",
       [&] { return Api().QuerySignals(buffer, &signals); },
       kResultInvalidArgument},
      {"CreateMessagePipe no out",
       [&] { return Api().CreateMessagePipe(nullptr, &out, nullptr); },
       kResultInvalidArgument},
      {"WriteMessage null pipe",
       [&] {
         // A fresh message is created because the refused write still consumes it.
         Api().CreateMessage(nullptr, &message);
         return Api().WriteMessage(0, message, nullptr);  // Destroys it.
       },
       kResultInvalidArgument},
      {"WriteMessage null message",
       [&] { return Api().WriteMessage(a_, 0, nullptr); },
       kResultInvalidArgument},
      {"ReadMessage no out",
       [&] { return Api().ReadMessage(a_, nullptr, nullptr); },
       kResultInvalidArgument},
      {"FusePipes null", [&] { return Api().FusePipes(a_, 0, nullptr); },
       kResultInvalidArgument},
      {"CreateMessage no out",
       [&] { return Api().CreateMessage(nullptr, nullptr); },
       kResultInvalidArgument},
      {"DestroyMessage null", [&] { return Api().DestroyMessage(0); },
       kResultInvalidArgument},
      {"SerializeMessage null",
       [&] { return Api().SerializeMessage(0, nullptr); },
       kResultInvalidArgument},
      {"AppendMessageData null",
       [&] {
         // Message handle 0 is refused before size or outputs are looked at.
         return Api().AppendMessageData(0, 1, nullptr, 0, nullptr, &address,
                                        &count);
       },
       kResultInvalidArgument},
      {"GetMessageData null",
       [&] {
         return Api().GetMessageData(0, nullptr, &address, &count, nullptr,
                                     nullptr);
       },
       kResultInvalidArgument},
      {"SetMessageContext null",
       [&] { return Api().SetMessageContext(0, 1, nullptr, nullptr, nullptr); },
       kResultInvalidArgument},
      {"GetMessageContext null",
       [&] { return Api().GetMessageContext(0, nullptr, &u64); },
       kResultInvalidArgument},
      {"ReportBadMessage null",
       [&] { return Api().ReportBadMessage(0, "x", 1, nullptr); },
       kResultInvalidArgument},
      {"ReserveMessageCapacity null",
       [&] { return Api().ReserveMessageCapacity(0, 8, &count); },
       kResultInvalidArgument},
      {"CreateDataPipe 4-byte elements in 2",
       [&] { return Api().CreateDataPipe(&bad_elements, &out, &out2); },
       kResultInvalidArgument},
      {"CreateDataPipe 0-byte elements",
       [&] { return Api().CreateDataPipe(&zero_elements, &out, &out2); },
       kResultInvalidArgument},
      {"CreateDataPipe no out",
       [&] { return Api().CreateDataPipe(nullptr, &out, nullptr); },
       kResultInvalidArgument},
      {"WriteData consumer",
       [&] { return Api().WriteData(consumer, "x", &count, nullptr); },
       kResultInvalidArgument},
      {"WriteData portal",
       [&] { return Api().WriteData(a_, "x", &count, nullptr); },
       kResultInvalidArgument},
      {"WriteData no count",
       [&] { return Api().WriteData(producer, "x", nullptr, nullptr); },
       kResultInvalidArgument},
      {"BeginWriteData consumer",
       [&] {
         return Api().BeginWriteData(consumer, nullptr, &address, &count);
       },
       kResultInvalidArgument},
      {"BeginWriteData no out",
       [&] { return Api().BeginWriteData(producer, nullptr, nullptr, &count); },
       kResultInvalidArgument},
      {"BeginWriteData tiny options",
       [&] { return Api().BeginWriteData(producer, &tiny, &address, &count); },
       kResultInvalidArgument},
      {"EndWriteData consumer",
       [&] { return Api().EndWriteData(consumer, 0, nullptr); },
       kResultInvalidArgument},
      {"EndWriteData none open",
       [&] { return Api().EndWriteData(producer, 0, nullptr); },
       kResultFailedPrecondition},
      {"ReadData producer",
       [&] { return Api().ReadData(producer, nullptr, &u64, &count); },
       kResultInvalidArgument},
      {"ReadData no count",
       [&] { return Api().ReadData(consumer, nullptr, &u64, nullptr); },
       kResultInvalidArgument},
      {"ReadData empty",
       [&] { return Api().ReadData(consumer, nullptr, &u64, &count); },
       kResultShouldWait},
      {"BeginReadData producer",
       [&] {
         return Api().BeginReadData(producer, nullptr, &const_address, &count);
       },
       kResultInvalidArgument},
      {"BeginReadData no out",
       [&] { return Api().BeginReadData(consumer, nullptr, nullptr, &count); },
       kResultInvalidArgument},
      {"EndReadData producer",
       [&] { return Api().EndReadData(producer, 0, nullptr); },
       kResultInvalidArgument},
      {"CreateSharedBuffer no out",
       [&] { return Api().CreateSharedBuffer(64, nullptr, nullptr); },
       kResultInvalidArgument},
      {"CreateSharedBuffer too big",
       [&] {
         // 1 << 40 bytes is a size the call refuses with resource exhausted rather than invalid
         // argument.
         return Api().CreateSharedBuffer(uint64_t{1} << 40, nullptr, &out);
       },
       portalnet::kResultResourceExhausted},
      {"DuplicateBuffer portal",
       [&] { return Api().DuplicateBuffer(a_, nullptr, &out); },
       kResultInvalidArgument},
      {"DuplicateBuffer tiny options",
       [&] { return Api().DuplicateBuffer(buffer, &tiny, &out); },
       kResultInvalidArgument},
      {"DuplicateBuffer no out",
       [&] { return Api().DuplicateBuffer(buffer, nullptr, nullptr); },
       kResultInvalidArgument},
      {"MapBuffer data pipe",
       [&] { return Api().MapBuffer(producer, 0, 8, nullptr, &address); },
       kResultInvalidArgument},
      {"MapBuffer beyond the region",
       [&] { return Api().MapBuffer(buffer, 0, 4096 * 16, nullptr, &address); },
       portalnet::kResultResourceExhausted},
      {"UnmapBuffer never mapped", [&] { return Api().UnmapBuffer(&u64); },
       kResultInvalidArgument},
      {"GetBufferInfo portal",
       [&] { return Api().GetBufferInfo(a_, nullptr, &small_info); },
       kResultInvalidArgument},
      {"GetBufferInfo small record",
       [&] { return Api().GetBufferInfo(buffer, nullptr, &small_info); },
       kResultInvalidArgument},
      {"WrapSharedMemoryRegion no handles",
       [&] {
         // A count of 1 with a null record array is refused.
         return Api().WrapSharedMemoryRegion(nullptr, 1, 64, id, 1, nullptr,
                                             &out);
       },
       kResultInvalidArgument},
      {"WrapSharedMemoryRegion size 0",
       [&] {
         // A region of 0 bytes is refused even with a good record.
         return Api().WrapSharedMemoryRegion(&record, 1, 0, id, 1, nullptr,
                                             &out);
       },
       kResultInvalidArgument},
      {"WrapSharedMemoryRegion not a region",
       [&] {
         return Api().WrapSharedMemoryRegion(&none_record, 1, 64, id, 1,
                                             nullptr, &out);
       },
       kResultInvalidArgument},
      {"UnwrapSharedMemoryRegion portal",
       [&] {
         // A portal is refused; the pointers passed serve only as places to write.
         return Api().UnwrapSharedMemoryRegion(a_, nullptr, &record, &count,
                                               &u64, id, &zero);
       },
       kResultInvalidArgument},
      {"UnwrapSharedMemoryRegion no room",
       [&] {
         // A real buffer with room for zero records answers resource exhausted.
         return Api().UnwrapSharedMemoryRegion(buffer, nullptr, &record, &zero,
                                               &u64, id, &count);
       },
       portalnet::kResultResourceExhausted},
      {"CreateTrap no handler",
       [&] { return Api().CreateTrap(nullptr, nullptr, &out); },
       kResultInvalidArgument},
      {"CreateTrap no out",
       [&] { return Api().CreateTrap(&NoTrapEvent, nullptr, nullptr); },
       kResultInvalidArgument},
      {"AddTrigger not a trap",
       [&] { return Api().AddTrigger(buffer, a_, 1, 1, 1, nullptr); },
       kResultInvalidArgument},
      {"AddTrigger on a buffer",
       [&] { return Api().AddTrigger(trap, buffer, 1, 1, 1, nullptr); },
       kResultInvalidArgument},
      {"AddTrigger null handle",
       [&] { return Api().AddTrigger(trap, 0, 1, 1, 1, nullptr); },
       kResultInvalidArgument},
      {"RemoveTrigger not a trap",
       [&] { return Api().RemoveTrigger(a_, 1, nullptr); },
       kResultInvalidArgument},
      {"RemoveTrigger unknown",
       [&] { return Api().RemoveTrigger(trap, 99, nullptr); },
       portalnet::kResultNotFound},
      {"ArmTrap not a trap",
       [&] { return Api().ArmTrap(producer, nullptr, &count, events); },
       kResultInvalidArgument},
      {"ArmTrap count without buffer",
       [&] { return Api().ArmTrap(trap, nullptr, &count, nullptr); },
       kResultInvalidArgument},
      {"ArmTrap small record",
       [&] { return Api().ArmTrap(trap, nullptr, &count, events); },
       kResultInvalidArgument},
      {"ArmTrap no triggers",
       [&] { return Api().ArmTrap(trap, nullptr, nullptr, nullptr); },
       portalnet::kResultNotFound},
      {"WrapHandle short record",
       [&] { return Api().WrapHandle(&short_record, nullptr, &out); },
       kResultInvalidArgument},
      {"WrapHandle no handle",
       [&] { return Api().WrapHandle(&none_record, nullptr, &out); },
       kResultInvalidArgument},
      {"UnwrapHandle buffer",
       [&] { return Api().UnwrapHandle(buffer, nullptr, &record); },
       kResultInvalidArgument},
      {"CreateInvitation tiny options",
       [&] { return Api().CreateInvitation(&tiny, &out); },
       kResultInvalidArgument},
      {"CreateInvitation no out",
       [&] { return Api().CreateInvitation(nullptr, nullptr); },
       kResultInvalidArgument},
      {"AttachPipeToInvitation not one",
       [&] {
         // A buffer is not an invitation; the name and outputs are never used.
         return Api().AttachPipeToInvitation(buffer, "a", 1, nullptr, &out);
       },
       kResultInvalidArgument},
      {"ExtractPipeFromInvitation not one",
       [&] {
         return Api().ExtractPipeFromInvitation(a_, "a", 1, nullptr, &out);
       },
       kResultInvalidArgument},
      {"SendInvitation not one",
       [&] {
         return Api().SendInvitation(buffer, nullptr, &endpoint, nullptr, 0,
                                     nullptr);
       },
       kResultInvalidArgument},
      {"AcceptInvitation no endpoint",
       [&] { return Api().AcceptInvitation(nullptr, nullptr, &out); },
       kResultInvalidArgument},
      {"AcceptInvitation tiny options",
       [&] {
         // A 4-byte InvitationOptions is too short for its fields.
         return Api().AcceptInvitation(&endpoint, &tiny_invitation, &out);
       },
       kResultInvalidArgument},
      {"SetQuota", [&] { return Api().SetQuota(a_, 0, 10, nullptr); },
       portalnet::kResultUnimplemented},
      {"SetProcessErrorHandler",
       [&] { return Api().SetProcessErrorHandler(nullptr, nullptr); },
       kResultOk},
  };
  // count, zero and the event record's size are restored before each case, so a case that writes
  // through them cannot change the next case's arguments; 16 is the record size the ArmTrap
  // small-record case sees.
  for (const auto& c : cases) {
    count = 4;
    zero = 0;
    events[0].struct_size = 16;
    EXPECT_EQ(c.call(), c.expected) << c.entry;
  }

  // Invitation entries on a real invitation: options and outputs.
  ApiHandle invitation = 0;
  // With a real invitation, only the options and outputs can be at fault.
  ASSERT_EQ(Api().CreateInvitation(nullptr, &invitation), kResultOk);
  EXPECT_EQ(Api().AttachPipeToInvitation(invitation, "a", 1, &tiny, &out),
            kResultInvalidArgument);
  EXPECT_EQ(Api().AttachPipeToInvitation(invitation, "a", 1, nullptr, nullptr),
            kResultInvalidArgument);
  EXPECT_EQ(Api().AttachPipeToInvitation(invitation, "a", 1, nullptr, &out),
            kResultOk);
  // Extraction hands the pipe attached as "a" out once; the second try finds nothing.
  EXPECT_EQ(Api().ExtractPipeFromInvitation(invitation, "a", 1, nullptr, &out2),
            kResultOk);
  EXPECT_EQ(Api().ExtractPipeFromInvitation(invitation, "a", 1, nullptr, &out2),
            portalnet::kResultNotFound);
  // The cases created no objects with these handles, so only these are closed.
  for (ApiHandle h : {out, out2, invitation, producer, consumer, buffer, trap})
    Api().Close(h);
}

// Follows one end through the fresh, queued, peer-closed and drained states, checking signals,
// quota usage and read results at each.
TEST_F(MessagePipeApiTest, MessagePipeSignalsAndResults) {
  SignalsState state;
  // A fresh end reports only writable as satisfied; the satisfiable set is compared as a raw
  // value.
  ASSERT_EQ(Api().QuerySignals(a_, &state), kResultOk);
  EXPECT_EQ(state.satisfied_signals, kSignalWritable);
  EXPECT_EQ(state.satisfiable_signals, 55u);

  MessageHandle message = 0;
  // Nothing queued and the peer open: should wait, not failure.
  EXPECT_EQ(Api().ReadMessage(b_, nullptr, &message), kResultShouldWait);
  Write(a_, "one");
  Write(a_, "two");
  // Closing a_ leaves both messages readable at b_; zeroing a_ keeps TearDown from closing it
  // again.
  Api().Close(a_);
  a_ = 0;
  ASSERT_EQ(Api().QuerySignals(b_, &state), kResultOk);
  EXPECT_EQ(state.satisfied_signals, 5u);
  EXPECT_EQ(state.satisfiable_signals, 37u);
  // limit starts at 1, so the check below shows QueryQuota wrote 0.
  uint64_t limit = 1, usage = 0;
  EXPECT_EQ(
      Api().QueryQuota(b_, kQuotaReceiveQueueLength, nullptr, &limit, &usage),
      kResultOk);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(usage, 2u);
  EXPECT_EQ(Api().QueryQuota(b_, kQuotaReceiveQueueMemorySize, nullptr, &limit,
                             &usage),
            kResultOk);
  // "one" and "two" are 3 payload bytes each, 6 in all.
  EXPECT_EQ(usage, 6u);

  // Messages arrive in write order; the payload has no terminator, so the string is built from
  // size.
  for (const char* expected : {"one", "two"}) {
    ASSERT_EQ(Api().ReadMessage(b_, nullptr, &message), kResultOk);
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(
        Api().GetMessageData(message, nullptr, &data, &size, nullptr, nullptr),
        kResultOk);
    EXPECT_EQ(std::string(static_cast<char*>(data), size), expected);
    Api().DestroyMessage(message);
  }
  // An empty queue with the peer gone answers failed precondition, unlike the should-wait before
  // the writes.
  EXPECT_EQ(Api().ReadMessage(b_, nullptr, &message),
            kResultFailedPrecondition);
  ASSERT_EQ(Api().QuerySignals(b_, &state), kResultOk);
  EXPECT_EQ(state.satisfied_signals, 4u);
  EXPECT_EQ(state.satisfiable_signals, 36u);

  // b_'s peer is closed, so its write is refused.
  ASSERT_EQ(Api().CreateMessage(nullptr, &message), kResultOk);
  EXPECT_EQ(Api().WriteMessage(b_, message, nullptr),
            kResultFailedPrecondition);
}

// The handler is a lambda without captures so that it converts to the handler pointer type, which
// is why it writes to a static string.
TEST_F(MessagePipeApiTest, ReportBadMessageOfALocalMessageGoesToTheHandler) {
  static std::string reported;
  ASSERT_EQ(Api().SetProcessErrorHandler(
                [](const ProcessErrorDetails* details) {
                  // The message text is copied by its length.
                  reported.assign(details->error_message,
                                  details->error_message_length);
                },
                nullptr),
            kResultOk);
  Write(a_, "bad");
  MessageHandle message = 0;
  ASSERT_EQ(Api().ReadMessage(b_, nullptr, &message), kResultOk);
  // Read from a pipe within this node: nobody to blame but ourselves.
  EXPECT_EQ(Api().ReportBadMessage(message, "nonsense", 8, nullptr), kResultOk);
  EXPECT_EQ(reported, "nonsense");
  Api().DestroyMessage(message);
  // Clearing the handler stops later tests from writing to reported.
  Api().SetProcessErrorHandler(nullptr, nullptr);
}

// A failed fuse still consumes both handles, so they are zeroed for TearDown.
TEST_F(MessagePipeApiTest, FusingPipesThatCannotMergeClosesBoth) {
  // Two ends of one pipe cannot be joined into a route with itself.
  EXPECT_EQ(Api().FusePipes(a_, b_, nullptr), kResultFailedPrecondition);
  a_ = b_ = 0;

  ApiHandle c = 0, d = 0, e = 0, f = 0;
  ASSERT_EQ(Api().CreateMessagePipe(nullptr, &c, &d), kResultOk);
  ASSERT_EQ(Api().CreateMessagePipe(nullptr, &e, &f), kResultOk);
  // d and e are consumed; c and f become the ends of one route, so a message written at c is read
  // at f.
  ASSERT_EQ(Api().FusePipes(d, e, nullptr), kResultOk);
  Write(c, "through");
  MessageHandle message = 0;
  ASSERT_EQ(Api().ReadMessage(f, nullptr, &message), kResultOk);
  Api().DestroyMessage(message);
  Api().Close(c);
  Api().Close(f);
}

TEST_F(MessagePipeApiTest, DataPipeDefaultsAndCapacity) {
  ApiHandle producer = 0, consumer = 0;
  ASSERT_EQ(Api().CreateDataPipe(nullptr, &producer, &consumer), kResultOk);
  std::vector<char> bytes(70000, 'x');
  // 70000 bytes are offered and 65536 are taken, the most one write takes on a default pipe.
  uint32_t count = static_cast<uint32_t>(bytes.size());
  EXPECT_EQ(Api().WriteData(producer, bytes.data(), &count, nullptr),
            kResultOk);
  EXPECT_EQ(count, 65536u);
  SignalsState state;
  ASSERT_EQ(Api().QuerySignals(consumer, &state), kResultOk);
  // The new data sets both readable and new-data-readable on the consumer.
  EXPECT_EQ(state.satisfied_signals, kSignalReadable | kSignalNewDataReadable);
  const ApiOptions all_or_none = {sizeof(ApiOptions), kReadDataAllOrNone};
  // All-or-none for 65537 bytes, one more than is queued, answers out of range.
  count = 65537;
  EXPECT_EQ(Api().ReadData(consumer, &all_or_none, bytes.data(), &count),
            portalnet::kResultOutOfRange);
  Api().Close(producer);
  Api().Close(consumer);

  // Capacity 0 with 4-byte elements is accepted at creation, yet a 6-byte write, not a whole
  // number of elements, is refused.
  const DataPipeOptions zero_capacity = {sizeof(DataPipeOptions), 0, 4, 0};
  ASSERT_EQ(Api().CreateDataPipe(&zero_capacity, &producer, &consumer),
            kResultOk);
  count = 6;
  EXPECT_EQ(Api().WriteData(producer, bytes.data(), &count, nullptr),
            kResultInvalidArgument);
  Api().Close(producer);
  Api().Close(consumer);
}

TEST_F(MessagePipeApiTest, SharedBuffersAndWrappedHandles) {
  ApiHandle buffer = 0, duplicate = 0;
  ASSERT_EQ(Api().CreateSharedBuffer(100, nullptr, &buffer), kResultOk);
  BufferInfo info = {sizeof(BufferInfo), 0, 0};
  ASSERT_EQ(Api().GetBufferInfo(buffer, nullptr, &info), kResultOk);
  EXPECT_EQ(info.size, 100u);
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(Api().MapBuffer(buffer, 0, 100, nullptr, &first), kResultOk);
  // The duplicate maps the same memory, so "shared" written through first is read through second.
  ASSERT_EQ(Api().DuplicateBuffer(buffer, nullptr, &duplicate), kResultOk);
  ASSERT_EQ(Api().MapBuffer(duplicate, 0, 100, nullptr, &second), kResultOk);
  std::memcpy(first, "shared", 6);
  EXPECT_EQ(std::memcmp(second, "shared", 6), 0);
  EXPECT_EQ(Api().UnmapBuffer(first), kResultOk);
  // A second unmap of the same address is refused.
  EXPECT_EQ(Api().UnmapBuffer(first), kResultInvalidArgument);
  EXPECT_EQ(Api().UnmapBuffer(second), kResultOk);

  PlatformHandleRecord records[1] = {};
  uint32_t count = 1;
  uint64_t size = 0;
  uint64_t id[2] = {};
  // mode starts at 9, so the check below shows the entry wrote it.
  uint32_t mode = 9;
  ASSERT_EQ(Api().UnwrapSharedMemoryRegion(duplicate, nullptr, records, &count,
                                           &size, id, &mode),
            kResultOk);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(mode, 2u);  // Unrestricted once duplicated writable.
  // The unwrapped record, size, id and mode rebuild a buffer over the same memory, so "shared" is
  // still there after remapping.
  ASSERT_EQ(Api().WrapSharedMemoryRegion(records, 1, size, id, mode, nullptr,
                                         &duplicate),
            kResultOk);
  ASSERT_EQ(Api().MapBuffer(duplicate, 0, 100, nullptr, &second), kResultOk);
  EXPECT_EQ(std::memcmp(second, "shared", 6), 0);
  EXPECT_EQ(Api().UnmapBuffer(second), kResultOk);

  // A Windows event object gives a real handle to wrap; unwrapping must return the same value.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  PlatformHandleRecord record = {sizeof(record), kPlatformHandleTypeWindows,
                                 reinterpret_cast<uintptr_t>(event)};
  ApiHandle wrapped = 0;
  ASSERT_EQ(Api().WrapHandle(&record, nullptr, &wrapped), kResultOk);
  PlatformHandleRecord back = {sizeof(back), 0, 0};
  ASSERT_EQ(Api().UnwrapHandle(wrapped, nullptr, &back), kResultOk);
  EXPECT_EQ(back.value, reinterpret_cast<uintptr_t>(event));
  ::CloseHandle(event);

  Api().Close(buffer);
  Api().Close(duplicate);
}

// --- Traps ------------------------------------------------------------------

std::vector<ConduitTrapEvent>& Events() {
  // Static so that the plain-function handler can reach it; TrapTest clears it in SetUp.
  static std::vector<ConduitTrapEvent> events;
  return events;
}
// Optional per-test hook, run after the event is recorded, that lets a test act from inside the
// handler.
std::function<void(const ConduitTrapEvent&)>& OnEvent() {
  static std::function<void(const ConduitTrapEvent&)> hook;
  return hook;
}
// Recording comes before the hook, so inside the hook the current event is already counted.
void RecordEvent(const ConduitTrapEvent* event) {
  Events().push_back(*event);
  if (OnEvent()) OnEvent()(*event);
}

class TrapTest : public MessagePipeApiTest {
 protected:
  // The hook is reset before the trap exists, so no lambda from an earlier test sees this trap's
  // events.
  void SetUp() override {
    MessagePipeApiTest::SetUp();
    Events().clear();
    OnEvent() = nullptr;
    ASSERT_EQ(Api().CreateTrap(&RecordEvent, nullptr, &trap_), kResultOk);
  }
  // The hook is cleared before the trap closes, because closing delivers cancellations and a hook
  // that captured a finished test's locals must not run for them.
  void TearDown() override {
    OnEvent() = nullptr;
    Api().Close(trap_);
    MessagePipeApiTest::TearDown();
  }
  // Offers the whole length of blocking as room, with each record's size set as ArmTrap requires,
  // then shrinks it to the events written; on success blocking comes back empty.
  ResultCode Arm(std::vector<ConduitTrapEvent>& blocking) {
    for (auto& e : blocking) e.struct_size = sizeof(ConduitTrapEvent);
    uint32_t count = static_cast<uint32_t>(blocking.size());
    const ResultCode result =
        Api().ArmTrap(trap_, nullptr, &count, blocking.data());
    if (result == kResultOk) count = 0;
    blocking.resize(count);
    return result;
  }

  ApiHandle trap_ = 0;
};

TEST_F(TrapTest, ArmingReportsWhatAlreadyHolds) {
  Write(a_, "waiting");
  ASSERT_EQ(Api().AddTrigger(trap_, b_, kSignalReadable, kTriggerWhenSatisfied,
                             7, nullptr),
            kResultOk);
  // Context 7 is already taken, so it is refused even on another handle.
  EXPECT_EQ(Api().AddTrigger(trap_, a_, kSignalReadable, kTriggerWhenSatisfied,
                             7, nullptr),
            portalnet::kResultAlreadyExists);
  std::vector<ConduitTrapEvent> blocking(4);
  // b_ already holds a message, so arming fails and reports trigger 7 as blocking, with result ok.
  EXPECT_EQ(Arm(blocking), kResultFailedPrecondition);
  ASSERT_EQ(blocking.size(), 1u);
  EXPECT_EQ(blocking[0].trigger_context, 7u);
  EXPECT_EQ(blocking[0].result, kResultOk);
  EXPECT_TRUE(blocking[0].satisfied_signals & kSignalReadable);

  // Without room for events the call only says so.
  uint32_t none = 0;
  // With no room the count stays 0 and only the result shows a condition holds.
  EXPECT_EQ(Api().ArmTrap(trap_, nullptr, &none, nullptr),
            kResultFailedPrecondition);
  EXPECT_EQ(none, 0u);

  // Writable is met at once on a message pipe.
  ASSERT_EQ(Api().AddTrigger(trap_, a_, kSignalWritable, kTriggerWhenSatisfied,
                             8, nullptr),
            kResultOk);
  // Removing 7 leaves only trigger 8, whose writable condition holds at once.
  ASSERT_EQ(Api().RemoveTrigger(trap_, 7, nullptr), kResultOk);
  blocking.resize(4);
  EXPECT_EQ(Arm(blocking), kResultFailedPrecondition);
  ASSERT_EQ(blocking.size(), 1u);
  EXPECT_EQ(blocking[0].trigger_context, 8u);
  EXPECT_TRUE(blocking[0].satisfied_signals & kSignalWritable);
}

// Both triggers stay satisfied and each arm has room for one event, so successive arms name them
// in turn: 1, 2 and then 1 again, not always the first.
TEST_F(TrapTest, BlockingTriggersAreReportedInTurn) {
  Write(a_, "x");
  Write(b_, "y");
  ASSERT_EQ(Api().AddTrigger(trap_, a_, kSignalReadable, kTriggerWhenSatisfied,
                             1, nullptr),
            kResultOk);
  ASSERT_EQ(Api().AddTrigger(trap_, b_, kSignalReadable, kTriggerWhenSatisfied,
                             2, nullptr),
            kResultOk);
  std::vector<uint64_t> reported;
  for (int i = 0; i < 3; ++i) {
    std::vector<ConduitTrapEvent> one(1);
    EXPECT_EQ(Arm(one), kResultFailedPrecondition);
    ASSERT_EQ(one.size(), 1u);
    reported.push_back(one[0].trigger_context);
  }
  EXPECT_EQ(reported, (std::vector<uint64_t>{1, 2, 1}));
}

// Armed with nothing queued, the trap fires during the WriteMessage call inside Write, so the
// event is delivered within that call and flagged as such.
TEST_F(TrapTest, ArmedTrapFiresOnceWhenAMessageArrives) {
  ASSERT_EQ(Api().AddTrigger(trap_, b_, kSignalReadable, kTriggerWhenSatisfied,
                             5, nullptr),
            kResultOk);
  std::vector<ConduitTrapEvent> blocking(1);
  ASSERT_EQ(Arm(blocking), kResultOk);
  Write(a_, "news");
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].trigger_context, 5u);
  EXPECT_EQ(Events()[0].result, kResultOk);
  EXPECT_EQ(Events()[0].flags, kTrapEventWithinApiCall);
  EXPECT_TRUE(Events()[0].satisfied_signals & kSignalReadable);
  Write(a_, "more");
  EXPECT_EQ(Events().size(), 1u);  // Disarmed until armed again.
}

TEST_F(TrapTest, DataPipeTriggers) {
  ApiHandle producer = 0, consumer = 0;
  ASSERT_EQ(Api().CreateDataPipe(nullptr, &producer, &consumer), kResultOk);
  ASSERT_EQ(Api().AddTrigger(trap_, consumer, kSignalReadable,
                             kTriggerWhenSatisfied, 1, nullptr),
            kResultOk);
  std::vector<ConduitTrapEvent> blocking(2);
  ASSERT_EQ(Arm(blocking), kResultOk);
  // Three bytes make the consumer readable and fire the armed trap once.
  uint32_t count = 3;
  ASSERT_EQ(Api().WriteData(producer, "abc", &count, nullptr), kResultOk);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].satisfied_signals,
            kSignalReadable | kSignalNewDataReadable);

  // A producer watching writable is blocked while there is room.
  ASSERT_EQ(Api().AddTrigger(trap_, producer, kSignalWritable,
                             kTriggerWhenSatisfied, 2, nullptr),
            kResultOk);
  // The producer's writable holds while there is room, and the consumer's readable holds while
  // "abc" is unread, so both block and both are reported.
  blocking.resize(2);
  EXPECT_EQ(Arm(blocking), kResultFailedPrecondition);
  ASSERT_EQ(blocking.size(), 2u);

  // Closing the producer cancels its trigger.
  Events().clear();
  // The arm failed, so the consumer's trigger stays silent; only the producer's trigger 2 gets its
  // cancelled event.
  Api().Close(producer);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].trigger_context, 2u);
  EXPECT_EQ(Events()[0].result, portalnet::kResultCancelled);
  Api().Close(consumer);
}

// Removing a trigger from inside the handler queues its cancellation until the handler returns.
TEST_F(TrapTest, RemovalInsideTheHandlerIsDeliveredAfterIt) {
  ASSERT_EQ(Api().AddTrigger(trap_, b_, kSignalReadable, kTriggerWhenSatisfied,
                             1, nullptr),
            kResultOk);
  std::vector<ConduitTrapEvent> blocking(1);
  ASSERT_EQ(Arm(blocking), kResultOk);
  bool inside = false;
  // The hook returns early for the cancellation it causes, so its body runs once.
  OnEvent() = [&](const ConduitTrapEvent& event) {
    if (event.result != kResultOk) return;
    inside = true;
    EXPECT_EQ(Api().RemoveTrigger(trap_, 1, nullptr), kResultOk);
    EXPECT_EQ(Events().size(), 1u);  // Queued, not delivered yet.
    inside = false;
  };
  Write(a_, "go");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0].result, kResultOk);
  EXPECT_EQ(Events()[1].result, portalnet::kResultCancelled);
  EXPECT_FALSE(inside);
}

TEST_F(TrapTest, ClosingTheWatchedPipeCancelsItsTrigger) {
  // Unarmed and armed, closing the watched end cancels the trigger either way.
  for (bool armed : {false, true}) {
    Events().clear();
    ApiHandle c = 0, d = 0;
    ASSERT_EQ(Api().CreateMessagePipe(nullptr, &c, &d), kResultOk);
    ASSERT_EQ(Api().AddTrigger(trap_, c, kSignalReadable, kTriggerWhenSatisfied,
                               3, nullptr),
              kResultOk);
    if (armed) {
      std::vector<ConduitTrapEvent> blocking(1);
      ASSERT_EQ(Arm(blocking), kResultOk);
    }
    Api().Close(c);
    ASSERT_EQ(Events().size(), 1u) << armed;
    EXPECT_EQ(Events()[0].result, portalnet::kResultCancelled);
    // The cancelled trigger is gone, so removing context 3 finds nothing.
    EXPECT_EQ(Api().RemoveTrigger(trap_, 3, nullptr),
              portalnet::kResultNotFound);
    // Closing the other end brings no further event for the removed trigger.
    Api().Close(d);
    EXPECT_EQ(Events().size(), 1u);
  }
}

TEST_F(TrapTest, ClosingTheTrapCancelsEveryTrigger) {
  ASSERT_EQ(Api().AddTrigger(trap_, a_, kSignalReadable, kTriggerWhenSatisfied,
                             1, nullptr),
            kResultOk);
  ASSERT_EQ(Api().AddTrigger(trap_, b_, kSignalPeerClosed,
                             kTriggerWhenSatisfied, 2, nullptr),
            kResultOk);
  // Closing the trap cancels both triggers, one event each; zeroing trap_ keeps TearDown from
  // closing it again.
  Api().Close(trap_);
  trap_ = 0;
  ASSERT_EQ(Events().size(), 2u);
  for (const auto& event : Events())
    EXPECT_EQ(event.result, portalnet::kResultCancelled);
  // With the trap gone, closing a watched pipe brings no further event.
  Api().Close(a_);
  a_ = 0;
  EXPECT_EQ(Events().size(), 2u);
}

}  // namespace
}  // namespace conduit::core
