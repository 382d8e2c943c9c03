// A list with every kind of item, failed or killed at each step: rollback
// must restore every folder and key it touched, and a killed process must
// leave every file somewhere a person can find it.

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "installer/util/work_item_list.h"
#include "installer/util/work_item_test_util.h"

namespace installer {
namespace {

using base::FilePath;
using test::kRoot;
using test::SnapshotDifference;
using test::TakeSnapshot;
using test::WriteRegString;
using test::WriteRegValue;
using test::WriteTestFile;

// Exit code the child uses when it ends itself on purpose, which the parent tells apart from 1,
// the code for a list that ran to its end.
constexpr DWORD kKilledExitCode = 77;
// Number of items `BuildList` adds; a hook can go into any of the 14 slots, from before the first
// item (0) to after the last (13).
constexpr int kItemCount = 13;
// The move source gets files f0.txt to f149.txt, so a move between file systems goes entry by
// entry and takes long enough to be caught halfway.
constexpr int kMoveSourceFiles = 150;

// Where one run of the list works. `other` is a folder on another file
// system when there is one, else a folder beside the others.
struct Scenario {
  // Folder of this run; the list's items create, copy, move and delete below it, and `temp()`
  // below it is their temporary folder.
  FilePath root;
  FilePath other;
  std::wstring key;

  // The temporary folder passed to the copy, move and delete items; their backups appear below it.
  FilePath temp() const { return root.AppendComponent(L"temp"); }
  FilePath At(const wchar_t* relative) const {
    return root.AppendComponent(relative);
  }
  // The move destination lies under `other`, so with a second file system the move cannot happen
  // in one step.
  FilePath MoveDestination() const {
    return other.AppendComponent(L"move_dst");
  }
  std::wstring Key(const wchar_t* relative) const {
    return key + L"\\" + relative;
  }
  std::vector<FilePath> Folders() const { return {root, other}; }
  // The same key in both registry views, each snapshotted on its own.
  std::vector<test::RegistryTree> Keys() const {
    return {{kRoot, key, KEY_WOW64_32KEY}, {kRoot, key, KEY_WOW64_64KEY}};
  }

  // Passes the scenario to a child process as one string: root, other and key joined by '|'.
  std::wstring Encode() const {
    return root.value() + L"|" + other.value() + L"|" + key;
  }
  // Splits at the first two bars only; "C:\t\run1|Z:\o\run1|Software\K\run1" yields root
  // "C:\t\run1", other "Z:\o\run1" and key "Software\K\run1".
  static Scenario Decode(const std::wstring& text) {
    const size_t first = text.find(L'|');
    const size_t second = text.find(L'|', first + 1);
    return {FilePath(text.substr(0, first)),
            FilePath(text.substr(first + 1, second - first - 1)),
            text.substr(second + 1)};
  }
};

// `kFileInTheWay` makes the first item fail on a file named "new"; `kMissingKey` makes the first
// value item write into a key nothing creates.
enum class Fault { kNone, kFileInTheWay, kMissingKey };

// Builds the starting state: a tree to copy over an existing destination, a move source of 151
// files with an existing destination, a tree to delete, and registry values in both views for the
// value and key items to change.
void Prepare(const Scenario& s) {
  ::CreateDirectoryW(s.root.value().c_str(), nullptr);
  ::CreateDirectoryW(s.other.value().c_str(), nullptr);
  ::CreateDirectoryW(s.temp().value().c_str(), nullptr);
  WriteTestFile(s.At(L"src\\a.txt"), "copy me");
  WriteTestFile(s.At(L"src\\sub\\b.bin"), std::string(20000, 'b'));
  WriteTestFile(s.At(L"src\\sub\\c.txt"), "c");
  WriteTestFile(s.At(L"copy_dst\\old.txt"), "replaced by the copy");
  for (int i = 0; i < kMoveSourceFiles; ++i) {
    WriteTestFile(
        s.At(L"move_src").AppendComponent(L"f" + std::to_wstring(i) + L".txt"),
        "moving " + std::to_string(i));
  }
  WriteTestFile(s.At(L"move_src\\deep\\g.txt"), "deep");
  WriteTestFile(s.MoveDestination().AppendComponent(L"old.txt"),
                "replaced by the move");
  WriteTestFile(s.At(L"doomed\\d.txt"), "deleted");
  WriteTestFile(s.At(L"doomed\\inner\\e.txt"), "deleted too");
  WriteTestFile(s.At(L"untouched\\u.txt"), "nobody's");

  // Both views get entries the list never touches, so a snapshot shows each view and any stray
  // change to it.
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    WriteRegString(kRoot, s.key, view, L"keep", L"kept");
    WriteRegString(kRoot, s.Key(L"Untouched"), view, L"u", L"nobody's");
  }
  WriteRegString(kRoot, s.key, KEY_WOW64_64KEY, L"str", L"old");
  const DWORD dword = 5;
  WriteRegValue(kRoot, s.key, KEY_WOW64_64KEY, L"dw", REG_DWORD, &dword, 4);
  WriteRegString(kRoot, s.key, KEY_WOW64_32KEY, L"cb", L"1.0");
  const uint8_t bytes[] = {9, 8, 7};
  WriteRegValue(kRoot, s.key, KEY_WOW64_64KEY, L"gone", REG_BINARY, bytes, 3);
  WriteRegString(kRoot, s.Key(L"Doomed\\Deeper"), KEY_WOW64_32KEY, L"v",
                 L"deleted");
  WriteRegString(kRoot, s.Key(L"Doomed"), KEY_WOW64_32KEY, nullptr, L"top");
}

// Removes both folders, then in each view opens Software\NorvTest and deletes the key's last
// component: `RegDeleteTreeW` removes what is below it and `RegDeleteKeyExW` the key itself in
// that view.
void CleanUp(const Scenario& s) {
  for (const FilePath& folder : s.Folders())
    base::DeletePathRecursively(folder);
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY parent = nullptr;
    if (::RegOpenKeyExW(kRoot, L"Software\\NorvTest", 0, KEY_ALL_ACCESS | view,
                        &parent) == ERROR_SUCCESS) {
      // The leaf is the text after the last backslash, e.g. "run3" for
      // "Software\NorvTest\{...}\run3".
      const std::wstring leaf = s.key.substr(s.key.rfind(L'\\') + 1);
      ::RegDeleteTreeW(parent, leaf.c_str());
      ::RegDeleteKeyExW(parent, leaf.c_str(), view, 0);
      ::RegCloseKey(parent);
    }
  }
}

