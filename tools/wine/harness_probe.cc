// Test bodies that end their process in each abnormal way a test binary can
// end; the harness tests in tools/CMakeLists.txt run each one alone and
// check that the runner reports a failure. Never run them together.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"

namespace {

volatile char g_sink;
// Far deeper than any stack; read at run time, so the compiler cannot
// tell that the recursion never ends.
volatile int g_depth_limit = 1 << 30;

// The buffer keeps each frame big and the use after the call keeps the
// call from becoming a jump.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return 0;
  const int below = Recurse(depth + 1);
  g_sink = frame[0];
  return below + frame[1];
}

TEST(HarnessProbe, Passes) { EXPECT_EQ(g_sink, 0); }

TEST(HarnessProbe, OverflowsItsStack) {
  g_sink = static_cast<char>(Recurse(0));
}

TEST(HarnessProbe, OverflowsAWorkerStack) {
  std::thread worker([] { g_sink = static_cast<char>(Recurse(0)); });
  worker.join();
}

TEST(HarnessProbe, Aborts) { std::abort(); }

TEST(HarnessProbe, ViolatesAccess) { *static_cast<volatile int*>(nullptr) = 1; }

TEST(HarnessProbe, ExitsZeroMidTest) { std::exit(0); }

// Never returns; its own frame, so that the runner's stacks of a hung test
// can be seen to name it.
__attribute__((noinline)) void HangingProbeFrame() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(HarnessProbe, HangsInAWorker) {
  std::thread worker([] { HangingProbeFrame(); });
  worker.join();
}

}  // namespace
