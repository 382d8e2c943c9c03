/*
 * Tests ObserverList with Named observers, which log their names when notified and may run an
 * action on the list in the middle of the range-for walk in Notify. A fixture routes ERROR log
 * lines into errors_. The tests use it to check that removals and policy-driven additions stay
 * silent, while a double add or a nested walk produces exactly one report.
 */
#include "base/observer_list.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class ListObserver {
 public:
  virtual ~ListObserver() = default;
  virtual void OnEvent(ObserverList<ListObserver>& list) = 0;
};

// Records its name; runs an optional action on the list when notified.
class Named : public ListObserver {
 public:
  Named(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void OnEvent(ObserverList<ListObserver>& list) override {
    log_->push_back(name_);
    if (action) {
      action(list);
    }
  }
  // Runs after the name is logged and inside the walk, so it can change the very list being
  // walked.
  std::function<void(ObserverList<ListObserver>&)> action;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

void Notify(ObserverList<ListObserver>& list) {
  for (ListObserver& observer : list) {
    observer.OnEvent(list);
  }
}

// The log handler is a plain function pointer with no context, so the capture target is reached
// through this global, set in SetUp and cleared in TearDown.
std::vector<std::string>* g_errors = nullptr;
bool CaptureErrors(logging::LogSeverity severity, const char*, int,
                   size_t message_start, const std::string& line) {
  if (severity == logging::LOGGING_ERROR && g_errors) {
    // Keeps only the text after the log prefix, such as "NOTREACHED hit. ..." with its trailing
    // newline.
    g_errors->push_back(line.substr(message_start));
  }
  return true;
}

class ObserverListTest : public testing::Test {
 protected:
  void SetUp() override {
    g_errors = &errors_;
    previous_handler_ = logging::GetLogMessageHandler();
    logging::InstallLogMessageHandler(&CaptureErrors);
  }
  void TearDown() override {
    logging::InstallLogMessageHandler(previous_handler_);
    g_errors = nullptr;
  }

  std::vector<std::string> log_;
  std::vector<std::string> errors_;
  logging::LogMessageHandler previous_handler_ = nullptr;
};

TEST_F(ObserverListTest, RemovingDuringAWalk) {
  ObserverList<ListObserver> list;
  Named a(&log_, "a"), b(&log_, "b"), c(&log_, "c"), d(&log_, "d");
  // `a` removes itself; `b` removes the later `d`, which is not notified.
  a.action = [&](ObserverList<ListObserver>& l) { l.RemoveObserver(&a); };
  b.action = [&](ObserverList<ListObserver>& l) { l.RemoveObserver(&d); };
  for (Named* observer : {&a, &b, &c, &d}) {
    list.AddObserver(observer);
  }
  // The walk runs over slots a, b, c and d. a empties slot 0 and b empties slot 3, so the walk
  // logs a, b and c and skips the null slot.
  Notify(list);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "b", "c"}));
  // Compacted when the walk ended.
  EXPECT_EQ(list.Compact(), 0u);
  EXPECT_FALSE(list.HasObserver(&a));
  EXPECT_TRUE(list.HasObserver(&c));

  log_.clear();
  Notify(list);
  EXPECT_EQ(log_, (std::vector<std::string>{"b", "c"}));
  // No walk is live now, so these removals erase the slots outright.
  list.RemoveObserver(&b);
  list.RemoveObserver(&c);
  list.RemoveObserver(&c);  // Absent: silent.
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(errors_.empty());
}

TEST_F(ObserverListTest, AddingDuringAWalkFollowsThePolicy) {
  for (const auto policy :
       {ObserverListPolicy::kAll, ObserverListPolicy::kExistingOnly}) {
    log_.clear();
    ObserverList<ListObserver> list(policy);
    Named a(&log_, "a"), added(&log_, "added");
    a.action = [&](ObserverList<ListObserver>& l) { l.AddObserver(&added); };
    list.AddObserver(&a);
    // Under kAll the walk's end follows the list's size, so added, appended at index 1, is
    // reached. kExistingOnly fixed the end at one slot when the walk began.
    Notify(list);
    a.action = nullptr;
    if (policy == ObserverListPolicy::kAll) {
      EXPECT_EQ(log_, (std::vector<std::string>{"a", "added"}));
    } else {
      EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
    }
    EXPECT_TRUE(list.HasObserver(&added));
  }
}

TEST_F(ObserverListTest, AddingTwiceKeepsOneEntryAndReports) {
  ObserverList<ListObserver> list;
  Named a(&log_, "a");
  list.AddObserver(&a);
  list.AddObserver(&a);
  Notify(list);
  EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "NOTREACHED hit. Observers can only be added once!\n");
}

TEST_F(ObserverListTest, NestedWalkIsReportedAndBothComplete) {
  ObserverList<ListObserver> list;
  Named a(&log_, "a"), b(&log_, "b");
  bool nested = false;
  a.action = [&](ObserverList<ListObserver>& l) {
    if (nested) {
      return;
    }
    nested = true;
    l.RemoveObserver(&b);  // Leaves a null slot while both walks live.
    // This inner walk starts while the outer one is live, which raises the single report. It
    // reaches a again, returns early and skips b's null slot.
    Notify(l);
  };
  list.AddObserver(&a);
  list.AddObserver(&b);
  Notify(list);
  EXPECT_EQ(log_, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(errors_[0].find("IsOnlyRemainingNode"), std::string::npos);
  // The inner walk did not compact under the outer one; the outer did.
  EXPECT_EQ(list.Compact(), 0u);
}

TEST_F(ObserverListTest, CompactIsStable) {
  ObserverList<ListObserver> list;
  Named a(&log_, "a"), b(&log_, "b"), c(&log_, "c");
  list.AddObserver(&a);
  list.AddObserver(&b);
  list.AddObserver(&c);
  {
    // A walk held open by hand keeps removals from erasing slots; it starts on a at index 0.
    ObserverList<ListObserver>::Iterator walk(&list);
    list.RemoveObserver(&a);
    list.RemoveObserver(&c);
    // A walk is live: the slots stay, empty, and are skipped.
    ++walk;
    EXPECT_EQ(&*walk, static_cast<ListObserver*>(&b));
    ++walk;
    EXPECT_TRUE(walk == list.end());
    // Compact may run during a walk. It removes the two null slots, keeps b, and the finished walk
    // still compares as ended.
    EXPECT_EQ(list.Compact(), 2u);
  }
  Notify(list);
  EXPECT_EQ(log_, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace base
