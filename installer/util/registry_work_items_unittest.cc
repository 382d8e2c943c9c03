/*
 * Tests the registry work items and the key backup against a scratch key held by the fixture, once
 * for each explicit registry view. Most tests write a starting state, snapshot the scratch key in
 * both views, run Do and Rollback, and compare a new snapshot with the first one. A change that
 * leaks into the other view, or that survives rollback, therefore shows up as a difference.
 * ReadRaw reads type and bytes through the Win32 API directly, so expectations do not depend on
 * the code under test.
 */
#include "installer/util/registry_work_items.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "installer/util/registry_key_backup.h"
#include "installer/util/work_item_list.h"
#include "installer/util/work_item_test_util.h"

namespace installer {
namespace {

using test::KeyExists;
using test::kRoot;
using test::RegistryTree;
using test::ScopedTestKey;
using test::SnapshotDifference;
using test::TakeSnapshot;
using test::WriteRegString;
using test::WriteRegValue;

// Only the two explicit views are tested, so every test can check that the opposite view stays
// untouched.
constexpr REGSAM kViews[] = {KEY_WOW64_32KEY, KEY_WOW64_64KEY};

// Maps KEY_WOW64_32KEY to KEY_WOW64_64KEY and every other value, including KEY_WOW64_64KEY, to
// KEY_WOW64_32KEY.
REGSAM OtherView(REGSAM view) {
  return view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// The raw type and bytes of a value; type REG_NONE with "absent" when it
// is missing.
std::pair<DWORD, std::vector<uint8_t>> ReadRaw(const std::wstring& key,
                                               REGSAM view,
                                               const wchar_t* name) {
  // When the key cannot be opened the type is REG_NONE with no data. When the key opens but the
  // query fails, for example because the value is missing, the type is 0xFFFFFFFF, and the tests
  // compare against that.
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(kRoot, key.c_str(), 0, KEY_READ | view, &handle) !=
      ERROR_SUCCESS) {
    return {REG_NONE, {}};
  }
  // A 64 KiB buffer. A larger value makes the query fail, and it then reads as missing.
  std::vector<uint8_t> data(1 << 16);
  DWORD size = static_cast<DWORD>(data.size());
  DWORD type = 0;
  const LONG result =
      ::RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
  ::RegCloseKey(handle);
  if (result != ERROR_SUCCESS) return {0xFFFFFFFF, {}};
  // The query set size to the byte count it wrote, so the vector keeps only the value's bytes.
  data.resize(size);
  return {type, data};
}

// The parameter is the view under test; OtherView(view()) is the view that must stay unchanged.
class RegistryWorkItemsTest : public testing::TestWithParam<REGSAM> {
 protected:
  REGSAM view() const { return GetParam(); }
  // Snapshots cover the scratch key in both views, so a write that lands in the wrong view makes
  // the snapshots differ.
  std::vector<RegistryTree> Trees() const {
    return {{kRoot, key_.path(), KEY_WOW64_32KEY},
            {kRoot, key_.path(), KEY_WOW64_64KEY}};
  }
  ScopedTestKey key_;
};

INSTANTIATE_TEST_SUITE_P(BothViews, RegistryWorkItemsTest,
                         testing::ValuesIn(kViews));

// Covers an empty string, a zero-length REG_BINARY, a default value and nested subkeys. The round
// trip must reproduce each exactly, down to empty data.
TEST_P(RegistryWorkItemsTest, BackupRestoresValuesAndSubkeysExactly) {
  const std::wstring source = key_.Sub(L"Source");
  WriteRegString(kRoot, source, view(), nullptr, L"default");
  WriteRegString(kRoot, source, view(), L"empty", L"");
  WriteRegValue(kRoot, source, view(), L"bin", REG_BINARY, nullptr, 0);
  const DWORD dword = 7;
  WriteRegValue(kRoot, source, view(), L"dw", REG_DWORD, &dword, 4);
  WriteRegString(kRoot, source + L"\\a", view(), L"x", L"small a");
  WriteRegString(kRoot, source + L"\\B\\deep", view(), L"y", L"deep");
  const test::Snapshot before = TakeSnapshot({}, {{kRoot, source, view()}});

  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(kRoot, source, view()));
  ASSERT_TRUE(backup.key_data());
  // Ordinal order: capital B before small a.
  ASSERT_EQ(backup.key_data()->subkeys.size(), 2u);
  // Ordinal comparison of UTF-16 code units puts 'B' (0x42) before 'a' (0x61), so "B" is first.
  EXPECT_EQ(backup.key_data()->subkeys.begin()->first, L"B");
  // Nothing of it is in the other view.
  RegistryKeyBackup other;
  // Initialize succeeds on a key that is absent in that view, and then reports no key data.
  ASSERT_TRUE(other.Initialize(kRoot, source, OtherView(view())));
  EXPECT_FALSE(other.key_data());

