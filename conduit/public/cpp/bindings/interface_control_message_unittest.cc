// Interface control messages on the wire: what the handler answers, and
// what it refuses with which report.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/task/single_thread_executor.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/interface_control_message.h"
#include "conduit/public/cpp/bindings/interface_endpoint_client.h"
#include "conduit/public/cpp/bindings/multiplex_router.h"
#include "conduit/public/cpp/bindings/test/validation_error_recorder.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// Takes the handler's reply.
class ReplyCatcher : public MessageReceiver {
 public:
  explicit ReplyCatcher(Message* out) : out_(out) {}
  // Moves the reply into the test's Message so it can be read after AcceptWithResponder returns;
  // every reply is accepted.
  bool Accept(Message* message) override {
    *out_ = std::move(*message);
    return true;
  }

 private:
  Message* const out_;
};

// A control message: name, flags, and a union {tag, variant of
// `variant_size` bytes carrying `value`}; a null union when `tag` < 0, a
// null pointer when `variant_size` is 0.
Message MakeControl(uint32_t name, uint32_t flags, int tag,
                    uint32_t variant_size, uint64_t value = 0) {
  // The payload is 24 bytes plus the variant: the struct header {24, 0}, a 16-byte inline union at
  // offset 8, then the variant at 24. A variant_size of 8 gives 32 bytes and 16 gives 40.
  Message message(name, flags, 24 + variant_size, 0, nullptr, 0);
  message.payload_buffer()->Allocate(24 + variant_size);
  uint8_t* p = message.GetMutablePayload();
  const uint32_t header[2] = {24, 0};
  std::memcpy(p, header, 8);
  // For tag < 0 nothing is written past the struct header.
  if (tag >= 0) {
    const uint32_t u[2] = {16, static_cast<uint32_t>(tag)};
    std::memcpy(p + 8, u, 8);
    if (variant_size) {
      // The pointer at offset 16 holds 8, reaching the variant header written at 24.
      const uint64_t pointer = 8;
      std::memcpy(p + 16, &pointer, 8);
      const uint32_t vheader[2] = {variant_size, 0};
      std::memcpy(p + 24, vheader, 8);
      // Only a 16-byte variant has room for `value`, at offset 32. An 8-byte variant is its header
      // alone.
      if (variant_size == 16) std::memcpy(p + 32, &value, 8);
    }
  }
  return message;
}

class InterfaceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process node must exist before a message pipe can be created.
    core::test::EnsureProcessNode();
    ScopedMessagePipeHandle a, b;
    ASSERT_EQ(CreateMessagePipe(&a, &b), kSystemResultOk);
    // Keeps the pipe's other end open for the whole test.
    peer_pipe_ = std::move(b);
    router_ =
        MultiplexRouter::Create(std::move(a), RouterConfig::kSingleInterface,
                                false, executor_.task_runner(), "test.Iface");
    // Primary interface id, no implementation, no validator, no sync methods and version 3.
    client_ = std::make_unique<InterfaceEndpointClient>(
        router_->MakeLocalEndpointHandle(kPrimaryInterfaceId), nullptr, nullptr,
        std::span<const uint32_t>(), executor_.task_runner(), 3, "test.Iface");
  }
  void TearDown() override {
    // The client is destroyed, and so detached, before the router closes the pipe.
    client_.reset();
    router_->ClosePipe();
  }

  base::SingleThreadExecutor executor_;
  ScopedMessagePipeHandle peer_pipe_;
  base::RefPtr<MultiplexRouter> router_;
  std::unique_ptr<InterfaceEndpointClient> client_;
};

