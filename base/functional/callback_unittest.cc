/*
 * Tests binding and running callbacks, the reference-counted state that copies share, and
 * cancellation through weak receivers. It also tests the helpers built on callbacks:
 * ClosureOnScopeExit, MakeCountdownClosure, ExitCallbackRegistry and ListNode. Counted tracks how
 * many copies of a bound argument are alive, so a test can see when the callback state that owns
 * the argument is destroyed. The threaded tests copy and run one callback from four threads, which
 * exercises the atomic reference count and the countdown.
 */
#include "base/functional/callback.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/containers/list_node.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "gtest/gtest.h"

namespace base {
namespace {

int Add(int a, int b) { return a + b; }

// Counts live copies so that tests can see when a state is destroyed.
struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  Counted(const Counted& other) : live(other.live) { ++*live; }
  // A move also counts as a new live copy. The moved-from object still decrements when it is
  // destroyed, so the total stays balanced.
  Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

class Receiver {
 public:
  int Scale(int x) const { return x * factor_; }
  void Store(std::string text) { last_ = std::move(text); }
  const std::string& last() const { return last_; }

 private:
  int factor_ = 10;
  std::string last_;
};

TEST(CallbackTest, BindsLeadingArgumentsOfEveryFunctorKind) {
  OnceCallback<int(int)> once = BindOnce(&Add, 1);
  EXPECT_EQ(std::move(once).Run(2), 3);
  // Running a OnceCallback consumes it through the rvalue, so it is null afterwards.
  EXPECT_TRUE(once.is_null());

  Receiver receiver;
  RepeatingCallback<int(int)> scale =
      BindRepeating(&Receiver::Scale, &receiver);
  // Scale multiplies by factor_, which is 10, so 2 gives 20 and 3 gives 30. A repeating callback
  // stays usable between runs, and receiver must outlive it because only a raw pointer is bound.
  EXPECT_EQ(scale.Run(2), 20);
  EXPECT_EQ(scale.Run(3), 30);

  auto unique = std::make_unique<int>(7);
  // The move-only argument is moved into the binding, and the run gives 7 + 1 = 8.
  OnceCallback<int()> moved =
      BindOnce([](std::unique_ptr<int> p, int extra) { return *p + extra; },
               std::move(unique), 1);
  EXPECT_EQ(std::move(moved).Run(), 8);

  // A callback is itself a functor: bind the rest of its arguments.
  OnceCallback<int()> nested = BindOnce(BindOnce(&Add), 4, 5);
  EXPECT_EQ(std::move(nested).Run(), 9);

  OnceClosure store =
      BindOnce(&Receiver::Store, &receiver, std::string("stored"));
  std::move(store).Run();
  EXPECT_EQ(receiver.last(), "stored");
}

TEST(CallbackTest, CopiesShareTheStateUntilTheLastRelease) {
  int live = 0;
  RepeatingCallback<int()> first =
      BindRepeating([](const Counted&) { return 5; }, Counted(&live));
  // Only one Counted is live because the temporary has already been destroyed, leaving the copy
  // held by the callback state.
  EXPECT_EQ(live, 1);
  RepeatingCallback<int()> copy = first;
  EXPECT_EQ(copy, first);
  first.Reset();
  EXPECT_TRUE(first.is_null());
  // Resetting first only drops its reference. copy still holds the state, so the bound Counted
  // stays alive.
  EXPECT_EQ(live, 1);
  EXPECT_EQ(copy.Run(), 5);
  copy = RepeatingCallback<int()>();
  // Assigning a null callback releases the last reference, which destroys the state and the
  // Counted inside it.
  EXPECT_EQ(live, 0);

  // A once-run releases the state when it returns.
  OnceClosure once = BindOnce([](const Counted&) {}, Counted(&live));
  EXPECT_EQ(live, 1);
  std::move(once).Run();
  EXPECT_EQ(live, 0);
}

class Counter {
 public:
  void Add(int n) { total_ += n; }
  int total() const { return total_; }
  WeakPointer<Counter> GetWeakPointer() { return factory_.GetWeakPointer(); }
  void Invalidate() { factory_.InvalidateWeakPointers(); }