  ASSERT_TRUE(DeleteRegistryKey(kRoot, source, view()));
  EXPECT_FALSE(KeyExists(kRoot, source, view()));
  ASSERT_TRUE(backup.WriteTo(kRoot, source, view()));
  EXPECT_EQ(
      SnapshotDifference(before, TakeSnapshot({}, {{kRoot, source, view()}})),
      "");
}

TEST_P(RegistryWorkItemsTest, BackupOfMissingKeyWritesNothing) {
  RegistryKeyBackup backup;
  ASSERT_TRUE(backup.Initialize(kRoot, key_.Sub(L"Missing"), view()));
  EXPECT_FALSE(backup.key_data());
  EXPECT_TRUE(backup.WriteTo(kRoot, key_.Sub(L"Missing"), view()));
  EXPECT_FALSE(KeyExists(kRoot, key_.Sub(L"Missing"), view()));
}

TEST_P(RegistryWorkItemsTest,
       CreateKeyCreatesPathAndRollbackRemovesOnlyItsOwn) {
  // Writes a zero-length default value of type 0, so the scratch key exists in this view before
  // the snapshot and only X and X\Y are new.
  WriteRegValue(kRoot, key_.path(), view(), nullptr, 0, nullptr, 0);
  const auto before = TakeSnapshot({}, Trees());
  CreateRegKeyWorkItem item(kRoot, key_.Sub(L"X\\Y"), view());
  ASSERT_TRUE(item.Do());
  EXPECT_TRUE(KeyExists(kRoot, key_.Sub(L"X\\Y"), view()));
  EXPECT_FALSE(KeyExists(kRoot, key_.Sub(L"X"), OtherView(view())));
  item.Rollback();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");

  // A key that gained a value since, and so its parent, stay.
  CreateRegKeyWorkItem again(kRoot, key_.Sub(L"X\\Y"), view());
  ASSERT_TRUE(again.Do());
  // The new value keeps X\Y, and so X too, because rollback skips keys that have gained content.
  WriteRegString(kRoot, key_.Sub(L"X\\Y"), view(), L"v", L"someone's");
  again.Rollback();
  EXPECT_TRUE(KeyExists(kRoot, key_.Sub(L"X\\Y"), view()));

  // The whole path exists: nothing is created and nothing undone.
  CreateRegKeyWorkItem existing(kRoot, key_.Sub(L"X\\Y"), view());
  ASSERT_TRUE(existing.Do());
  existing.Rollback();
  EXPECT_TRUE(KeyExists(kRoot, key_.Sub(L"X\\Y"), view()));
}

TEST_P(RegistryWorkItemsTest, DeleteKeyRollsBackTreeOrAbsence) {
  WriteRegString(kRoot, key_.Sub(L"Doomed\\Deeper\\Deepest"), view(), L"v",
                 L"1");
  WriteRegString(kRoot, key_.Sub(L"Doomed"), view(), nullptr, L"top");
  const auto before = TakeSnapshot({}, Trees());
  DeleteRegKeyWorkItem item(kRoot, key_.Sub(L"Doomed"), view());
  ASSERT_TRUE(item.Do());
  EXPECT_FALSE(KeyExists(kRoot, key_.Sub(L"Doomed"), view()));
  // What appears meanwhile goes with the rollback.
  WriteRegString(kRoot, key_.Sub(L"Doomed\\New"), view(), L"n", L"2");
  item.Rollback();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");

  DeleteRegKeyWorkItem missing(kRoot, key_.Sub(L"Missing"), view());
  ASSERT_TRUE(missing.Do());
  // Do recorded that the key was absent, so rollback removes a key created later at that path.
  WriteRegString(kRoot, key_.Sub(L"Missing"), view(), L"n", L"2");
  missing.Rollback();
  EXPECT_FALSE(KeyExists(kRoot, key_.Sub(L"Missing"), view()));

  // The test requires Do to fail when the path is empty.
  DeleteRegKeyWorkItem empty_path(kRoot, L"", view());
  EXPECT_FALSE(empty_path.Do());
}

TEST_P(RegistryWorkItemsTest, DeleteFunctionsCountAbsenceAsDeleted) {
  EXPECT_TRUE(DeleteRegistryKey(kRoot, key_.Sub(L"Missing"), view()));
  EXPECT_TRUE(
      DeleteRegistryValue(kRoot, key_.Sub(L"Missing"), view(), L"value"));
  WriteRegString(kRoot, key_.path(), view(), L"value", L"1");
  // The same value name exists in both views. Deleting it in one view must leave the REG_SZ in the
  // other.
  WriteRegString(kRoot, key_.path(), OtherView(view()), L"value", L"2");
  EXPECT_TRUE(DeleteRegistryValue(kRoot, key_.path(), view(), L"missing"));
  EXPECT_TRUE(DeleteRegistryValue(kRoot, key_.path(), view(), L"value"));
  // The key still opens, so a deleted value reads as type 0xFFFFFFFF and not REG_NONE.
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"value").first, 0xFFFFFFFFu);
  EXPECT_EQ(ReadRaw(key_.path(), OtherView(view()), L"value").first,
            static_cast<DWORD>(REG_SZ));
}

