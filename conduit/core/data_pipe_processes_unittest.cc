// A data pipe end sent in a message to another process: the bytes written on
// one side arrive in order on the other, and the end left behind sees its
// peer close. Both processes run this test binary.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/message_pipe_api.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

using portalnet::kResultOk;

constexpr uint32_t kPipeName = 7;
// Several times the ring, in writes that do not divide it, so that the
// stream wraps at every offset.
constexpr uint32_t kCapacity = 4096;
constexpr uint32_t kTotal = 1 << 20;
constexpr uint32_t kWrite = 1000;

const MessagePipeSystemApi& DataApi() { return GetMessagePipeSystemApi(); }

uint8_t ByteAt(uint32_t position) {
  return static_cast<uint8_t>((position * 7 + position / 251) & 0xff);
}

// Keeps asking `step` while it answers "should wait"; its last answer.
template <typename Step>
ResultCode Retry(Step step) {
  const base::TimeTicks end =
      base::TimeTicksNow() + base::TimeDelta::FromMicroseconds(50'000'000);
  for (;;) {
    const ResultCode result = step();
    if (result != kResultShouldWait || base::TimeTicksNow() > end)
      return result;
    ::Sleep(0);
  }
}

ResultCode WriteText(ApiHandle pipe, const std::string& text,
                     ApiHandle handle = 0) {
  MessageHandle message = 0;
  DataApi().CreateMessage(nullptr, &message);
  const ApiOptions commit = {sizeof(ApiOptions), kOptionsFlag0};
  void* buffer = nullptr;
  const ResultCode appended = DataApi().AppendMessageData(
      message, static_cast<uint32_t>(text.size()), handle ? &handle : nullptr,
      handle ? 1 : 0, &commit, &buffer, nullptr);
  if (appended != kResultOk) {
    DataApi().DestroyMessage(message);
    return appended;
  }
  if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
  return DataApi().WriteMessage(pipe, message, nullptr);
}

// The next message's text (its handles go to `handles`), or "#<code>".
std::string ReadText(ApiHandle pipe, std::vector<ApiHandle>* handles) {
  MessageHandle message = 0;
  const ResultCode read =
      Retry([&] { return DataApi().ReadMessage(pipe, nullptr, &message); });
  if (read != kResultOk) return "#" + std::to_string(read);
  void* data = nullptr;
  uint32_t size = 0;
  ApiHandle attached[4] = {};
  uint32_t count = 4;
  const ResultCode got = DataApi().GetMessageData(message, nullptr, &data,
                                                  &size, attached, &count);
  std::string text = got == kResultOk
                         ? std::string(static_cast<char*>(data), size)
                         : "#" + std::to_string(got);
  for (uint32_t i = 0; got == kResultOk && i < count; ++i)
    handles->push_back(attached[i]);
  DataApi().DestroyMessage(message);
  return text;
}

// Writes the stream's bytes [from, to) in writes of kWrite bytes, waiting
// when the ring is full.
bool Produce(ApiHandle producer, uint32_t from = 0, uint32_t to = kTotal) {
  std::vector<uint8_t> chunk(kWrite);
  for (uint32_t sent = from; sent < to;) {
    uint32_t count = std::min(kWrite, to - sent);
    for (uint32_t i = 0; i < count; ++i) chunk[i] = ByteAt(sent + i);
    const ResultCode result = Retry([&] {
      return DataApi().WriteData(producer, chunk.data(), &count, nullptr);
    });
    if (result != kResultOk) return false;
    sent += count;
  }
  return true;
}

// Reads until the producer is gone; "ok" or what went wrong.
std::string Consume(ApiHandle consumer) {
  std::vector<uint8_t> chunk(3 * kCapacity);
  uint32_t received = 0;
  for (;;) {
    uint32_t count = static_cast<uint32_t>(chunk.size());
    const ResultCode result = Retry([&] {
      count = static_cast<uint32_t>(chunk.size());
      return DataApi().ReadData(consumer, nullptr, chunk.data(), &count);
    });
    if (result == portalnet::kResultFailedPrecondition) break;
    if (result != kResultOk) return "read answered " + std::to_string(result);
    for (uint32_t i = 0; i < count; ++i) {
      if (chunk[i] != ByteAt(received + i))
        return "byte " + std::to_string(received + i) + " differs";
    }
    received += count;
  }
  if (received != kTotal) return std::to_string(received) + " bytes";
  SignalsState state = {};
  DataApi().QuerySignals(consumer, &state);
  if (!(state.satisfied_signals & kSignalPeerClosed)) return "peer not closed";
  return "ok";
}

// Each process: a node of its own and an I/O thread for its transports.
class DataPipeProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::StartIoThread(io_thread_));
    Transport::SetIoTaskRunner(io_thread_.GetTaskRunner());
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
  }
  void TearDown() override {
    if (control_) DataApi().Close(std::exchange(control_, 0));
    io_thread_.Stop();
    Transport::SetIoTaskRunner(nullptr);
  }

  base::Thread io_thread_{"ipc!"};
  ApiHandle control_ = 0;
};