 private:
  int total_ = 0;
  // The factory hands out weak pointers to this Counter. The test shows they turn null after
  // InvalidateWeakPointers and when the Counter is destroyed.
  WeakPointerFactory<Counter> factory_{this};
};

TEST(CallbackTest, WeakReceiverCancelsTheCall) {
  auto counter = std::make_unique<Counter>();
  RepeatingCallback<void(int)> add =
      BindRepeating(&Counter::Add, counter->GetWeakPointer());
  OnceClosure add_once = BindOnce(&Counter::Add, counter->GetWeakPointer(), 5);
  EXPECT_FALSE(add.IsCancelled());
  EXPECT_TRUE(add.MaybeValid());
  // The receiver is alive, so this run adds 2 to the total.
  add.Run(2);
  EXPECT_EQ(counter->total(), 2);

  counter->Invalidate();
  EXPECT_TRUE(add.IsCancelled());
  EXPECT_TRUE(add_once.IsCancelled());
  // After invalidation both callbacks report cancelled, and running them skips the call, so the
  // total stays at 2.
  add.Run(3);
  std::move(add_once).Run();
  EXPECT_EQ(counter->total(), 2);

  // A weak pointer handed out after the invalidation works; destroying the
  // owner cancels it.
  RepeatingCallback<void(int)> fresh =
      BindRepeating(&Counter::Add, counter->GetWeakPointer());
  fresh.Run(1);
  EXPECT_EQ(counter->total(), 3);
  counter.reset();
  EXPECT_TRUE(fresh.IsCancelled());
  // Once the receiver is destroyed, MaybeValid is also false, not only IsCancelled true.
  EXPECT_FALSE(fresh.MaybeValid());
  fresh.Run(1);  // Does nothing.
}

TEST(CallbackTest, DefaultQueriesSayNotCancelled) {
  RepeatingClosure closure = DoNothing();
  EXPECT_FALSE(closure.IsCancelled());
  EXPECT_TRUE(closure.MaybeValid());
}

TEST(CallbackTest, CopiesRunOnManyThreads) {
  std::atomic<int> runs{0};
  RepeatingClosure closure =
      BindRepeating([](std::atomic<int>* n) { ++*n; }, &runs);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy, and each inner copy adds and then drops a reference. This
    // means four threads change the same count at once.
    threads.emplace_back([closure] {
      for (int i = 0; i < 1000; ++i) {
        RepeatingClosure copy = closure;
        copy.Run();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 4000);
  // Every thread's copy has been destroyed by the time join returns, so only closure's own
  // reference is left.
  EXPECT_TRUE(closure.state_for_testing()->HasOneRef());
}

TEST(ClosureOnScopeExitTest, RunsOnceAtTheRightMoment) {
  std::vector<std::string> log;
  auto note = [&log](const char* text) {
    return BindOnce(
        [](std::vector<std::string>* l, const char* t) { l->push_back(t); },
        &log, text);
  };
  {
    ClosureOnScopeExit holder(note("first"));
    holder.Replace(note("second"));  // "first" is dropped unrun.
  }
  EXPECT_EQ(log, (std::vector<std::string>{"second"}));

  log.clear();
  {
    ClosureOnScopeExit a(note("a"));
    ClosureOnScopeExit b(note("b"));
    b = std::move(a);  // Runs "b" now; "a" runs when b goes.
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
    // Move-assignment leaves the source empty, so a's destructor runs nothing and "a" is logged
    // only once, by b.
    EXPECT_FALSE(a);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a"}));

  log.clear();
  {
    ClosureOnScopeExit holder(note("now"));
    holder.RunNow();
    EXPECT_FALSE(holder);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"now"}));
}

TEST(CountdownClosureTest, RunsTheClosureExactlyOnceAtTheEnd) {
  int runs = 0;
  auto count = [&runs] { return BindOnce([](int* n) { ++*n; }, &runs); };

  RepeatingClosure zero = MakeCountdownClosure(0, count());
  EXPECT_EQ(runs, 1);  // Ran during the call.
  zero.Run();
  EXPECT_EQ(runs, 1);

  runs = 0;
  RepeatingClosure three = MakeCountdownClosure(3, count());
  three.Run();
  three.Run();
  // After two of three runs the counter is at 1, so the closure has not run yet.
  EXPECT_EQ(runs, 0);
  three.Run();
  EXPECT_EQ(runs, 1);
  three.Run();
  EXPECT_EQ(runs, 1);

  // Many threads: one of them reaches the end.
  runs = 0;
  RepeatingClosure shared = MakeCountdownClosure(4000, count());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 1000; ++i) shared.Run();
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads times 1000 runs is exactly 4000, so exactly one run brings the counter to zero.
  EXPECT_EQ(runs, 1);

  // A countdown that never finishes releases its closure unrun.
  int live = 0;
  {
    RepeatingClosure unfinished = MakeCountdownClosure(
        2, BindOnce([](const Counted&) {}, Counted(&live)));
    unfinished.Run();
    EXPECT_EQ(live, 1);
  }
  // Destroying the last copy deletes the state together with its unrun closure, and that destroys
  // the bound Counted.
  EXPECT_EQ(live, 0);
}

// This has the plain function-pointer-and-argument form that RegisterCallback takes. It appends 0
// to the vector passed as void*.
void AppendInt(void* list) {
  static_cast<std::vector<int>*>(list)->push_back(0);
}

TEST(ExitCallbackRegistryTest, RunsInReverseOrderAndNests) {
  std::vector<int> order;
  auto push = [&order](int n) {
    return BindOnce([](std::vector<int>* o, int v) { o->push_back(v); }, &order,
                    n);
  };
  {
    // Registrations go to the innermost live registry, which runs them in reverse order when it is
    // destroyed. That is why inner yields 0 before 10.
    ExitCallbackRegistry outer;
    ExitCallbackRegistry::RegisterClosure(push(1));
    {
      ExitCallbackRegistry inner;
      ExitCallbackRegistry::RegisterClosure(push(10));
      ExitCallbackRegistry::RegisterCallback(&AppendInt, &order);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 10}));
    ExitCallbackRegistry::RegisterClosure(push(2));
    // A closure that registers another: it runs at the next round.
    ExitCallbackRegistry::RegisterClosure(BindOnce(
        [](OnceClosure later) {
          ExitCallbackRegistry::RegisterClosure(std::move(later));
        },
        push(4)));
    ExitCallbackRegistry::RegisterClosure(push(3));
    order.clear();
    ExitCallbackRegistry::RunCallbacksNow();
    // Reverse order runs 3, then the nested closure, then 2 and 1. The nested closure only
    // registers push(4), which runs when outer is destroyed.
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
    order.clear();
  }
  EXPECT_EQ(order, (std::vector<int>{4}));
}

TEST(ListNodeTest, LinksAndUnlinksAroundARoot) {
  ListNode root(ListNode::Root());
  EXPECT_TRUE(root.IsEmptyRoot());
  ListNode a, b, c;
  // Inserting before the root appends at the tail of the circular list. Inserting b before c then
  // places it between a and c.
  a.InsertBefore(&root);
  c.InsertBefore(&root);
  b.InsertBefore(&c);
  EXPECT_EQ(root.next(), &a);
  EXPECT_EQ(a.next(), &b);
  EXPECT_EQ(b.next(), &c);
  EXPECT_EQ(c.next(), &root);
  EXPECT_EQ(root.previous(), &c);
  b.Unlink();
  EXPECT_FALSE(b.IsLinked());
  EXPECT_EQ(a.next(), &c);
  EXPECT_EQ(c.previous(), &a);
  a.Unlink();
  c.Unlink();
  // Unlink has to repair both neighbours' links, as the checks on a and c show, so the root ends
  // up linked only to itself.
  EXPECT_TRUE(root.IsEmptyRoot());
}

}  // namespace
}  // namespace base