TEST_F(InterfaceControlTest, RunAnswersVersionQueriesAndFlushes) {
  // 3 is the version a query must report back.
  InterfaceControlHandler handler(client_.get(), 3);
  struct Case {
    int tag;
    std::vector<uint8_t> expected_tail;  // Offsets 8..23 and beyond.
  } cases[] = {
      // A flush: a null output.
      {1, std::vector<uint8_t>(16, 0)},
      // A version query: {16, tag 0, pointer 8} then {16, 0, version 3, 0}.
      {0, {16, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,
           16, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Tag 1 asks for a flush and tag 0 for a version query, each with an 8-byte variant.
    Message request =
        MakeControl(kRunMessageName, kMessageExpectsResponse, c.tag, 8);
    // The reply must carry this id back.
    request.set_request_id(41);
    Message reply;
    EXPECT_TRUE(handler.AcceptWithResponder(
        &request, std::make_unique<ReplyCatcher>(&reply)));
    ASSERT_FALSE(reply.IsNull()) << c.tag;
    EXPECT_EQ(reply.name(), kRunMessageName);
    EXPECT_EQ(reply.flags(), kMessageIsResponse);
    EXPECT_EQ(reply.request_id(), 41u);
    // A flush reply is 8 + 16 = 24 bytes; a version reply is 8 + 32 = 40 bytes.
    ASSERT_EQ(reply.PayloadSize(), 8 + c.expected_tail.size()) << c.tag;
    EXPECT_EQ(std::vector<uint8_t>(reply.GetPayload() + 8,
                                   reply.GetPayload() + reply.PayloadSize()),
              c.expected_tail);
  }
}

TEST_F(InterfaceControlTest, MalformedControlMessagesAreRefusedWithReports) {
  InterfaceControlHandler handler(client_.get(), 3);
  struct Case {
    const char* what;
    uint32_t name;
    uint32_t flags;
    int tag;
    uint32_t variant_size;
    std::vector<std::string> reports;
  } cases[] = {
      {"unknown Run tag",
       kRunMessageName,
       kMessageExpectsResponse,
       2,
       8,
       {"VALIDATION_ERROR_UNKNOWN_UNION_TAG (unknown tag in RunInput)"}},
      {"unknown RunOrClosePipe tag",
       kRunOrClosePipeMessageName,
       0,
       4,
       8,
       {"VALIDATION_ERROR_UNKNOWN_UNION_TAG (unknown tag in "
        "RunOrClosePipeInput)"}},
      {"null Run input",
       kRunMessageName,
       kMessageExpectsResponse,
       -1,
       0,
       {"VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 1)"}},
      {"null idle notice",
       kRunOrClosePipeMessageName,
       0,
       3,
       0,
       {"VALIDATION_ERROR_UNEXPECTED_NULL_POINTER (null field 4)"}},
      {"Run without the reply flag", kRunMessageName, 0, 1, 8, {}},
      {"RunOrClosePipe expecting a reply",
       kRunOrClosePipeMessageName,
       kMessageExpectsResponse,
       2,
       8,
       {}},
      // Neither endpoint client here has an idle handler.
      {"acknowledgement", kRunOrClosePipeMessageName, 0, 2, 8, {}},
      {"idle notice", kRunOrClosePipeMessageName, 0, 3, 8, {}},
      {"version above the endpoint's",
       kRunOrClosePipeMessageName,
       0,
       0,
       16,
       {}},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case keeps reports from carrying over between cases.
    test::ValidationErrorRecorder recorder;
    // Version cases carry 4, one above the handler's 3. Other variants carry nothing.
    Message message = MakeControl(c.name, c.flags, c.tag, c.variant_size,
                                  c.variant_size == 16 ? 4 : 0);
    // The endpoint client routes by the reply flag, whatever the name.
    const bool accepted =
        c.flags & kMessageExpectsResponse
            ? handler.AcceptWithResponder(
                  &message, std::make_unique<ReplyCatcher>(&message))
            : handler.Accept(&message);
    // Every case is refused. Only unknown tags and null pointers leave a report.
    EXPECT_FALSE(accepted) << c.what;
    EXPECT_EQ(recorder.reports(), c.reports) << c.what;
  }
}

TEST_F(InterfaceControlTest, VersionRequirementsUpToTheEndpointsPass) {
  InterfaceControlHandler handler(client_.get(), 3);
  // 0 and 3 both pass. 4 is refused in the test above.
  for (uint64_t version : {0u, 3u}) {
    Message message =
        MakeControl(kRunOrClosePipeMessageName, 0, 0, 16, version);
    EXPECT_TRUE(handler.Accept(&message)) << version;
  }
}

// A flush on a failed connection completes through one posted task.
TEST_F(InterfaceControlTest, FlushOnAFailedConnectionReturns) {
  // Fails the client first; NotifyError also tells the control proxy.
  client_->NotifyError(std::nullopt);
  client_->control_message_proxy()->FlushForTesting();
  // Returning from the flush at all is what passes.
  SUCCEED();
}

}  // namespace
}  // namespace conduit