// The list, with `hook` (when given) inserted before item `hook_at`.
std::unique_ptr<WorkItemList> BuildList(const Scenario& s, Fault fault,
                                        int hook_at,
                                        std::unique_ptr<WorkItem> hook) {
  // `maybe_hook` runs before each item and once after the last; it inserts the hook when the slot
  // counter equals `hook_at`. Moving the hook leaves it null, so it goes in once; with `hook_at` 2
  // the directory and copy items run before it.
  auto list = WorkItem::CreateWorkItemList();
  int index = 0;
  auto maybe_hook = [&] {
    if (hook && index++ == hook_at) list->AddWorkItem(std::move(hook));
  };
  maybe_hook();
  list->AddCreateDirWorkItem(s.At(L"new\\a\\b"));
  maybe_hook();
  list->AddCopyTreeWorkItem(s.At(L"src"), s.At(L"copy_dst"), s.temp());
  maybe_hook();
  list->AddMoveTreeWorkItem(s.At(L"move_src"), s.MoveDestination(), s.temp(),
                            {});
  maybe_hook();
  list->AddDeleteTreeWorkItem(s.At(L"doomed"), s.temp());
  maybe_hook();
  list->AddCreateRegKeyWorkItem(kRoot, s.Key(L"New\\Sub"), KEY_WOW64_64KEY);
  maybe_hook();
  // With `kMissingKey` this value goes into "Absent", a key no item creates.
  list->AddSetRegValueWorkItem(
      kRoot, s.Key(fault == Fault::kMissingKey ? L"Absent" : L"New\\Sub"),
      KEY_WOW64_64KEY, L"s", std::wstring(L"text"), true);
  maybe_hook();
  list->AddSetRegValueWorkItem(kRoot, s.key, KEY_WOW64_64KEY, L"str",
                               std::wstring(L"new"), true);
  maybe_hook();
  list->AddSetRegValueWorkItem(kRoot, s.key, KEY_WOW64_64KEY, L"dw", DWORD{9},
                               true);
  maybe_hook();
  // 1 << 40 does not fit in a DWORD, so this call takes the 64-bit overload.
  list->AddSetRegValueWorkItem(kRoot, s.key, KEY_WOW64_32KEY, L"q",
                               int64_t{1} << 40, true);
  maybe_hook();
  // The new value is built from the old one: "1.0", written by `Prepare` in this view, becomes
  // "1.0.1".
  list->AddSetRegValueWorkItem(
      kRoot, s.key, KEY_WOW64_32KEY, L"cb",
      base::BindOnce([](const std::wstring& old) { return old + L".1"; }));
  maybe_hook();
  list->AddDeleteRegValueWorkItem(kRoot, s.key, KEY_WOW64_64KEY, L"gone");
  maybe_hook();
  list->AddDeleteRegKeyWorkItem(kRoot, s.Key(L"Doomed"), KEY_WOW64_32KEY);
  maybe_hook();
  const FilePath marker = s.At(L"marker.txt");
  // The do callback's result is whether the marker file was written; its rollback deletes the
  // marker.
  list->AddCallbackWorkItem(base::BindOnce(
                                [](FilePath marker, const CallbackWorkItem&) {
                                  return base::WriteFile(marker,
                                                         "callback was here");
                                },
                                marker),
                            base::BindOnce(
                                [](FilePath marker, const CallbackWorkItem&) {
                                  ::DeleteFileW(marker.value().c_str());
                                },
                                marker));
  maybe_hook();
  return list;
}

