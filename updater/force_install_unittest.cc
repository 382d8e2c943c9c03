/*
 * Tests the force-install helpers: which ids remain to install under byte ordering and letter
 * case, first-failure combining, and a collector fed from eight threads that must complete exactly
 * once with all 400 results.
 */
#include "updater/force_install.h"

#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

TEST(ForceInstallTest, AppsToInstallAreTheUnregisteredOnesInByteOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> forced;
    std::vector<std::string> registered;
    std::vector<std::string> expected;
  };
  // In byte order 'B' (0x42) and 'C' (0x43) come before 'a' (0x61), and a leading byte 0xc3 comes
  // after 'z' (0x7a), so that id is last.
  const Case cases[] = {
      {"upper case sorts first", {"B", "a", "C"}, {"a"}, {"B", "C"}},
      {"case counts", {"{ABC}"}, {"{abc}"}, {"{ABC}"}},
      {"all registered", {"x", "y"}, {"y", "x", "z"}, {}},
      {"duplicates in the policy", {"b", "b"}, {}, {"b", "b"}},
      {"bytes above 0x7f sort last", {"\xc3\xa9", "z"}, {}, {"z", "\xc3\xa9"}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetAppsToForceInstall(c.forced, c.registered), c.expected);
  }
}

TEST(ForceInstallTest, TheFirstFailureInArrivalOrderWins) {
  EXPECT_EQ(
      CombineForceInstallResults({Result::kSuccess, Result::kUpdateCheckFailed,
                                  Result::kInvalidArgument}),
      Result::kUpdateCheckFailed);
  EXPECT_EQ(CombineForceInstallResults(
                {Result::kInvalidArgument, Result::kUpdateCheckFailed}),
            Result::kInvalidArgument);
  EXPECT_EQ(CombineForceInstallResults({Result::kSuccess, Result::kSuccess}),
            Result::kSuccess);
}

TEST(ForceInstallTest, CollectorCompletesOnceWithEveryResult) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  int completions = 0;
  std::vector<Result> collected;
  auto collector = base::MakeRefCounted<ResultCollector>(
      kThreads * kPerThread,
      base::BindOnce(
          [](int* completions, std::vector<Result>* collected,
             std::vector<Result> results) {
            ++*completions;
            *collected = std::move(results);
          },
          &completions, &collected));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&collector, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Exactly one of the 8 × 50 = 400 results fails, so whatever order the threads interleave
        // in, the combined result must be kRetryLater.
        collector->Add(t == 3 && i == 7 ? Result::kRetryLater
                                        : Result::kSuccess);
      }
    });
  }
  // All threads are joined before the counters are read, so the completion, which runs on the
  // thread of the last Add, has finished.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(collected.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(CombineForceInstallResults(collected), Result::kRetryLater);
}

}  // namespace
}  // namespace updater
