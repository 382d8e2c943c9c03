/*
 * Tests JsonPrefStore against real files in a temporary folder. Two manual task runners are used:
 * owner_ is the current default runner, which holds the writer's timer and commit replies, and
 * writes_ is the file task runner. Each test runs the pending tasks by hand, so it can count
 * timers and writes before checking the file text. The cases cover read outcomes, read-only
 * behavior, a missing folder, batching of writes, dotted keys, commit callbacks, lossy changes,
 * destruction and histogram suffixes.
 */
#include "components/prefs/json_pref_store.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

// Records every change key and every initialization result, in order.
class InitObserver : public PrefStore::Observer {
 public:
  void OnPrefValueChanged(std::string_view key) override {
    changed.emplace_back(key);
  }
  void OnInitializationCompleted(bool succeeded) override {
    results.push_back(succeeded);
  }
  std::vector<std::string> changed;
  std::vector<bool> results;
};

class JsonPrefStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    path_ = temp_.GetPath().AppendComponent(L"prefs.json");
    bad_ = temp_.GetPath().AppendComponent(L"prefs.bad");
  }
  void TearDown() override {
    // Destroying the store first lets its destructor post the last write; running writes_ then
    // finishes it before the folder is deleted.
    store_.reset();
    writes_->RunPendingTasks();
  }

  JsonPrefStore& Open(const base::FilePath& path) {
    // Replacing store_ destroys the previous store, which commits its own pending write onto
    // writes_.
    store_ = base::MakeRefCounted<JsonPrefStore>(path, writes_);
    return *store_;
  }
  JsonPrefStore& Open() { return Open(path_); }

  std::string Read(const base::FilePath& path) const {
    std::string text;
    // The sentinel tells a missing file apart from an empty one.
    if (!base::ReadFileToString(path, &text)) return "<missing>";
    return text;
  }

  base::ScopedTempDir temp_;
  base::FilePath path_;
  base::FilePath bad_;
  base::RefPtr<base::ManualTaskRunner> owner_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  // Makes owner_ the current default runner, which the writer's timer needs.
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  base::RefPtr<base::ManualTaskRunner> writes_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  base::RefPtr<JsonPrefStore> store_;
};

TEST_F(JsonPrefStoreTest, ReadOutcomes) {
  struct Case {
    const char* name;
    std::string text;  // Empty: no file.
    bool bad_copy_before;
    PrefReadError error;
    bool moved_aside;
    bool read_only;
  };
  // Nesting this deep makes the read fail as a parse error, so the file is moved aside.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"object", R"({"a": 1})", false, PrefReadError::kNone, false, false},
      {"comments and extensions", "// note\n{\"a\": /* x */ \"\\x41\nB\"}",
       false, PrefReadError::kNone, false, false},
      {"missing", "", false, PrefReadError::kNoFile, false, false},
      {"truncated", R"({"a": {"b": 1)", false, PrefReadError::kJsonParse, true,
       false},
      {"trailing comma", R"({"a": 1,})", false, PrefReadError::kJsonParse, true,
       false},
      {"vertical tab escape", R"({"a": "\v"})", false,
       PrefReadError::kJsonParse, true, false},
      {"parse error again", "not json", true, PrefReadError::kJsonRepeat, true,
       false},
      {"array", "[1, 2]", false, PrefReadError::kJsonType, false, true},
      {"nested 100000 deep", deep, false, PrefReadError::kJsonParse, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both files left by the previous case.
    base::DeleteFileOrEmptyDir(path_);
    base::DeleteFileOrEmptyDir(bad_);
    if (!c.text.empty()) {
      ASSERT_TRUE(base::WriteFile(path_, c.text));
    }
    // An existing .bad copy turns a parse error into kJsonRepeat.
    if (c.bad_copy_before) {
      ASSERT_TRUE(base::WriteFile(bad_, "older"));
    }
    JsonPrefStore& store = Open();
    EXPECT_EQ(store.ReadPrefs(), c.error);
    EXPECT_TRUE(store.IsInitializationComplete());
    EXPECT_EQ(store.ReadOnly(), c.read_only);
    // The file stays unless it was never written or was moved aside.
    EXPECT_EQ(base::PathExists(path_), !c.text.empty() && !c.moved_aside);
    if (c.moved_aside) {
      EXPECT_EQ(Read(bad_), c.text);
    }
    if (c.error == PrefReadError::kNone) {
      EXPECT_TRUE(store.GetValue("a", nullptr));
    } else {
      // Every failing read leaves the store empty.
      EXPECT_TRUE(store.GetValues().IsEmpty());
    }
  }
  // The text read with the extensions survives as plain data.
  ASSERT_TRUE(base::WriteFile(path_, "{\"a\": \"\\x41\nB\"} // end"));
  const base::Value* value = nullptr;
  ASSERT_TRUE(Open().ReadPrefs() == PrefReadError::kNone);
  ASSERT_TRUE(store_->GetValue("a", &value));
  // The "\x41" escape reads as 'A', the raw line break is kept, and the trailing comment is
  // ignored.
  EXPECT_EQ(value->GetString(), "A\nB");
}