// A plain callback item that fails with no best effort, so the list stops at it and rolls back
// from there.
std::unique_ptr<WorkItem> FailingItem() {
  return WorkItem::CreateCallbackWorkItem(
      base::BindOnce([](const CallbackWorkItem&) { return false; }),
      base::BindOnce([](const CallbackWorkItem&) {}));
}

class WorkItemRollbackTest : public testing::Test {
 protected:
  // `why_no_other_` stays empty only when a folder on a second file system was made; otherwise
  // `other_` falls back to a folder inside the temporary one. `other_owner_` takes the folder so
  // it is deleted when the test ends.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    other_ = test::MakeFolderOnOtherFileSystem(temp_.GetPath(), &why_no_other_);
    if (other_.empty()) other_ = temp_.GetPath().AppendComponent(L"other");
    ASSERT_TRUE(other_owner_.Set(other_));
  }

  // A fresh scenario for each run.
  Scenario NewScenario() {
    // Each scenario gets its own "runN" folders and key, so runs within one test never see each
    // other's leftovers.
    const std::wstring name = L"run" + std::to_wstring(++runs_);
    Scenario s{temp_.GetPath().AppendComponent(name),
               other_.AppendComponent(name), key_.Sub(name)};
    Prepare(s);
    return s;
  }

  base::ScopedTempDir temp_;
  base::ScopedTempDir other_owner_;
  FilePath other_;
  std::string why_no_other_;
  test::ScopedTestKey key_;
  int runs_ = 0;
};

TEST_F(WorkItemRollbackTest, FailureAtEachItemRollsBackToSnapshot) {
  // Failing at slot 0 leaves nothing to undo; failing at slot 13 makes every item undo itself.
  for (int fail_at = 0; fail_at <= kItemCount; ++fail_at) {
    const Scenario s = NewScenario();
    const auto before = TakeSnapshot(s.Folders(), s.Keys());
    auto list = BuildList(s, Fault::kNone, fail_at, FailingItem());
    EXPECT_FALSE(list->Do());
    list->Rollback();
    // Destroying the list before the second snapshot makes the comparison cover the state after
    // its items are gone.
    list.reset();
    EXPECT_EQ(SnapshotDifference(before, TakeSnapshot(s.Folders(), s.Keys())),
              "")
        << "failed before item " << fail_at;
    CleanUp(s);
  }
}

// The whole list succeeds and is then rolled back, as when a later step of the caller fails.
TEST_F(WorkItemRollbackTest, CompleteListRollsBackAfterCallersOwnFailure) {
  const Scenario s = NewScenario();
  const auto before = TakeSnapshot(s.Folders(), s.Keys());
  auto list = BuildList(s, Fault::kNone, 0, nullptr);
  ASSERT_TRUE(list->Do());
  // Proves the move went through, nested folder included, before the rollback puts it back.
  EXPECT_EQ(
      test::ReadTestFile(s.MoveDestination().AppendComponent(L"deep\\g.txt")),
      "deep");
  list->Rollback();
  list.reset();
  EXPECT_EQ(SnapshotDifference(before, TakeSnapshot(s.Folders(), s.Keys())),
            "");
  CleanUp(s);
}

