/*
 * Replaces the access recorder with one that appends to a vector. It then checks three things:
 * concurrent queries record exactly two samples per feature, name hashes match fixed values, and
 * each feature in features.h answers its default.
 */
#include "base/feature_list.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/features.h"
#include "base/test/seams/feature_access_recorder.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// RecordForTest may run on several threads at once, so appends to g_samples are serialized.
std::mutex g_samples_lock;
std::vector<std::pair<std::string, int32_t>>* g_samples = nullptr;

void RecordForTest(const char* histogram, int32_t sample) {
  std::lock_guard<std::mutex> hold(g_samples_lock);
  g_samples->emplace_back(histogram, sample);
}

class FeatureListTest : public testing::Test {
 protected:
  void SetUp() override {
    g_samples = &samples_;
    // The returned recorder is kept so that TearDown can put it back; g_samples must point at
    // samples_ before any query records.
    previous_ = SetFeatureAccessRecorderForTesting(&RecordForTest);
  }
  void TearDown() override {
    SetFeatureAccessRecorderForTesting(previous_);
    g_samples = nullptr;
  }

  std::vector<std::pair<std::string, int32_t>> samples_;
  FeatureAccessRecorder previous_ = nullptr;
};

TEST_F(FeatureListTest, ManyQueriesFromManyThreadsRecordOnceEach) {
  // A feature used nowhere else, whose flags start at zero, so its first queries happen inside
  // this test.
  static const Feature kRaced("NorvTestRacedFeature",
                              FeatureState::EnabledByDefault);
  std::vector<std::thread> threads;
  // Eight threads make 8000 queries in all, yet only the two first-query samples may appear.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(FeatureList::IsFeatureEnabled(kRaced));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const int32_t hash =
      static_cast<int32_t>(FeatureList::HashFeatureName(kRaced.name));
  // The two first-query records may come from different threads in either
  // order.
  std::sort(samples_.begin(), samples_.end());
  ASSERT_EQ(samples_.size(), 2u);
  EXPECT_EQ(samples_[0],
            std::make_pair(std::string("Variations.FeatureAccess"), hash));
  EXPECT_EQ(samples_[1],
            std::make_pair(std::string("Variations.FeatureAccessEarly"), hash));
  // Both claimed bits must still be set once all threads have finished.
  EXPECT_EQ(kRaced.flags.load(), (1u << 16) | (1u << 17));
}

TEST_F(FeatureListTest, NameHashIsStableAndDistinct) {
  // The first four bytes of SHA-1, little-endian, computed independently.
  EXPECT_EQ(FeatureList::HashFeatureName("AddTaskLeeway"), 1495121320u);
  EXPECT_EQ(FeatureList::HashFeatureName("UseUtilityThreadGroup"), 3778368284u);
}

TEST_F(FeatureListTest, EveryFeatureAnswersItsDefault) {
  const struct {
    const Feature& feature;
    bool enabled;
  } kCases[] = {
      {kAddTaskLeeway, true},
      {kFeatureParamWithCache, true},
      {kMallocDumpProviderPopulateDiscardableBytes, true},
      {kPreventReparsePointTraversal, true},
      {kRetryCreateFileMappingOnCommitLimit, false},
      {kSimdutfBase64Encode, false},
      {kThreadPoolForegroundBlockingTimeouts, false},
      {kUseHighPriorityThreadGroup, false},
      {kUseUtilityThreadGroup, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FeatureList::IsFeatureEnabled(c.feature), c.enabled)
        << c.feature.name;
  }
  EXPECT_EQ(FeatureList::GetInstance(), nullptr);
  EXPECT_EQ(FeatureList::GetAssociatedFieldTrial(kAddTaskLeeway), nullptr);
}

}  // namespace
}  // namespace base
