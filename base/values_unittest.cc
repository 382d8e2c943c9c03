/*
 * Exercises the value tree through its public calls: how kinds are built and named, how doubles
 * are kept finite, typed dictionary lookups, key order, which pointers stay valid, removal and
 * dotted paths, equality and deep copies, what moving leaves behind, 64-bit numbers as text, and
 * the calls that end the process. Each test builds its own values, so no state passes from one
 * test to the next. The death tests pass an empty pattern, so they accept any output as long as
 * the process ends.
 */
#include "base/values.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Gathers the keys in iteration order, which is the dictionary's sorted order, so tests can check
// ordering by comparing vectors.
std::vector<std::string> Keys(const ValueDict& dict) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict) keys.push_back(key);
  return keys;
}

// Each kind number from 0 to 7 must survive FromKind and map to its name, so the name table and
// the enum stay in step.
TEST(ValuesTest, FromKindGivesDefaultPayloadsAndKindNames) {
  const char* kNames[] = {"null",   "boolean", "integer",    "double",
                          "string", "binary",  "dictionary", "list"};
  for (int kind = 0; kind <= 7; ++kind) {
    Value value = Value::FromKind(kind);
    EXPECT_EQ(static_cast<int>(value.kind()), kind);
    std::ostringstream name;
    WriteValueKindName(name, kind);
    EXPECT_EQ(name.str(), kNames[kind]);
  }
  std::ostringstream invalid;
  // 9 is above 7, so the fallback text names the number it was given.
  WriteValueKindName(invalid, 9);
  EXPECT_EQ(invalid.str(), "Invalid Type (index = 9)");
  EXPECT_FALSE(Value::FromKind(1).GetBool());
  EXPECT_EQ(Value::FromKind(2).GetInt(), 0);
  EXPECT_TRUE(Value::FromKind(6).GetDict().IsEmpty());
}

TEST(ValuesTest, NonFiniteDoublesAreStoredAsZero) {
  // NaN and both infinities go through the constructor, SetDouble and AppendDouble, and each path
  // must store 0.0.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(Value(bad).GetDouble(), 0.0);
    ValueDict dict;
    EXPECT_EQ(dict.SetDouble("d", bad)->GetDouble(), 0.0);
    ValueList list;
    list.AppendDouble(bad);
    EXPECT_EQ(list.Back().GetDouble(), 0.0);
  }
}

// FindDouble widens an Int, but FindInt does not narrow a Double even when it is whole, as 7.0 is,
// and it does not parse text such as "7".
TEST(ValuesTest, FindDoubleAcceptsIntsButFindIntRejectsDoubles) {
  ValueDict dict;
  dict.SetInt("i", 7);
  dict.SetDouble("d", 7.0);
  dict.SetStringView("s", "7");
  EXPECT_EQ(dict.FindDouble("i"), 7.0);
  EXPECT_EQ(dict.FindInt("d"), std::nullopt);
  EXPECT_EQ(dict.FindInt("s"), std::nullopt);
  EXPECT_EQ(dict.FindDouble("missing"), std::nullopt);
  EXPECT_EQ(dict.FindString("i"), nullptr);
  EXPECT_EQ(*dict.FindString("s"), "7");
  EXPECT_EQ(dict.FindDict("s"), nullptr);
  EXPECT_EQ(dict.FindList("s"), nullptr);
}

TEST(ValuesTest, KeysIterateInByteOrder) {
  ValueDict dict;
  // Byte order puts "" first, then "B" (0x42) before "a" (0x61), then the prefix "a" before "ab",
  // and the key whose first byte is 0xC3 after every ASCII key.
  for (const char* key : {"ab", "a", "B", "\xC3\xA9", ""}) dict.SetInt(key, 1);
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{"", "B", "a", "ab", "\xC3\xA9"}));
}

