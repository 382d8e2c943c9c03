#include "conduit/core/channel_win.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/rand_util.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/child_process_test.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"
#include "gtest/gtest.h"

namespace conduit::core {
namespace {

// Records what a channel reports, from the I/O thread, for the test thread.
class WaitingDelegate : public ChannelDelegate {
 public:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles) override {
    base::AutoLock lock(lock_);
    messages_.emplace_back(payload.begin(), payload.end());
    changed_.Signal();
  }
  void OnChannelError(ChannelError error) override {
    base::AutoLock lock(lock_);
    errors_.push_back(error);
    changed_.Signal();
  }
  void OnChannelDestroyed() override {
    base::AutoLock lock(lock_);
    ++destroyed_;
    changed_.Signal();
  }

  // Waits up to ten seconds for `done` to hold over the records.
  bool WaitFor(const std::function<bool(const WaitingDelegate&)>& done) {
    return test::WaitUntil(
        lock_, changed_, [&] { return done(*this); }, 10);
  }
  bool WaitForMessages(size_t count) {
    return WaitFor([count](const WaitingDelegate& d) {
      return d.messages_.size() >= count;
    });
  }
  bool WaitForError() {
    return WaitFor([](const WaitingDelegate& d) { return !d.errors_.empty(); });
  }
  bool WaitForDestroyed() {
    return WaitFor([](const WaitingDelegate& d) { return d.destroyed_ > 0; });
  }

  std::vector<std::string> messages() {
    base::AutoLock lock(lock_);
    return messages_;
  }
  std::vector<ChannelError> errors() {
    base::AutoLock lock(lock_);
    return errors_;
  }

 private:
  base::Lock lock_;
  base::WaitableEvent changed_{base::WaitableEvent::ResetPolicy::kAutomatic};
  std::vector<std::string> messages_;
  std::vector<ChannelError> errors_;
  int destroyed_ = 0;
};

struct PipePair {
  base::win::ScopedWinHandle server;
  base::win::ScopedWinHandle client;
};

// A connected duplex pipe; the client end is overlapped only on request,
// so that a test can also write raw bytes into it synchronously.
PipePair MakePipePair(bool overlapped_client) {
  static std::atomic<int> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\norv_channel_test_" +
                            std::to_wstring(::GetCurrentProcessId()) + L"_" +
                            std::to_wstring(++counter);
  PipePair pair;
  pair.server.Set(::CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
          PIPE_REJECT_REMOTE_CLIENTS,
      1, 4096, 4096, 5000, nullptr));
  pair.client.Set(::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS |
          (overlapped_client ? FILE_FLAG_OVERLAPPED : 0),
      nullptr));
  return pair;
}

class ChannelWinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::StartIoThread(io_thread_)); }
  void TearDown() override { io_thread_.Stop(); }

  base::RefPtr<Channel> MakeChannel(WaitingDelegate* delegate,
                                    base::win::ScopedWinHandle pipe) {
    return Channel::Create(delegate, std::move(pipe),
                           io_thread_.GetTaskRunner());
  }

  static void Send(Channel& channel, const std::string& payload) {
    channel.Write(Channel::CreateTransportMessage(
        {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
        {}));
  }

  // Shuts `channel` down and waits until it is gone. Should it linger, the
  // I/O thread is stopped so that no late call reaches `delegate`, which
  // usually lives on the caller's stack.
  void Close(base::RefPtr<Channel>& channel, WaitingDelegate& delegate) {
    channel->ShutDown();
    channel.reset();
    const bool destroyed = delegate.WaitForDestroyed();
    EXPECT_TRUE(destroyed);
    if (!destroyed) io_thread_.Stop();
  }

  // Waits until every task posted to the I/O thread so far has run.
  void FlushIoThread() {
    base::WaitableEvent done;
    io_thread_.GetTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &done));
    done.Wait();
  }

  base::Thread io_thread_{"ipc!"};
};