TEST_F(JsonPrefStoreTest, AMovedAsideFileIsGoneOnTheNextRead) {
  ASSERT_TRUE(base::WriteFile(path_, "{"));
  EXPECT_EQ(Open().ReadPrefs(), PrefReadError::kJsonParse);
  // The first read moved the file to prefs.bad, so the second read finds no file.
  EXPECT_EQ(Open().ReadPrefs(), PrefReadError::kNoFile);
}

TEST_F(JsonPrefStoreTest, AReadOnlyStoreNeverWrites) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "array");
    ASSERT_TRUE(base::WriteFile(path_, "[1]"));
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (locked) {
      // Share mode 0 keeps any other open from succeeding, so the read reports kFileLocked.
      handle = ::CreateFileW(path_.value().c_str(), GENERIC_READ, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    JsonPrefStore& store = Open();
    EXPECT_EQ(store.ReadPrefs(),
              locked ? PrefReadError::kFileLocked : PrefReadError::kJsonType);
    // The lock is released before the change, so any missing write is due to read-only mode and
    // not to the lock.
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    EXPECT_TRUE(store.ReadOnly());
    store.SetValue("a", base::Value(1), 0);
    store.CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
    store_.reset();
    // No timer was started and no write task was posted, not even by the destructor's commit, so
    // the file keeps its text.
    EXPECT_EQ(owner_->pending(), 0u);
    EXPECT_EQ(writes_->RunPendingTasks(), 0);
    EXPECT_EQ(Read(path_), "[1]");
  }
}