TEST(ValuesTest, ReplacingKeepsPositionAndOtherPointers) {
  ValueDict dict;
  Value* a = dict.SetInt("a", 1);
  dict.SetInt("c", 3);
  Value* b = dict.SetInt("b", 2);
  // Inserting moved the entries; the cells stayed put.
  EXPECT_EQ(a->GetInt(), 1);
  // Replacing "b" with another kind gives a new cell, so b2 differs from b, while the key keeps
  // its place between "a" and "c". After this line the old b is only compared, never dereferenced.
  Value* b2 = dict.SetStringView("b", "two");
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(b, b2);
  EXPECT_EQ(b2->GetString(), "two");
  EXPECT_EQ(a->GetInt(), 1);
  EXPECT_EQ(dict.size(), 3u);
}

TEST(ValuesTest, RemoveExtractEraseAndEnsure) {
  // The rvalue With overloads chain on a temporary, and the finished dictionary is moved into
  // dict.
  ValueDict dict =
      ValueDict().WithInt("a", 1).WithString("b", "x").WithInt("c", 3);
  EXPECT_TRUE(dict.Remove("a"));
  EXPECT_FALSE(dict.Remove("a"));
  std::optional<Value> b = dict.Extract("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetString(), "x");
  EXPECT_FALSE(dict.Extract("b"));
  // Only "c" is left at this point, so erasing the first entry returns end.
  auto next = dict.Erase(dict.begin());
  EXPECT_TRUE(next == dict.end());
  EXPECT_TRUE(dict.IsEmpty());

  dict.SetInt("n", 1);
  // "n" holds an Int, so EnsureDict first swaps in an empty dictionary. The second call finds a
  // dictionary and keeps its "x".
  dict.EnsureDict("n").SetInt("x", 2);
  EXPECT_EQ(dict.FindDict("n")->FindInt("x"), 2);
  dict.EnsureDict("n");
  EXPECT_EQ(dict.FindDict("n")->FindInt("x"), 2);
}

TEST(ValuesTest, DottedPaths) {
  ValueDict dict;
  ASSERT_NE(dict.SetByDottedPath("a.b.c", Value(1)), nullptr);
  EXPECT_EQ(dict.FindDict("a")->FindDict("b")->FindInt("c"), 1);
  EXPECT_EQ(dict.FindByDottedPath("a.b.c")->GetInt(), 1);
  // A trailing '.' starts no further component, so "a.b." finds the same dictionary as "a.b".
  EXPECT_EQ(dict.FindByDottedPath("a.b."), dict.FindByDottedPath("a.b"));
  EXPECT_EQ(dict.FindByDottedPath("a.x.c"), nullptr);
  // "c" holds an Int, so the path cannot go deeper and the result is null.
  EXPECT_EQ(dict.FindByDottedPath("a.b.c.d"), nullptr);

  // The empty path and "." both address the empty key.
  dict.SetByDottedPath("", Value(5));
  EXPECT_EQ(dict.FindInt(""), 5);
  EXPECT_EQ(dict.FindByDottedPath(".")->GetInt(), 5);
  dict.SetByDottedPath(".", Value(6));
  EXPECT_EQ(dict.FindInt(""), 6);

  ValueDict blocked;
  blocked.SetInt("a", 1);
  // "a" is an Int, so the path is blocked. Nothing is overwritten or added, as the size check
  // confirms.
  EXPECT_EQ(blocked.SetByDottedPath("a.b.c", Value(2)), nullptr);
  EXPECT_EQ(blocked.FindInt("a"), 1);
  EXPECT_EQ(blocked.size(), 1u);
}

TEST(ValuesTest, RemovingByDottedPathPrunesEmptiedDictionaries) {
  ValueDict dict;
  dict.SetByDottedPath("a.b.c", Value(1));
  dict.SetByDottedPath("x.y", Value(1));
  // Removing the only leaf empties "b" and then "a", so both are pruned while the sibling "x"
  // remains.
  EXPECT_TRUE(dict.RemoveByDottedPath("a.b.c"));
  EXPECT_FALSE(dict.Contains("a"));
  EXPECT_TRUE(dict.Contains("x"));
  EXPECT_FALSE(dict.RemoveByDottedPath("a.b.c"));

  dict.SetByDottedPath("a.b.c", Value(1));
  dict.SetByDottedPath("a.b.d", Value(2));
  // "b" still holds "d", so nothing is pruned here.
  EXPECT_TRUE(dict.RemoveByDottedPath("a.b.c"));
  EXPECT_EQ(dict.FindByDottedPath("a.b.d")->GetInt(), 2);

  // A trailing '.' extracts the empty key of the innermost dictionary.
  dict.FindDict("a")->FindDict("b")->SetInt("", 9);
  std::optional<Value> empty_key = dict.ExtractByDottedPath("a.b.");
  ASSERT_TRUE(empty_key);
  EXPECT_EQ(empty_key->GetInt(), 9);
  // Removing the empty key leaves "d", so neither "b" nor "a" is pruned.
  EXPECT_TRUE(dict.FindByDottedPath("a.b.d"));
}

TEST(ValuesTest, EqualityAndClone) {
  ValueDict built_in_order;
  built_in_order.SetInt("a", 1);
  built_in_order.SetList("b", ValueList());
  ValueDict built_reversed;
  built_reversed.SetList("b", ValueList());
  built_reversed.SetInt("a", 1);
  // Entries are kept sorted, so insertion order does not affect equality.
  EXPECT_EQ(built_in_order, built_reversed);

  // Int 1 and Double 1.0 are different kinds and so compare unequal. 0.0 and -0.0 are equal
  // doubles.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value("a"), Value("b"));
  EXPECT_EQ(Value(ValueBlob{1, 2}), Value(ValueBlob{1, 2}));

  ValueList list;
  list.AppendInt(1);
  list.AppendString("s");
  list.AppendDict(built_in_order.Clone());
  list.Append(Value(ValueBlob{0, 255}));
  Value original(std::move(list));
  // Clone copies deeply: the nested change made to the copy leaves the original's "a" at 1.
  Value copy = original.Clone();
  EXPECT_EQ(copy, original);
  copy.GetList()[2].GetDict().SetInt("a", 2);
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.GetList()[2].GetDict().FindInt("a"), 1);
}