TEST_F(ChannelWinTest, MessagesCrossInOrderBothWays) {
  PipePair pipe = MakePipePair(true);
  ASSERT_TRUE(pipe.server.IsValid() && pipe.client.IsValid());
  WaitingDelegate a_delegate, b_delegate;
  base::RefPtr<Channel> a = MakeChannel(&a_delegate, std::move(pipe.server));
  base::RefPtr<Channel> b = MakeChannel(&b_delegate, std::move(pipe.client));

  // Written before the start: queued until the channel runs.
  std::vector<std::string> sent;
  for (size_t size : {0u, 1u, 216u, 217u, 4096u, 65536u, 300000u, 64u}) {
    sent.push_back(std::string(size, static_cast<char>('a' + sent.size())));
    Send(*a, sent.back());
  }
  a->Start();
  b->Start();
  for (int i = 0; i < 100; ++i) {
    sent.push_back("burst " + std::to_string(i));
    Send(*a, sent.back());
  }
  Send(*b, "reply");

  ASSERT_TRUE(b_delegate.WaitForMessages(sent.size()));
  EXPECT_EQ(b_delegate.messages(), sent);
  ASSERT_TRUE(a_delegate.WaitForMessages(1));
  EXPECT_EQ(a_delegate.messages(), std::vector<std::string>{"reply"});
  EXPECT_TRUE(a_delegate.errors().empty());

  // One end going away: the other hears Disconnected, once, from its read.
  Close(a, a_delegate);
  ASSERT_TRUE(b_delegate.WaitForError());
  Send(*b, "after the peer left");
  Close(b, b_delegate);
  EXPECT_EQ(b_delegate.errors(),
            std::vector<ChannelError>{ChannelError::kDisconnected});
}

TEST_F(ChannelWinTest, HostileBytesEndTheChannelWithoutBlockingIt) {
  const struct {
    const char* name;
    std::string bytes;
    ChannelError error;
  } cases[] = {
      {"length of zero", std::string(16, '\0'), ChannelError::kMalformedData},
      {"handles beside the bytes",
       std::string("\x10\x00\x01\x00\x10\x00\x00\x00", 8) + std::string(8, 0),
       ChannelError::kMalformedData},
      {"total size beyond the maximum",
       std::string("\x10\x00\x00\x00\xff\xff\xff\xff", 8) + std::string(8, 0),
       ChannelError::kMalformedData},
      // Waits for more data; the peer's close ends it.
      {"partial frame",
       std::string("\x10\x00\x00\x00\x00\x01\x00\x00", 8) + std::string(100, 0),
       ChannelError::kDisconnected},
      // A header claiming the largest size allowed, then the peer leaves:
      // the claim alone must not stall the read that hears the close.
      {"partial frame of the largest size",
       std::string("\x10\x00\x00\x00\x00\x00\x00\x10", 8) + std::string(100, 0),
       ChannelError::kDisconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipePair pipe = MakePipePair(false);
    WaitingDelegate delegate;
    base::RefPtr<Channel> channel =
        MakeChannel(&delegate, std::move(pipe.server));
    channel->Start();
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(pipe.client.Get(), c.bytes.data(),
                            static_cast<DWORD>(c.bytes.size()), &written,
                            nullptr));
    if (c.error == ChannelError::kDisconnected) pipe.client.Close();
    const bool ended = delegate.WaitForError();
    EXPECT_TRUE(ended);
    // Once ended, the I/O thread leaves the buffer alone; whatever size the
    // peer claimed, the reader held no more than one bounded read.
    if (ended) {
      EXPECT_LE(channel->read_buffer().capacity(),
                ReadBuffer::kDefaultCapacity + kMaxChannelReadSize);
    }
    EXPECT_EQ(delegate.errors(), std::vector<ChannelError>{c.error});
    EXPECT_TRUE(delegate.messages().empty());
    Close(channel, delegate);
  }

  // Random bytes end one way or the other; the I/O thread keeps running.
  for (int i = 0; i < 20; ++i) {
    PipePair pipe = MakePipePair(false);
    WaitingDelegate delegate;
    base::RefPtr<Channel> channel =
        MakeChannel(&delegate, std::move(pipe.server));
    channel->Start();
    const std::string bytes = base::RandomBytesString(
        static_cast<size_t>(base::RandomIntInRange(1, 3000)));
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(pipe.client.Get(), bytes.data(),
                            static_cast<DWORD>(bytes.size()), &written,
                            nullptr));
    pipe.client.Close();
    const bool ended = delegate.WaitForError();
    // Before any early return: the delegate lives in this frame.
    Close(channel, delegate);
    ChannelHeader header{};
    std::memcpy(&header, bytes.data(), std::min(bytes.size(), sizeof(header)));
    ASSERT_TRUE(ended) << bytes.size() << " bytes, header_size "
                       << header.header_size << ", handle_count "
                       << header.handle_count << ", total_size "
                       << header.total_size;
  }
}

