/*
 * Table-driven tests of Version: text parsed into dot-separated unsigned components or rejected,
 * formatting back to text, three-way comparison with its predicate helpers, and the state of a
 * moved-from value.
 */
#include "base/version.h"

#include <sstream>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(VersionTest, Parse) {
  struct Case {
    const char* text;
    std::vector<uint32_t> components;  // empty: invalid
  };
  // The table expects a leading zero to be rejected only in the first component ("01.2", "00") and
  // accepted after a dot ("1.02" reads as 1.2), and 4294967295 to be the largest accepted
  // component: 4294967296 is rejected.
  const Case cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"0.5", {0, 5}},
      {"1.02", {1, 2}},
      {"4294967295.0", {4294967295u, 0}},
      {"7", {7}},
      {"1.2.3.4.5.6.7.8", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"", {}},
      {"1..2", {}},
      {"1.", {}},
      {".1", {}},
      {"1.-2", {}},
      {"1.+2", {}},
      {"+1.2", {}},
      {" 1.2", {}},
      {"1.2 ", {}},
      {"1.2a", {}},
      {"1.4294967296", {}},
      {"01.2", {}},
      {"00", {}},
      {".", {}},
      {"1.2\n", {}},
  };
  for (const Case& c : cases) {
    const Version version = Version::ConstructFromString(c.text);
    EXPECT_EQ(version.IsValid(), !c.components.empty()) << c.text;
    // An invalid version is expected to report no components, matching the empty vector in its
    // row.
    EXPECT_EQ(version.components(), c.components) << c.text;
  }
  // Formatting writes the parsed numbers, so a leading zero in the input does not come back.
  EXPECT_EQ(Version::ConstructFromString("1.02").GetString(), "1.2");
  EXPECT_EQ(Version().GetString(), "invalid");
  std::ostringstream stream;
  stream << Version::ConstructFromString("10.0.1");
  EXPECT_EQ(stream.str(), "10.0.1");
}

TEST(VersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Trailing zero components never change the order, components compare as numbers ("1.10" beats
  // "1.9"), and an invalid version ("") is expected to compare like zero: equal to "0" and "0.0",
  // below "0.0.1".
  const Case cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.0.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"2", "1.99.99", 1},
      {"1.10", "1.9", 1},
      {"1.0.0", "1.0.1", -1},
      {"", "0", 0},
      {"", "0.0", 0},
      {"", "", 0},
      {"", "0.0.1", -1},
      {"4294967295", "4294967294.4294967295", 1},
  };
  for (const Case& c : cases) {
    const Version a = Version::ConstructFromString(c.a);
    const Version b = Version::ConstructFromString(c.b);
    EXPECT_EQ(a.CompareTo(b), c.expected) << c.a << " vs " << c.b;
    // Each row is also checked with the operands swapped, so every expected result must be
    // antisymmetric.
    EXPECT_EQ(b.CompareTo(a), -c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(a.Equals(b), c.expected == 0);
    EXPECT_EQ(a.IsLessThan(b), c.expected < 0);
    EXPECT_EQ(a.IsGreaterThan(b), c.expected > 0);
    EXPECT_EQ(a.IsGreaterOrEqual(b), c.expected >= 0);
  }
}

TEST(VersionTest, MoveLeavesTheSourceInvalid) {
  Version source = Version::ConstructFromString("1.2");
  // A move is expected to leave the source invalid, not holding a copy of "1.2".
  Version target = std::move(source);
  EXPECT_EQ(target.GetString(), "1.2");
  EXPECT_FALSE(source.IsValid());  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace base