TEST(ValuesTest, MovingLeavesEmptyPayloads) {
  Value text("abc");
  Value moved(std::move(text));
  EXPECT_TRUE(text.is_string());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(moved.GetString(), "abc");

  ValueDict dict;
  dict.SetInt("a", 1);
  Value holder(std::move(dict));
  // TakeDict leaves holder a Dict with an empty payload, not a None.
  ValueDict taken = holder.TakeDict();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_TRUE(holder.GetDict().IsEmpty());

  // The cast selects the static overload so it can be called with a null pointer.
  EXPECT_EQ(Value::GetIfDict(static_cast<Value*>(nullptr)), nullptr);
  EXPECT_EQ(Value(1).GetIfDict(), nullptr);
}

TEST(ValuesTest, Int64AsDecimalString) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // The int64 minimum is the edge case because its magnitude has no positive int64, yet it must
  // round-trip through the text.
  Value value = MakeInt64StringValue(kMin);
  EXPECT_EQ(value.GetString(), "-9223372036854775808");
  EXPECT_EQ(ValueToInt64(value), kMin);
  EXPECT_EQ(ValueToInt64(Value("12a")), std::nullopt);
  // Only a String qualifies, so a numeric Int gives nothing.
  EXPECT_EQ(ValueToInt64(Value(12)), std::nullopt);
  EXPECT_EQ(ValueToInt64(nullptr), std::nullopt);
}

// Each call breaks a stated precondition: a getter of the wrong kind, kinds 8 and 256 above 7,
// Back on an empty list, a null C string, and TakeDict on an Int.
TEST(ValuesDeathTest, ContractViolationsEndTheProcess) {
  EXPECT_DEATH(Value(1).GetString(), "");
  EXPECT_DEATH(Value::FromKind(8), "");
  EXPECT_DEATH(Value::FromKind(256), "");
  EXPECT_DEATH(ValueList().Back(), "");
  EXPECT_DEATH(ValueDict().SetCString("k", nullptr), "");
  EXPECT_DEATH(Value(1).TakeDict(), "");
}

}  // namespace
}  // namespace base