TEST_F(WorkItemRollbackTest, RealFailuresHalfwayRollBackToSnapshot) {
  struct Case {
    const char* what;
    Fault fault;
    const wchar_t* held;  // relative to the scenario's root
  } cases[] = {
      {"a folder wanted where a file is", Fault::kFileInTheWay, nullptr},
      {"a missing key", Fault::kMissingKey, nullptr},
      {"a tree copy with one file held open", Fault::kNone, L"src\\sub\\b.bin"},
      {"a tree move with one file held open", Fault::kNone,
       L"move_src\\f100.txt"},
  };
  for (const Case& c : cases) {
    // On one file system a folder holding an open file moves in one step.
    if (c.held && std::wstring(c.held).rfind(L"move_src", 0) == 0 &&
        !why_no_other_.empty()) {
      continue;
    }
    const Scenario s = NewScenario();
    // Written before the snapshot, so the blocking file belongs to the state rollback must
    // restore.
    if (c.fault == Fault::kFileInTheWay) WriteTestFile(s.At(L"new"), "file");
    const auto before = TakeSnapshot(s.Folders(), s.Keys());
    test::FileHolder holder;
    // Another process holds the file open without sharing for the whole run, so the item that
    // reads or moves it fails.
    if (c.held) {
      ASSERT_TRUE(holder.Hold(s.At(c.held))) << c.what;
    }
    // Every case makes one item fail, so `Do` must return false.
    auto list = BuildList(s, c.fault, 0, nullptr);
    EXPECT_FALSE(list->Do()) << c.what;
    list->Rollback();
    list.reset();
    // Released before the snapshot: while held, the file reads as "<unreadable>" and its content
    // would not match.
    holder.Release();
    EXPECT_EQ(SnapshotDifference(before, TakeSnapshot(s.Folders(), s.Keys())),
              "")
        << c.what;
    CleanUp(s);
  }
}

// Killed children ---------------------------------------------------------

// Whether an entry of a snapshot lies where the list may change things.
bool IsTouched(const Scenario& s, const std::string& entry) {
  // Snapshot entries are matched by prefix, as "file <path>..." for files and folders, "key <view>
  // <path>..." for keys and values.
  const auto file = [&](const FilePath& path) {
    return entry.rfind("file " + base::WideToUtf8(path.value()), 0) == 0;
  };
  if (file(s.At(L"new")) || file(s.At(L"copy_dst")) ||
      file(s.At(L"move_src")) || file(s.MoveDestination()) ||
      file(s.At(L"doomed")) || file(s.temp()) || file(s.At(L"marker.txt"))) {
    return true;
  }
  // The views as the snapshot writes them in decimal: 256 is `KEY_WOW64_64KEY`, 512 is
  // `KEY_WOW64_32KEY`.
  for (const char* view : {"256 ", "512 "}) {
    const std::string key =
        "key " + std::string(view) + base::WideToUtf8(s.key);
    for (const char* part : {"\\New", "\\Doomed", " value str", " value dw",
                             " value q", " value cb", " value gone"}) {
      if (entry.rfind(key + part, 0) == 0) return true;
    }
  }
  return false;
}

// Each file the list may touch keeps its content at its old place, at its
// new one, or in a backup folder below the items' temporary folder.
void ExpectNothingLost(const Scenario& s, const test::Snapshot& before,
                       const test::Snapshot& after) {
  // Untouched entries must be unchanged. A touched file must keep its content at its old path, at
  // the matching path under the move destination, or below the temporary folder.
  const std::string temp = "file " + base::WideToUtf8(s.temp().value());
  const std::string move_src =
      "file " + base::WideToUtf8(s.At(L"move_src").value());
  const std::string move_dst =
      "file " + base::WideToUtf8(s.MoveDestination().value());
  // Compares from " content=" on, so size and attributes may differ.
  const auto content = [](const std::string& value) {
    return value.substr(value.find(" content="));
  };
  for (const auto& [name, value] : before) {
    if (!IsTouched(s, name)) {
      EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", value) << name;
      continue;
    }
    // Only files are checked here; folders, keys and values where the list works may change.
    if (name.rfind("file ", 0) != 0 || value.rfind("size=", 0) != 0) continue;
    auto found = [&](const std::string& where) {
      auto it = after.find(where);
      return it != after.end() && it->second.rfind("size=", 0) == 0 &&
             content(it->second) == content(value);
    };
    if (found(name)) continue;
    // For example move_src\f3.txt is also accepted as move_dst\f3.txt.
    if (name.rfind(move_src, 0) == 0 &&
        found(move_dst + name.substr(move_src.size()))) {
      continue;
    }
    // In a backup folder: <temp>\<random>\<the deleted entry's name>\...
    const std::string root =
        "file " +
        base::WideToUtf8(name.find(base::WideToUtf8(s.other.value())) !=
                                 std::string::npos
                             ? s.other.value()
                             : s.root.value());
    // The tail is the path below the root that contains the file, e.g. "\doomed\d.txt", which a
    // backup keeps below "<temp>\<random>".
    const std::string tail = name.substr(root.size());
    bool in_backup = false;
    for (const auto& [where, what] : after) {
      if (where.rfind(temp, 0) == 0 && where.size() > tail.size() &&
          where.compare(where.size() - tail.size(), tail.size(), tail) == 0 &&
          what.rfind("size=", 0) == 0 && content(what) == content(value)) {
        in_backup = true;
        break;
      }
    }
    EXPECT_TRUE(in_backup) << name << " lost its content";
  }
}