// The invited side: takes the pipe end that comes first on the control pipe,
// streams through it as the message's text says, and answers its verdict.
TEST_F(DataPipeProcessTest, StreamChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  base::win::ScopedWinHandle pipe = OpenClientPipe(base::test::ChildArgument());
  ASSERT_TRUE(pipe.IsValid());
  PlatformHandleRecord handle = {
      sizeof(handle), kPlatformHandleTypeWindows,
      reinterpret_cast<uintptr_t>(pipe.TakePointer())};
  const TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0, &handle};
  const InvitationOptions isolated = {8, kAcceptIsolated};
  ApiHandle invitation = 0;
  ASSERT_EQ(DataApi().AcceptInvitation(&endpoint, &isolated, &invitation),
            kResultOk);
  ASSERT_EQ(DataApi().ExtractPipeFromInvitation(invitation, &kPipeName, 4,
                                                nullptr, &control_),
            kResultOk);
  DataApi().Close(invitation);

  std::vector<ApiHandle> ends;
  const std::string role = ReadText(control_, &ends);
  ASSERT_EQ(ends.size(), 1u) << role;
  std::string verdict;
  if (role == "consume") {
    verdict = Consume(ends[0]);
  } else {
    verdict = Produce(ends[0]) ? "ok" : "write failed";
  }
  DataApi().Close(ends[0]);
  ASSERT_EQ(WriteText(control_, verdict), kResultOk);
  std::vector<ApiHandle> none;
  EXPECT_EQ(ReadText(control_, &none), "bye");
}

class DataPipeAcrossProcesses : public DataPipeProcessTest {
 protected:
  // Starts the child and joins it by an invitation with the control pipe.
  void Invite() {
    const std::wstring name = test::UniquePipeName(L"data_pipe_child");
    base::win::ScopedWinHandle server = CreateServerPipe(name);
    ASSERT_TRUE(server.IsValid());
    runner_ = std::thread([this, name] {
      exit_code_ =
          base::test::RunChildTest("DataPipeProcessTest.StreamChild", name);
    });
    ASSERT_TRUE(test::WaitForClient(server.Get()));
    ApiHandle invitation = 0;
    ASSERT_EQ(DataApi().CreateInvitation(nullptr, &invitation), kResultOk);
    ASSERT_EQ(DataApi().AttachPipeToInvitation(invitation, &kPipeName, 4,
                                               nullptr, &control_),
              kResultOk);
    PlatformHandleRecord handle = {
        sizeof(handle), kPlatformHandleTypeWindows,
        reinterpret_cast<uintptr_t>(server.TakePointer())};
    const TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                              &handle};
    const InvitationOptions isolated = {24, kSendIsolated};
    ASSERT_EQ(DataApi().SendInvitation(invitation, nullptr, &endpoint, nullptr,
                                       0, &isolated),
              kResultOk);
  }
  DWORD Finish() {
    if (control_) WriteText(control_, "bye");
    if (runner_.joinable()) runner_.join();
    return exit_code_;
  }
  ~DataPipeAcrossProcesses() override { Finish(); }

  void MakePipe(ApiHandle* producer, ApiHandle* consumer) {
    const DataPipeOptions options = {sizeof(options), 0, 1, kCapacity};
    ASSERT_EQ(DataApi().CreateDataPipe(&options, producer, consumer),
              kResultOk);
  }

  std::thread runner_;
  DWORD exit_code_ = 1;
};

TEST_F(DataPipeAcrossProcesses, ConsumerSentToAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Invite());
  ApiHandle producer = 0, consumer = 0;
  ASSERT_NO_FATAL_FAILURE(MakePipe(&producer, &consumer));
  // Bytes written before the end leaves travel in its ring.
  ASSERT_TRUE(Produce(producer, 0, kWrite));
  ASSERT_EQ(WriteText(control_, "consume", consumer), kResultOk);
  ASSERT_TRUE(Produce(producer, kWrite, kTotal));
  DataApi().Close(producer);
  std::vector<ApiHandle> none;
  EXPECT_EQ(ReadText(control_, &none), "ok");
  EXPECT_EQ(Finish(), 0u);
}

TEST_F(DataPipeAcrossProcesses, ProducerSentToAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(Invite());
  ApiHandle producer = 0, consumer = 0;
  ASSERT_NO_FATAL_FAILURE(MakePipe(&producer, &consumer));
  ASSERT_EQ(WriteText(control_, "produce", producer), kResultOk);
  // The child closes its end once all is written: this end sees that.
  EXPECT_EQ(Consume(consumer), "ok");
  DataApi().Close(consumer);
  std::vector<ApiHandle> none;
  EXPECT_EQ(ReadText(control_, &none), "ok");
  EXPECT_EQ(Finish(), 0u);
}

}  // namespace
}  // namespace conduit::core
