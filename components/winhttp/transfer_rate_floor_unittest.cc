#include "components/winhttp/transfer_rate_floor.h"

#include <vector>

#include "gtest/gtest.h"

namespace winhttp {
namespace {

// Seconds from the start and the running byte count, with the expected
// judgement after each sample; a 10 s window and a floor of 100 B/s.
struct Sample {
  int64_t second;
  int64_t total;
  bool below;
};

TEST(TransferRateFloorTest, JudgesTheAverageOverTheLastWholeWindow) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"nothing is judged before a whole window",
       {{0, 0, false}, {5, 0, false}, {9, 0, false}}},
      {"a slow window fails once it is whole",
       {{0, 0, false}, {10, 999, true}}},
      {"exactly the floor passes", {{0, 0, false}, {10, 1000, false}}},
      // Reads land whole, in bursts: bytes over time, not per read.
      {"bursts that average above the floor pass",
       {{0, 0, false},
        {8, 1600, false},
        {16, 3200, false},
        {24, 4800, false},
        {32, 6400, false}}},
      {"a fast start does not cover a later drip",
       {{0, 0, false},
        {5, 100000, false},
        {10, 100000, false},
        {15, 100400, true},
        {20, 100800, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferRateFloor floor(base::TimeDelta::FromSeconds(10), 100);
    const base::TimeTicks start = base::TimeTicksNow();
    for (const Sample& s : c.samples) {
      EXPECT_EQ(floor.IsBelowFloor(
                    start + base::TimeDelta::FromSeconds(s.second), s.total),
                s.below)
          << "at " << s.second << " s";
    }
  }

  // The drip that kept a download going for hours: a 16 KiB read every
  // ~36 s passes a stall rule of 1 KiB a minute and averages ~450 B/s.
  // The default floor and window refuse it.
  TransferRateFloor floor(base::TimeDelta::FromSeconds(300), 2048);
  const base::TimeTicks start = base::TimeTicksNow();
  bool below = false;
  for (int64_t second = 0; second <= 360 && !below; second += 36) {
    below = floor.IsBelowFloor(start + base::TimeDelta::FromSeconds(second),
                               second / 36 * 16384);
  }
  EXPECT_TRUE(below);
  // A zero window or floor judges nothing.
  TransferRateFloor off(base::TimeDelta(), 2048);
  EXPECT_FALSE(off.IsBelowFloor(start, 0));
  EXPECT_FALSE(off.IsBelowFloor(start + base::TimeDelta::FromSeconds(1000), 0));
}

}  // namespace
}  // namespace winhttp