TEST_P(RegistryWorkItemsTest, DeleteValueRestoresTypeAndBytes) {
  const uint8_t bytes[] = {1, 0, 2, 0xFF};
  WriteRegValue(kRoot, key_.path(), view(), L"bin", REG_BINARY, bytes, 4);
  // A REG_MULTI_SZ with no bytes checks that rollback restores zero-length data with its type.
  WriteRegValue(kRoot, key_.path(), view(), L"empty", REG_MULTI_SZ, nullptr, 0);
  const auto before = TakeSnapshot({}, Trees());
  // Each item is rolled back before the next one runs. The "missing" case checks that rollback
  // after deleting nothing creates nothing.
  for (const wchar_t* name : {L"bin", L"empty", L"missing"}) {
    DeleteRegValueWorkItem item(kRoot, key_.path(), view(), name);
    ASSERT_TRUE(item.Do()) << name;
    item.Rollback();
  }
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");

  // A missing key counts as deleted, and the status tells it apart from a real deletion.
  DeleteRegValueWorkItem missing_key(kRoot, key_.Sub(L"Missing"), view(), L"v");
  EXPECT_TRUE(missing_key.Do());
  EXPECT_EQ(missing_key.status(), DeleteRegValueWorkItem::Status::kNotFound);
}

TEST_P(RegistryWorkItemsTest, SetValueWritesEachFormAndRollsBack) {
  WriteRegString(kRoot, key_.path(), view(), L"str", L"old");
  const auto before = TakeSnapshot({}, Trees());
  const DWORD dword = 0x01020304;
  const int64_t qword = 0x0102030405060708;
  struct Case {
    std::unique_ptr<SetRegValueWorkItem> item;
    DWORD type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {std::make_unique<SetRegValueWorkItem>(kRoot, key_.path(), view(), L"str",
                                             std::wstring(L"abc"), true),
       REG_SZ,
       {'a', 0, 'b', 0, 'c', 0, 0, 0}},
      {std::make_unique<SetRegValueWorkItem>(kRoot, key_.path(), view(), L"dw",
                                             dword, true),
       REG_DWORD,
       {4, 3, 2, 1}},
      {std::make_unique<SetRegValueWorkItem>(kRoot, key_.path(), view(), L"qw",
                                             qword, true),
       REG_QWORD,
       {8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.item->Do());
  }
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"str"),
            std::make_pair(cases[0].type, cases[0].bytes));
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"dw"),
            std::make_pair(cases[1].type, cases[1].bytes));
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"qw"),
            std::make_pair(cases[2].type, cases[2].bytes));
  // "str" held "old" before Do, so it is overwritten. "dw" did not exist, so it is created.
  EXPECT_EQ(cases[0].item->status(), SetRegValueWorkItem::Status::kOverwritten);
  EXPECT_EQ(cases[1].item->status(), SetRegValueWorkItem::Status::kCreated);
  for (auto& c : cases) c.item->Rollback();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");

  // Without overwrite an existing value stays, also after rollback.
  SetRegValueWorkItem keep(kRoot, key_.path(), view(), L"str",
                           std::wstring(L"new"), false);
  // Do succeeds without writing anything, and rollback has nothing to restore.
  EXPECT_TRUE(keep.Do());
  keep.Rollback();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");

  // The key must exist.
  SetRegValueWorkItem missing(kRoot, key_.Sub(L"Missing"), view(), L"v",
                              std::wstring(L"x"), true);
  // Writing a value never creates its key, so Do fails here.
  EXPECT_FALSE(missing.Do());
}