TEST_F(ChannelWinTest, LeakedHandleSurvivesShutdownAndLaterWritesAreDropped) {
  PipePair pipe = MakePipePair(false);
  const HANDLE raw = pipe.server.Get();
  WaitingDelegate delegate;
  base::RefPtr<Channel> channel =
      MakeChannel(&delegate, std::move(pipe.server));
  channel->Start();
  channel->LeakHandle();
  channel->ShutDown();
  FlushIoThread();
  Send(*channel, "dropped");
  channel.reset();
  ASSERT_TRUE(delegate.WaitForDestroyed());

  DWORD flags = 0;
  EXPECT_TRUE(::GetHandleInformation(raw, &flags));
  DWORD available = 0;
  ASSERT_TRUE(::PeekNamedPipe(pipe.client.Get(), nullptr, 0, nullptr,
                              &available, nullptr));
  EXPECT_EQ(available, 0u);
  ::CloseHandle(raw);
}

TEST_F(ChannelWinTest, EndOfTheIoThreadShutsARunningChannelDown) {
  PipePair pipe = MakePipePair(false);
  WaitingDelegate delegate;
  base::RefPtr<Channel> channel =
      MakeChannel(&delegate, std::move(pipe.server));
  channel->Start();
  Send(*channel, "hello");
  char buffer[64];
  DWORD read = 0;
  ASSERT_TRUE(
      ::ReadFile(pipe.client.Get(), buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(read, 16u + 5u);
  io_thread_.Stop();
  // The channel let go of its pipe: the peer sees the end of the stream.
  // (Its cancelled read never completes once the pump is gone, so the
  // channel object itself stays until the process ends.)
  EXPECT_FALSE(
      ::ReadFile(pipe.client.Get(), buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  channel.reset();
}

// Sends every message it receives straight back, until the peer leaves.
class EchoDelegate : public WaitingDelegate {
 public:
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles) override {
    channel->Write(Channel::CreateTransportMessage(payload, {}));
  }
  Channel* channel = nullptr;
};

// The child half of the two-process case; skipped in an ordinary run.
TEST_F(ChannelWinTest, EchoChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  base::win::ScopedWinHandle pipe = OpenClientPipe(base::test::ChildArgument());
  ASSERT_TRUE(pipe.IsValid());
  EchoDelegate delegate;
  base::RefPtr<Channel> channel = MakeChannel(&delegate, std::move(pipe));
  delegate.channel = channel.get();
  channel->Start();
  // Ends when the parent shuts its end down.
  EXPECT_TRUE(delegate.WaitForError());
  EXPECT_EQ(delegate.errors(),
            std::vector<ChannelError>{ChannelError::kDisconnected});
  Close(channel, delegate);
}

TEST_F(ChannelWinTest, MessagesRoundTripThroughAnotherProcess) {
  const std::wstring name = test::UniquePipeName(L"channel_child");
  base::win::ScopedWinHandle server = CreateServerPipe(name);
  ASSERT_TRUE(server.IsValid());
  DWORD child_exit = 1;
  std::thread child([&] {
    child_exit = base::test::RunChildTest("ChannelWinTest.EchoChild", name);
  });
  EXPECT_TRUE(test::WaitForClient(server.Get()));

  WaitingDelegate delegate;
  base::RefPtr<Channel> channel = MakeChannel(&delegate, std::move(server));
  channel->Start();
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(
        std::string(i % 7 == 0 ? 70000 : 64, static_cast<char>('A' + i % 26)));
    Send(*channel, sent.back());
  }
  EXPECT_TRUE(delegate.WaitForMessages(sent.size()));
  EXPECT_EQ(delegate.messages(), sent);
  Close(channel, delegate);
  child.join();
  EXPECT_EQ(child_exit, 0u);
}

}  // namespace
}  // namespace conduit::core
