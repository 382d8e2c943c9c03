#include "conduit/public/cpp/system/message_pipe.h"

#include <windows.h>

#include "base/test/child_process_test.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/system/platform_handle.h"
#include "conduit/public/cpp/system/test/pipe_text.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using test::ReadText;
using test::WriteText;

class MessagePipeTest : public testing::Test {
 protected:
  void SetUp() override { core::test::EnsureProcessNode(); }
};

bool PeerClosed(const ScopedMessagePipeHandle& pipe) {
  return (pipe->QuerySignalsState().satisfied & kSystemSignalPeerClosed) != 0;
}

TEST_F(MessagePipeTest, EndsCarryMessagesAndCloseOnce) {
  MessagePipe pipe;
  ASSERT_TRUE(pipe.handle0.is_valid());
  ASSERT_TRUE(pipe.handle1.is_valid());
  ASSERT_EQ(WriteText(pipe.handle0.get(), "one way"), kSystemResultOk);
  ASSERT_EQ(WriteText(pipe.handle1.get(), "other way"), kSystemResultOk);
  EXPECT_EQ(ReadText(pipe.handle1.get()), "one way");
  EXPECT_EQ(ReadText(pipe.handle0.get()), "other way");
  EXPECT_FALSE(PeerClosed(pipe.handle1));

  // Moving an owner into another closes what that one held.
  MessagePipe other;
  ScopedMessagePipeHandle holder = std::move(other.handle0);
  EXPECT_FALSE(other.handle0.is_valid());
  holder = std::move(pipe.handle0);
  EXPECT_TRUE(PeerClosed(other.handle1));
  EXPECT_FALSE(PeerClosed(pipe.handle1));
  holder.reset();
  EXPECT_TRUE(PeerClosed(pipe.handle1));
  // A write to a closed peer fails and leaves nothing to free twice.
  EXPECT_NE(WriteText(pipe.handle1.get(), "nobody there"), kSystemResultOk);
  EXPECT_EQ(ReadText(pipe.handle1.get(), 0), "#9");

  // Released, the end stays open until closed by hand.
  const MessagePipeHandle released = other.handle1.release();
  EXPECT_EQ(CloseConduitHandle(released.value()), kSystemResultOk);
}

TEST_F(MessagePipeTest, FusingJoinsThePeers) {
  MessagePipe a;
  MessagePipe b;
  ASSERT_EQ(WriteText(a.handle0.get(), "before"), kSystemResultOk);
  ASSERT_EQ(FuseMessagePipes(std::move(a.handle1), std::move(b.handle0)),
            kSystemResultOk);
  EXPECT_EQ(ReadText(b.handle1.get()), "before");
  ASSERT_EQ(WriteText(b.handle1.get(), "back"), kSystemResultOk);
  EXPECT_EQ(ReadText(a.handle0.get()), "back");
}

TEST_F(MessagePipeTest, FusingAnInvalidEndClosesTheOther) {
  MessagePipe a;
  EXPECT_EQ(FuseMessagePipes(std::move(a.handle1), ScopedMessagePipeHandle()),
            kSystemResultInvalidArgument);
  EXPECT_TRUE(PeerClosed(a.handle0));
}

TEST_F(MessagePipeTest, FusingTwoEndsOfOnePipeFails) {
  MessagePipe a;
  // a.handle1's peer is a.handle0, which is what gets fused: no peer left.
  EXPECT_EQ(FuseMessagePipes(std::move(a.handle0), std::move(a.handle1)),
            kSystemResultFailedPrecondition);
}

TEST_F(MessagePipeTest, PlatformHandlesWrapAndUnwrap) {
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE raw = event.Get();
  ScopedHandle wrapped = WrapPlatformHandle(PlatformHandle(std::move(event)));
  ASSERT_TRUE(wrapped.is_valid());
  PlatformHandle back = UnwrapPlatformHandle(std::move(wrapped));
  EXPECT_FALSE(wrapped.is_valid());
  ASSERT_TRUE(back.is_valid());
  EXPECT_EQ(back.GetHandle(), raw);
  EXPECT_TRUE(::SetEvent(back.GetHandle()));

  // Nothing to wrap.
  PlatformHandle pseudo = PlatformHandle::FromRawStruct({16, 3, ~uint64_t{0}});
  EXPECT_FALSE(WrapPlatformHandle(std::move(pseudo)).is_valid());
  EXPECT_FALSE(UnwrapPlatformHandle(ScopedHandle()).is_handle());
}

// A handle that wraps nothing is given up all the same: here a pipe end,
// whose peer then sees it closed.
TEST_F(MessagePipeTest, UnwrappingAPipeEndClosesIt) {
  MessagePipe pipe;
  ScopedHandle end(Handle(pipe.handle0.release().value()));
  EXPECT_FALSE(UnwrapPlatformHandle(std::move(end)).is_handle());
  EXPECT_TRUE(PeerClosed(pipe.handle1));
}

// Runs in a child whose table lacks the wrapping slot.
TEST(WrapPlatformHandleChild, RefusedWrapClosesTheHandle) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  SystemThunkTable table = {};
  table.size = 8 * 33;  // Slots 1 to 32.
  SetSystemThunks(table);
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE raw = event.Get();
  EXPECT_FALSE(WrapPlatformHandle(PlatformHandle(std::move(event))).is_valid());
  DWORD flags = 0;
  EXPECT_FALSE(::GetHandleInformation(raw, &flags));
}

TEST(WrapPlatformHandleTest, ARefusedWrapDoesNotLeakTheHandle) {
  EXPECT_EQ(base::test::RunChildTest(
                "WrapPlatformHandleChild.RefusedWrapClosesTheHandle", L""),
            0u);
}

}  // namespace
}  // namespace conduit
