/*
 * Tests `WorkItemList` and `CallbackWorkItem` by running items that write each step into a shared
 * journal, so every test compares the exact order of runs, undoes and destructions.
 * `RecordingItem` also writes the flags it saw when it ran, which lets the flag tests check what
 * the list changed on its items. The final pair starts this test program again as a child process
 * and judges the child only by its exit code.
 */
#include "installer/util/work_item_list.h"

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace installer {
namespace {

// Records every step, undoing and destruction of an item in one journal.
class RecordingItem : public WorkItem {
 public:
  // `result` is what `DoImpl` returns; `log` is not owned and must outlive the item, because the
  // destructor still writes to it.
  RecordingItem(std::string name, bool result, std::vector<std::string>* log)
      : name_(std::move(name)), result_(result), log_(log) {}
  ~RecordingItem() override { log_->push_back("~" + name_); }

 private:
  bool DoImpl() override {
    // The flags are read at run time, so the entry shows what the list set on the item; an item
    // with best effort and rollback disabled writes "do x best-effort no-rollback".
    log_->push_back("do " + name_ + (best_effort() ? " best-effort" : "") +
                    (rollback_enabled() ? "" : " no-rollback"));
    return result_;
  }
  void RollbackImpl() override { log_->push_back("undo " + name_); }

  const std::string name_;
  const bool result_;
  std::vector<std::string>* const log_;
};

// An empty list succeeds, and rolling it back still moves its state to `kAfterRollback`.
TEST(WorkItemListTest, EmptyListSucceedsAndRollsBackNothing) {
  auto list = WorkItem::CreateWorkItemList();
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ(list->state(), WorkItem::State::kAfterRollback);
}

TEST(WorkItemListTest, StopsAtFailureAndUndoesNewestFirst) {
  std::vector<std::string> log;
  {
    auto list = WorkItem::CreateWorkItemList();
    list->AddWorkItem(std::make_unique<RecordingItem>("a", true, &log));
    list->AddWorkItem(std::make_unique<RecordingItem>("b", false, &log));
    list->AddWorkItem(std::make_unique<RecordingItem>("c", true, &log));
    // "b" fails without best effort, so `Do` returns false and "c" never runs.
    EXPECT_FALSE(list->Do());
    list->Rollback();
  }
  // The item that failed is undone too; the pending one never ran and is
  // destroyed first, then the executed ones newest first.
  EXPECT_EQ(log, (std::vector<std::string>{"do a", "do b", "undo b", "undo a",
                                           "~c", "~b", "~a"}));
}

TEST(WorkItemListTest, ListFlagsReachItemsButNeverUndoTheirOwn) {
  struct Case {
    bool list_best_effort;
    bool list_rollback;
    bool list_result;
    std::vector<std::string> expected;
  };
  // First case: the list raises best effort on all three, so both failures pass and `Do` is true;
  // rollback runs newest first and skips "own-no-rollback". Second: rollback is lowered on all,
  // "plain" fails without best effort, `Do` is false and nothing is undone. Third: "plain" fails,
  // and "own-no-rollback" stays skipped because a list with rollback enabled does not raise it.
  const Case cases[] = {
      // Best effort: every item is marked before it runs; failures pass.
      {true,
       true,
       true,
       {"do own-best-effort best-effort",
        "do own-no-rollback best-effort "
        "no-rollback",
        "do plain best-effort", "undo plain", "undo own-best-effort"}},
      // Rollback disabled: nothing is undone at all.
      {false,
       false,
       false,
       {"do own-best-effort best-effort no-rollback",
        "do own-no-rollback no-rollback", "do plain no-rollback"}},
      // Neither: the items keep what their creators gave them.
      {false,
       true,
       false,
       {"do own-best-effort best-effort", "do own-no-rollback no-rollback",
        "do plain", "undo plain", "undo own-best-effort"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    auto list = WorkItem::CreateWorkItemList();
    auto own_best_effort =
        std::make_unique<RecordingItem>("own-best-effort", false, &log);
    own_best_effort->SetBestEffort(true);
    auto own_no_rollback =
        std::make_unique<RecordingItem>("own-no-rollback", true, &log);
    own_no_rollback->SetRollbackEnabled(false);
    list->AddWorkItem(std::move(own_best_effort));
    list->AddWorkItem(std::move(own_no_rollback));
    list->AddWorkItem(std::make_unique<RecordingItem>("plain", false, &log));
    // The flags are set after the items are added; they reach the items only when the list runs.
    list->SetBestEffort(c.list_best_effort);
    list->SetRollbackEnabled(c.list_rollback);
    EXPECT_EQ(list->Do(), c.list_result);
    list->Rollback();
    // Streaming the two flags names the case whose journal differs.
    EXPECT_EQ(log, c.expected) << c.list_best_effort << c.list_rollback;
  }
}

// The outer list passes best effort to the inner list, which passes it to its item, so the inner
// failure passes and the whole run succeeds. Rollback then treats the inner list as one item
// between "last" and "first".
TEST(WorkItemListTest, NestedListPassesFlagsOnAndRollsBackAsOneItem) {
  std::vector<std::string> log;
  auto outer = WorkItem::CreateWorkItemList();
  outer->AddWorkItem(std::make_unique<RecordingItem>("first", true, &log));
  auto inner = WorkItem::CreateWorkItemList();
  inner->AddWorkItem(std::make_unique<RecordingItem>("inner", false, &log));
  outer->AddWorkItem(std::move(inner));
  outer->AddWorkItem(std::make_unique<RecordingItem>("last", true, &log));
  outer->SetBestEffort(true);
  EXPECT_TRUE(outer->Do());
  outer->Rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"do first best-effort",
                                           "do inner best-effort",
                                           "do last best-effort", "undo last",
                                           "undo inner", "undo first"}));
}

// Each callback receives the item itself, so the do callback sees the best effort that was set
// after the item was added.
TEST(CallbackWorkItemTest, RunsEachCallbackOnceWithItself) {
  std::vector<std::string> log;
  auto list = WorkItem::CreateWorkItemList();
  CallbackWorkItem* item = list->AddCallbackWorkItem(
      base::BindOnce(
          [](std::vector<std::string>* log, const CallbackWorkItem& item) {
            log->push_back(item.best_effort() ? "do best-effort" : "do");
            return false;
          },
          &log),
      base::BindOnce([](std::vector<std::string>* log,
                        const CallbackWorkItem&) { log->push_back("undo"); },
                     &log));
  // The pointer returned by the add call does not own the item; the list does, and it stays valid
  // while the list lives.
  item->SetBestEffort(true);
  // A best-effort item that fails lets the list go on and is still undone.
  EXPECT_TRUE(list->Do());
  list->Rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"do best-effort", "undo"}));
  EXPECT_EQ(item->state(), WorkItem::State::kAfterRollback);
}

// Body of the child process only; in a normal run it is skipped. Running an item with empty
// callbacks is expected to end the process.
TEST(CallbackWorkItemTest, AbsentCallbackChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  CallbackWorkItem item{WorkItem::DoCallback(), WorkItem::RollbackCallback()};
  item.Do();
}

// The child must end with an exit code that is neither 0 nor 0xFFFFFFFF.
TEST(CallbackWorkItemTest, AbsentCallbackStopsTheProcess) {
  const DWORD code =
      base::test::RunChildTest("CallbackWorkItemTest.AbsentCallbackChild", L"");
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace installer
