#include "conduit/core/test/handle_count.h"

#include <windows.h>

#include <vector>

#include "gtest/gtest.h"

namespace conduit::core::test {
namespace {

// The leak checks compare two counts: a count that missed handles would let
// every leak through.
TEST(HandleCountTest, FollowsHandlesOpenedAndClosed) {
  const DWORD before = CountOwnHandles();
  ASSERT_GT(before, 0u);
  std::vector<HANDLE> events;
  for (int i = 0; i < 300; ++i) {
    events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_TRUE(events.back());
  }
  EXPECT_EQ(CountOwnHandles(), before + 300);
  // A hole below the last handle in use does not end the count.
  for (size_t i = 0; i + 1 < events.size(); ++i) ::CloseHandle(events[i]);
  EXPECT_EQ(CountOwnHandles(), before + 1);
  ::CloseHandle(events.back());
  EXPECT_EQ(CountOwnHandles(), before);
}

}  // namespace
}  // namespace conduit::core::test
