/*
 * Keeps callbacks behind the bits of 64-bit atomic words, so any thread can raise one with a
 * single atomic OR while the bound thread collects them all. Groups of 64 slots form an owning
 * list with the newest group at the head, and RunActiveCallbacks walks that list. Groups that
 * still have a free slot are also threaded on an intrusive free list, and AddFlag fills slots from
 * its head. Each AtomicFlag handle points straight at its group and bit; releasing a group's last
 * slot unlinks and destroys the group. AddFlag, ReleaseAtomicFlag and RunActiveCallbacks check
 * that they run on the bound sequence.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <atomic>
#include <bit>
#include <utility>

#include "base/check.h"

namespace base::sequence_manager::internal {

// Only `flags` is touched off the bound thread, by SetActive; the slot bookkeeping, callbacks and
// list links change only on the bound thread.
struct AtomicFlagSet::Group {
  static constexpr int kNumFlags = 64;
  static constexpr uint64_t kAllFlags = ~uint64_t{0};

  std::atomic<uint64_t> flags{0};
  uint64_t allocated_flags = 0;
  RepeatingClosure flag_callbacks[kNumFlags];
  Group* prev = nullptr;
  std::unique_ptr<Group> next;
  Group* partially_free_list_prev = nullptr;
  Group* partially_free_list_next = nullptr;

  bool IsFull() const { return allocated_flags == kAllFlags; }
  bool IsEmpty() const { return allocated_flags == 0; }
  // Index of the lowest clear bit of allocated_flags: 0b1011 has two trailing ones, so slot 2 is
  // handed out next. A full group would give 64, which AddFlag never reaches because full groups
  // leave the free list.
  int FindFirstUnallocatedFlag() const {
    return std::countr_one(allocated_flags);
  }
};

AtomicFlagSet::AtomicFlag::AtomicFlag() = default;

AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlagSet* set, Group* group,
                                      uint64_t flag_bit)
    : set_(set), group_(group), flag_bit_(flag_bit) {}

// Nulling the source's group makes its destructor and ReleaseAtomicFlag no-ops, so the slot is
// released exactly once.
AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlag&& other) noexcept
    : set_(other.set_),
      group_(std::exchange(other.group_, nullptr)),
      flag_bit_(other.flag_bit_) {}

AtomicFlagSet::AtomicFlag& AtomicFlagSet::AtomicFlag::operator=(
    AtomicFlag&& other) noexcept {
  if (this == &other) return *this;
  // Gives back the slot this handle held before taking over the other one.
  ReleaseAtomicFlag();
  set_ = other.set_;
  group_ = std::exchange(other.group_, nullptr);
  flag_bit_ = other.flag_bit_;
  return *this;
}

AtomicFlagSet::AtomicFlag::~AtomicFlag() { ReleaseAtomicFlag(); }

void AtomicFlagSet::AtomicFlag::SetActive(bool active) {
  if (active) {
    group_->flags.fetch_or(flag_bit_, std::memory_order_acq_rel);
  } else {
    group_->flags.fetch_and(~flag_bit_, std::memory_order_acq_rel);
  }
}

bool AtomicFlagSet::AtomicFlag::IsActive() const {
  return group_ && (group_->flags.load() & flag_bit_) != 0;
}

void AtomicFlagSet::AtomicFlag::ReleaseAtomicFlag() {
  if (!group_) return;
  set_->associated_thread_->CheckInSequence();
  // Lowered first so that a later AddFlag reusing this slot does not start with a raised bit.
  SetActive(false);
  // A full group is off the free list; once this bit is freed it has room again, so it goes back
  // on.
  if (group_->IsFull()) set_->AddToPartiallyFreeList(group_);
  const int index = std::countr_zero(flag_bit_);
  group_->flag_callbacks[index].Reset();
  group_->allocated_flags &= ~flag_bit_;
  // RemoveFromAllocList frees the group, so group_ must not be read afterwards; it is nulled just
  // below.
  if (group_->IsEmpty()) {
    set_->RemoveFromPartiallyFreeList(group_);
    set_->RemoveFromAllocList(group_);
  }
  group_ = nullptr;
  set_ = nullptr;
}

AtomicFlagSet::AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

AtomicFlagSet::~AtomicFlagSet() {
  // Destroy the chain iteratively: a long list must not recurse.
  while (alloc_list_head_) {
    alloc_list_head_ = std::move(alloc_list_head_->next);
  }
}

AtomicFlagSet::AtomicFlag AtomicFlagSet::AddFlag(RepeatingClosure callback) {
  associated_thread_->CheckInSequence();
  // When no group has a free slot, a new group goes to the head of both lists.
  if (!partially_free_list_head_) {
    auto group = std::make_unique<Group>();
    Group* raw = group.get();
    AddToAllocList(std::move(group));
    AddToPartiallyFreeList(raw);
  }
  // Every group on the free list has at least one free slot, so the index stays below 64.
  Group* group = partially_free_list_head_;
  const int index = group->FindFirstUnallocatedFlag();
  const uint64_t flag_bit = uint64_t{1} << index;
  group->flag_callbacks[index] = std::move(callback);
  group->allocated_flags |= flag_bit;
  // Filling the last slot takes the group off the free list, which keeps that rule.
  if (group->IsFull()) RemoveFromPartiallyFreeList(group);
  return AtomicFlag(this, group, flag_bit);
}

void AtomicFlagSet::RunActiveCallbacks() const {
  associated_thread_->CheckInSequence();
  for (Group* group = alloc_list_head_.get(); group;
       group = group->next.get()) {
    // Most groups are idle on most calls: read before taking the line.
    if (!group->flags.load(std::memory_order_acquire)) continue;
    // The exchange takes all raised bits and lowers them in one step; a raise that lands after it
    // stays for the next call.
    uint64_t active = group->flags.exchange(0, std::memory_order_acq_rel);
    // For example, active 0b1010 runs slot 1 and then slot 3; `active &= active - 1` clears the
    // lowest set bit.
    while (active) {
      const int index = std::countr_zero(active);
      active &= active - 1;
      group->flag_callbacks[index].Run();
    }
  }
}

void AtomicFlagSet::AddToAllocList(std::unique_ptr<Group> group) {
  if (alloc_list_head_) alloc_list_head_->prev = group.get();
  group->next = std::move(alloc_list_head_);
  alloc_list_head_ = std::move(group);
}

void AtomicFlagSet::RemoveFromAllocList(Group* group) {
  // The successor is taken out first, because overwriting the predecessor's next or the head
  // destroys `group`.
  std::unique_ptr<Group> next = std::move(group->next);
  if (next) next->prev = group->prev;
  // Either assignment destroys `group`.
  if (group->prev) {
    group->prev->next = std::move(next);
  } else {
    alloc_list_head_ = std::move(next);
  }
}

void AtomicFlagSet::AddToPartiallyFreeList(Group* group) {
  if (partially_free_list_head_) {
    partially_free_list_head_->partially_free_list_prev = group;
  }
  group->partially_free_list_next = partially_free_list_head_;
  group->partially_free_list_prev = nullptr;
  partially_free_list_head_ = group;
}

// Handles a group at the head, in the middle or at the tail; clearing its own links leaves it
// ready to be added again.
void AtomicFlagSet::RemoveFromPartiallyFreeList(Group* group) {
  if (group->partially_free_list_next) {
    group->partially_free_list_next->partially_free_list_prev =
        group->partially_free_list_prev;
  }
  if (group->partially_free_list_prev) {
    group->partially_free_list_prev->partially_free_list_next =
        group->partially_free_list_next;
  } else {
    partially_free_list_head_ = group->partially_free_list_next;
  }
  group->partially_free_list_prev = nullptr;
  group->partially_free_list_next = nullptr;
}

}  // namespace base::sequence_manager::internal
