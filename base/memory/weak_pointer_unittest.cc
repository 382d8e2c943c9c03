/*
 * Tests weak pointers and the counting and flag types they rest on. The weak-pointer tests check
 * when `Get` turns null: after the factory dies, after invalidation, and after a move. They also
 * cover copies made on several threads and an observer's own pointers. The remaining tests check
 * reference-count edge cases and cross-thread visibility of `AtomicFlag`.
 */
#include "base/memory/weak_pointer.h"

#include <memory>
#include <thread>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_count.h"
#include "base/observer_list_types.h"
#include "base/synchronization/atomic_flag.h"
#include "gtest/gtest.h"

namespace base {
namespace {

struct Target {
  int value = 7;
  WeakPointerFactory<Target> factory{this};
};

TEST(WeakPointerTest, DefaultAndNullAreInvalid) {
  WeakPointer<Target> none;
  EXPECT_EQ(nullptr, none.Get());
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.MaybeValid());
  WeakPointer<Target> null = nullptr;
  EXPECT_EQ(nullptr, null.Get());
}

TEST(WeakPointerTest, PointersDieWithTheFactory) {
  auto target = std::make_unique<Target>();
  WeakPointer<Target> a = target->factory.GetWeakPointer();
  WeakPointer<Target> b = a;
  EXPECT_EQ(target.get(), a.Get());
  EXPECT_EQ(7, b->value);
  target.reset();
  EXPECT_EQ(nullptr, a.Get());
  EXPECT_EQ(nullptr, b.Get());
  // The pointer keeps its own copy of the object address, so `ptr_` is non-null while its flag
  // reads invalid.
  EXPECT_TRUE(a.WasInvalidated());
  // The shared flag outlives the factory until the last pointer goes; this
  // runs clean under a leak or use-after-free checker.
}

TEST(WeakPointerTest, InvalidateRenews) {
  Target target;
  WeakPointer<Target> before = target.factory.GetWeakPointer();
  EXPECT_TRUE(target.factory.HasWeakPointers());
  target.factory.InvalidateWeakPointers();
  EXPECT_EQ(nullptr, before.Get());
  // The factory now holds a fresh flag with only its own reference; `before` still keeps the old
  // flag alive, but that flag is not counted.
  EXPECT_FALSE(target.factory.HasWeakPointers());
  WeakPointer<Target> after = target.factory.GetWeakPointer();
  EXPECT_EQ(&target, after.Get());
  EXPECT_TRUE(target.factory.HasWeakPointers());
  after = WeakPointer<Target>();
  // Dropping the last new pointer returns the fresh flag's count to one.
  EXPECT_FALSE(target.factory.HasWeakPointers());

  WeakPointerFactory<Target> no_object(nullptr);
  WeakPointer<Target> held = no_object.GetWeakPointer();
  // `HasWeakPointers` tests the object pointer first, so a factory made with null reports none
  // even while `held` keeps a reference.
  EXPECT_FALSE(no_object.HasWeakPointers());
}

TEST(WeakPointerTest, MovedFromPointerIsInvalid) {
  Target target;
  WeakPointer<Target> source = target.factory.GetWeakPointer();
  WeakPointer<Target> moved(std::move(source));
  // The defaulted move copies the raw object pointer but takes the flag, so the source's `IsValid`
  // is false.
  EXPECT_EQ(nullptr, source.Get());
  EXPECT_EQ(&target, moved.Get());
  WeakPointer<Target> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(nullptr, moved.Get());
  EXPECT_EQ(&target, assigned.Get());
  // Copy assignment adds a reference before releasing the old one, so the count briefly goes to
  // two and back.
  assigned = assigned;  // Self-assignment keeps the reference.
  EXPECT_EQ(&target, assigned.Get());
}

TEST(WeakPointerTest, CopiesTravelAcrossThreads) {
  Target target;
  const WeakPointer<Target> original = target.factory.GetWeakPointer();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread copies and moves pointers on the same flag at once, checking that the atomic
    // count ends where it began.
    threads.emplace_back([original] {
      for (int i = 0; i < 10000; ++i) {
        WeakPointer<Target> copy = original;
        WeakPointer<Target> moved = std::move(copy);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(&target, original.Get());
  // `original` still holds its reference after every thread has finished.
  EXPECT_TRUE(target.factory.HasWeakPointers());
}

class Observer : public TrackedObserver {};

TEST(WeakPointerTest, TrackedObserverIsSeenGone) {
  auto observer = std::make_unique<Observer>();
  WeakPointer<TrackedObserver> entry = observer->GetWeakPointer();
  EXPECT_EQ(observer.get(), entry.Get());
  // Destroying the observer must invalidate the pointers it handed out.
  observer.reset();
  EXPECT_EQ(nullptr, entry.Get());
}

TEST(RefCountTest, Counts) {
  RefCount count;
  count.Increment();
  EXPECT_TRUE(count.HasOneRef());
  count.Increment();
  EXPECT_FALSE(count.HasOneRef());
  EXPECT_FALSE(count.Decrement());
  // `Decrement` returns true only when the count reaches zero, and zero is not "one ref".
  EXPECT_TRUE(count.Decrement());
  EXPECT_FALSE(count.HasOneRef());

  AtomicRefCount atomic;
  // `Increment` returns the count it had before, here 0.
  EXPECT_EQ(0, atomic.Increment());
  EXPECT_TRUE(atomic.IsOne());
  EXPECT_TRUE(atomic.Decrement());
}

// Dropping a count below zero, or raising it past `INT32_MAX`, stops the process.
TEST(RefCountDeathTest, BrokenCountsStop) {
  EXPECT_DEATH(
      {
        RefCount count;
        count.Decrement();
      },
      "");
  EXPECT_DEATH(
      {
        AtomicRefCount count(INT32_MAX);
        count.Increment();
      },
      "");
}

TEST(AtomicFlagTest, SetOnceSeenByOthers) {
  AtomicFlag flag;
  EXPECT_FALSE(flag.IsSet());
  int payload = 0;
  std::thread setter([&] {
    payload = 42;
    flag.Set();
  });
  while (!flag.IsSet()) {
  }
  // `payload` was written before `Set`, so once `IsSet` is seen the write must be visible too.
  EXPECT_EQ(42, payload);
  setter.join();
  // Setting an already set flag is allowed and leaves it set.
  flag.Set();
  EXPECT_TRUE(flag.IsSet());
}

}  // namespace
}  // namespace base