TEST_P(RegistryWorkItemsTest, ValueCallbackSeesTheStringInPlace) {
  WriteRegString(kRoot, key_.path(), view(), L"version", L"1.0");
  const DWORD dword = 5;
  WriteRegValue(kRoot, key_.path(), view(), L"number", REG_DWORD, &dword, 4);
  // A string value, a DWORD value and an absent value. The callback sees "1.0", "" and "" in turn,
  // and every result is written as REG_SZ, such as "1.0+" and "+".
  for (const wchar_t* name : {L"version", L"number", L"missing"}) {
    std::wstring seen = L"<not run>";
    SetRegValueWorkItem item(
        kRoot, key_.path(), view(), name,
        base::BindOnce(
            [](std::wstring* seen, const std::wstring& existing) {
              *seen = existing;
              return existing + L"+";
            },
            &seen));
    ASSERT_TRUE(item.Do());
    EXPECT_EQ(seen, std::wstring(name) == L"version" ? L"1.0" : L"") << name;
    EXPECT_EQ(ReadRaw(key_.path(), view(), name).first,
              static_cast<DWORD>(REG_SZ));
    item.Rollback();
  }
  // Rollback restored the original REG_DWORD 5 as its four little-endian bytes, even though Do had
  // replaced it with a string.
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"number"),
            std::make_pair(static_cast<DWORD>(REG_DWORD),
                           std::vector<uint8_t>{5, 0, 0, 0}));
  // Do created "missing", so rollback deleted it again.
  EXPECT_EQ(ReadRaw(key_.path(), view(), L"missing").first, 0xFFFFFFFFu);
}

// A value that grows between the size query and the read is read again
// into a larger buffer, so rollback never writes an empty value in place
// of one that was there.
TEST_P(RegistryWorkItemsTest, ValueRewrittenMeanwhileIsNeverLostOnRollback) {
  const std::wstring small(4, L's');
  const std::wstring large(3000, L'L');
  // A 4-character value, which the writer thread alternates with a 3000-character one (6002 bytes
  // with its terminator). The size may therefore change between an item's size query and its read.
  WriteRegString(kRoot, key_.path(), view(), L"busy", small);
  std::atomic<bool> stop{false};
  std::atomic<bool> rewriting{false};
  std::atomic<int> pauses{0};
  const std::wstring path = key_.path();
  const REGSAM v = view();
  // The writer opens its own handle and rewrites the value only while `rewriting` is set.
  // Otherwise it counts a pause and yields.
  std::thread writer([&] {
    HKEY handle = nullptr;
    ::RegOpenKeyExW(kRoot, path.c_str(), 0, KEY_SET_VALUE | v, &handle);
    for (bool big = true; !stop; big = !big) {
      if (!rewriting) {
        ++pauses;
        std::this_thread::yield();
        continue;
      }
      const std::wstring& text = big ? large : small;
      ::RegSetValueExW(handle, L"busy", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
    }
    ::RegCloseKey(handle);
  });
  int lost = 0;
  // Even rounds run a set item and odd rounds a delete item, so both ways of saving the previous
  // value are raced 100 times each.
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<WorkItem> item;
    if (i % 2 == 0) {
      item = std::make_unique<SetRegValueWorkItem>(kRoot, path, v, L"busy",
                                                   std::wstring(L"mine"), true);
    } else {
      item = std::make_unique<DeleteRegValueWorkItem>(kRoot, path, v, L"busy");
    }
    rewriting = true;
    const bool done = item->Do();
    rewriting = false;
    // Rollback runs once the writer has stopped, so what it writes stays.
    for (const int seen = pauses; pauses == seen;) std::this_thread::yield();
    // A step that could not save the value leaves it alone.
    if (done) item->Rollback();
    const auto [type, data] = ReadRaw(path, v, L"busy");
    // A value that is not REG_SZ, or whose data is 2 bytes or fewer (at most a terminator), counts
    // as lost.
    if (type != REG_SZ || data.size() <= 2) ++lost;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(lost, 0);
}

TEST_P(RegistryWorkItemsTest, ListOfRegistryItemsRollsBackToSnapshot) {
  WriteRegString(kRoot, key_.path(), view(), L"keep", L"k");
  WriteRegString(kRoot, key_.Sub(L"Old"), view(), L"o", L"old");
  const auto before = TakeSnapshot({}, Trees());
  auto list = WorkItem::CreateWorkItemList();
  list->AddCreateRegKeyWorkItem(kRoot, key_.Sub(L"New\\Sub"), view());
  list->AddSetRegValueWorkItem(kRoot, key_.Sub(L"New\\Sub"), view(), L"s",
                               std::wstring(L"text"), true);
  // The same value is first changed to a DWORD and then deleted. Rolling back in reverse order
  // first restores the DWORD, then the original REG_SZ "k".
  list->AddSetRegValueWorkItem(kRoot, key_.path(), view(), L"keep", DWORD{1},
                               true);
  list->AddDeleteRegValueWorkItem(kRoot, key_.path(), view(), L"keep");
  list->AddDeleteRegKeyWorkItem(kRoot, key_.Sub(L"Old"), view());
  // A missing key fails the last step.
  list->AddSetRegValueWorkItem(kRoot, key_.Sub(L"Absent"), view(), L"q",
                               int64_t{1}, true);
  // The earlier steps stay applied after the failure, which the non-empty difference below
  // confirms, until Rollback undoes them.
  EXPECT_FALSE(list->Do());
  EXPECT_NE(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");
  list->Rollback();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot({}, Trees())), "");
}

}  // namespace
}  // namespace installer