TEST_F(JsonPrefStoreTest, WithoutItsFolderTheStoreStaysUninitialized) {
  // The folder "gone" is never created.
  JsonPrefStore& store =
      Open(temp_.GetPath().AppendComponent(L"gone").AppendComponent(L"p.json"));
  InitObserver observer;
  store.AddObserver(&observer);
  EXPECT_EQ(store.ReadPrefs(), PrefReadError::kNoFile);
  EXPECT_FALSE(store.IsInitializationComplete());
  // Observers hear false, and initialization stays incomplete.
  EXPECT_EQ(observer.results, std::vector<bool>{false});
  store.RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, ChangesWithinTheIntervalGiveOneWrite) {
  JsonPrefStore& store = Open();
  store.ReadPrefs();
  InitObserver observer;
  store.AddObserver(&observer);
  store.SetValue("a", base::Value(1), 0);
  store.SetValue("b", base::Value(2), 0);
  // One timer, ten seconds.
  ASSERT_EQ(owner_->pending(), 1u);
  // An equal value neither notifies nor starts another timer.
  store.SetValue("a", base::Value(1), 0);  // Unchanged.
  EXPECT_EQ(observer.changed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(owner_->RunPendingTasks(), 1);
  EXPECT_EQ(writes_->RunPendingTasks(), 1);
  // The JSON is compact, with keys in order.
  EXPECT_EQ(Read(path_), R"({"a":1,"b":2})");

  // A commit writes at once; a later change waits for its own timer.
  store.SetValue("c", base::Value(3), 0);
  store.CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  EXPECT_EQ(writes_->RunPendingTasks(), 1);
  EXPECT_EQ(Read(path_), R"({"a":1,"b":2,"c":3})");
  store.SetValue("d", base::Value(4), 0);
  // After a commit, a new change only starts a new timer on owner_; no write is posted yet.
  EXPECT_EQ(writes_->pending(), 0u);
  owner_->RunPendingTasks();
  writes_->RunPendingTasks();
  EXPECT_EQ(Read(path_), R"({"a":1,"b":2,"c":3,"d":4})");
  store.RemoveObserver(&observer);
}

TEST_F(JsonPrefStoreTest, DottedKeysNestAndReplaceWhatIsInTheirWay) {
  JsonPrefStore& store = Open();
  store.ReadPrefs();
  store.SetValue("a.b", base::Value(1), 0);
  store.CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  writes_->RunPendingTasks();
  EXPECT_EQ(Read(path_), R"({"a":{"b":1}})");
  // The integer at a.b is replaced by a dictionary; removing a missing key changes nothing.
  store.SetValue("a.b.c", base::Value(true), 0);
  store.RemoveValue("missing", 0);
  store.CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  writes_->RunPendingTasks();
  EXPECT_EQ(Read(path_), R"({"a":{"b":{"c":true}}})");
}

TEST_F(JsonPrefStoreTest, CommitCallbacksRunAfterTheWrite) {
  JsonPrefStore& store = Open();
  store.ReadPrefs();
  store.SetValue("a", base::Value("x"), 0);
  std::string seen_by_done;
  bool replied = false;
  store.CommitPendingWrite(
      base::BindOnce([](bool* replied) { *replied = true; }, &replied),
      base::BindOnce(
          [](const base::FilePath& path, std::string* seen) {
            base::ReadFileToString(path, seen);
          },
          path_, &seen_by_done));
  // `done` runs on writes_ after the write, while `reply` waits for owner_.
  writes_->RunPendingTasks();
  EXPECT_EQ(seen_by_done, R"({"a":"x"})");
  EXPECT_FALSE(replied);
  owner_->RunPendingTasks();
  EXPECT_TRUE(replied);
}

TEST_F(JsonPrefStoreTest, LossyChangesWaitForACommit) {
  JsonPrefStore& store = Open();
  store.ReadPrefs();
  store.SetValue("a", base::Value(1), kLossyWriteFlag);
  // A lossy change starts no timer.
  EXPECT_EQ(owner_->pending(), 0u);
  store.CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
  writes_->RunPendingTasks();
  EXPECT_EQ(Read(path_), R"({"a":1})");
}

TEST_F(JsonPrefStoreTest, DestructionHandsThePendingWriteOver) {
  Open().ReadPrefs();
  store_->SetValue("a", base::Value(1), 0);
  store_.reset();
  // The destructor's commit leaves exactly one write on writes_.
  EXPECT_EQ(writes_->RunPendingTasks(), 1);
  EXPECT_EQ(Read(path_), R"({"a":1})");
}

TEST_F(JsonPrefStoreTest, HistogramSuffix) {
  // An unknown name gives an empty suffix, and the space in "Local State" becomes an underscore.
  EXPECT_EQ(
      JsonPrefStore::GetHistogramSuffix(base::FilePath(L"c:\\prefs.json")), "");
  EXPECT_EQ(
      JsonPrefStore::GetHistogramSuffix(base::FilePath(L"c:\\Local State")),
      "Local_State");
}

}  // namespace
}  // namespace prefs