// The argument is "<slot>|<encoded scenario>". A slot of 0 or more puts an item that ends the
// process at that slot; -1 instead starts a thread that ends it during the move.
TEST(WorkItemKilledChild, Run) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  const std::wstring argument = base::test::ChildArgument();
  const size_t bar = argument.find(L'|');
  const int kill_at = std::stoi(argument.substr(0, bar));
  const Scenario s = Scenario::Decode(argument.substr(bar + 1));
  std::unique_ptr<WorkItem> hook;
  if (kill_at >= 0) {
    hook = WorkItem::CreateCallbackWorkItem(
        base::BindOnce([](const CallbackWorkItem&) {
          ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
          return false;
        }),
        base::BindOnce([](const CallbackWorkItem&) {}));
  } else {
    // Ends the process once the move has moved an entry; a file held open
    // by the parent stalls the move long enough to be seen. The watch asks
    // for each name in turn: a search would hold the destination open, and
    // the move's removal of the old destination would fail on it.
    const FilePath destination = s.MoveDestination();
    // The thread ends the process as soon as any moved name exists at the destination.
    std::thread([destination] {
      for (;;) {
        for (int i = 0; i < kMoveSourceFiles; ++i) {
          const std::wstring name =
              destination.value() + L"\\f" + std::to_wstring(i) + L".txt";
          if (::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)
            ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
        }
        ::Sleep(0);
      }
    }).detach();
  }
  auto list = BuildList(s, Fault::kNone, kill_at, std::move(hook));
  // The result is ignored; only the exit code tells the parent what happened.
  list->Do();
  // Reaching this point means the process was not killed.
  ::TerminateProcess(::GetCurrentProcess(), 1);
}

TEST_F(WorkItemRollbackTest, KilledAfterEachItemLosesNothing) {
  // Slot 0 is skipped because nothing has run there; the process is killed after item `kill_at -
  // 1` and nothing is rolled back.
  for (int kill_at = 1; kill_at <= kItemCount; ++kill_at) {
    const Scenario s = NewScenario();
    const auto before = TakeSnapshot(s.Folders(), s.Keys());
    ASSERT_EQ(
        base::test::RunChildTest("WorkItemKilledChild.Run",
                                 std::to_wstring(kill_at) + L"|" + s.Encode()),
        kKilledExitCode)
        << "killed after item " << kill_at - 1;
    ExpectNothingLost(s, before, TakeSnapshot(s.Folders(), s.Keys()));
    CleanUp(s);
  }
}

TEST_F(WorkItemRollbackTest, KilledInsideTreeMoveLosesNothing) {
  if (!why_no_other_.empty()) GTEST_SKIP() << why_no_other_;
  // When the held file happens to be the first entry moved, the move fails
  // before anything moved and the child is never killed: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Scenario s = NewScenario();
    const auto before = TakeSnapshot(s.Folders(), s.Keys());
    test::FileHolder holder;
    // Holding f75.txt, a file in the middle of the names, stalls the move while the watcher in the
    // child looks for the first moved entry.
    ASSERT_TRUE(holder.Hold(s.At(L"move_src\\f75.txt")));
    const DWORD code = base::test::RunChildTest("WorkItemKilledChild.Run",
                                                L"-1|" + s.Encode());
    holder.Release();
    if (code == 1) {
      CleanUp(s);
      continue;
    }
    ASSERT_EQ(code, kKilledExitCode);
    const auto after = TakeSnapshot(s.Folders(), s.Keys());
    // Killed halfway: some entries moved, some not.
    const auto count_files = [&](const FilePath& folder) {
      const std::string prefix =
          "file " + base::WideToUtf8(folder.value()) + "\\f";
      int count = 0;
      for (const auto& [name, value] : after)
        count += name.rfind(prefix, 0) == 0;
      return count;
    };
    // Files on both sides prove the child was killed in the middle of the move rather than before
    // or after it.
    EXPECT_GT(count_files(s.At(L"move_src")), 0);
    EXPECT_GT(count_files(s.MoveDestination()), 0);
    ExpectNothingLost(s, before, after);
    CleanUp(s);
    return;
  }
  FAIL() << "the child was never killed inside the move";
}

}  // namespace
}  // namespace installer
